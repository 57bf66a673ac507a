// SPDX-License-Identifier: LGPL-2.1-or-later
// satlink: the technician's command-line tool over the satlink library.
// Every device function of the library is one subcommand (commands.cpp);
// the tool checks its inputs and the port before anything goes to the
// device, says plainly what failed, and never reports a sale the device
// issued as failed.
#include <signal.h>
#include <strings.h>

#include <clocale>
#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "inputs.h"
#include "options.h"
#include "settings.h"

int main(int argc, char** argv) {
  using namespace tool;
  install_signal_handlers();
  CLI::App app{"satlink: fala com o SAT CF-e pela biblioteca satlink, para instalar e atender caixas.", "satlink"};
  Options o;
  Args a;
  build_cli(app, o, a);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion&) {
    std::cout << version_text() << "\n";
    return kAccepted;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "satlink: %s (veja satlink --help)\n", parse_problem(app, e).c_str());
    // CLI11 2.6 stores the main options' values only after the subcommands
    // parsed: what the command line held is known already.
    if (o.json || app.count("--json") > 0) {
      Output out(true);
      out.object()["comando"] = app.get_subcommands().empty() ? "" : app.get_subcommands().front()->get_name();
      out.object()["resultado"] = "entrada inválida";
      out.object()["erro"] = parse_problem(app, e);
      out.print();
    }
    return kBadInput;
  }
  set_quiet(o.quiet);

  const Command* chosen = nullptr;
  for (const Command& cmd : commands())
    if (app.got_subcommand(cmd.name)) chosen = &cmd;

  Output out(o.json);
  int rc = kBadInput;
  try {
    // Every JSON answer names its command, a refusal of the input included.
    out.object()["comando"] = *chosen->function ? chosen->function : chosen->name;
    const SettingsFile s = read_settings();
    // A port that cannot be is refused before anything else.
    if (!o.porta.empty() && strcasecmp(o.porta.c_str(), "AUTO") != 0) port_name(o.porta);
    if (s.exists && !s.loaded && std::string(chosen->name) != "diagnostico")
      warn(s.path + " não pôde ser lido (" + s.error + "); valem os padrões da biblioteca");
    Context c{o, s, a, out, *chosen, app};
    rc = chosen->run ? chosen->run(c) : run_command(c);
  } catch (const BadInput& e) {
    rc = fail(out, e.what(), kBadInput);
  }
  if (std::string(chosen->name) != "help") out.print();
  return rc;
}
