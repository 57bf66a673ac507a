// SPDX-License-Identifier: LGPL-2.1-or-later
// CLI11's labels in Portuguese, one set for every program of the project
// (satlink, satlink-sim, satlink-hub), so that their help reads alike.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <utility>

namespace satlink::cli {

// The group the general options go in.
inline constexpr const char* kOptionsGroup = "Opções";
inline constexpr const char* kSubcommandsGroup = "Subcomandos";

// CLI11 pads an option's name by bytes: a type name with an accent
// (ENDEREÇO) would push its description out of the column. Padded here by
// characters (UTF-8), as the terminal shows them.
class Formatter : public CLI::Formatter {
 public:
  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    std::string out = "  " + make_option_name(opt, is_positional) + make_option_opts(opt);
    std::size_t shown = 0;
    for (unsigned char c : out) shown += (c & 0xC0) != 0x80;
    const std::size_t column = get_column_width();
    const std::string description = make_option_desc(opt);
    if (shown < column) out.append(column - shown, ' ');
    if (!description.empty()) {
      if (shown >= column) out += "\n" + std::string(column, ' ');
      for (char c : description) {
        out += c;
        if (c == '\n') out.append(column, ' ');
      }
    }
    return out + "\n";
  }

  // CLI11 2.6 writes the usage line without its label ("Uso:"), which the
  // older versions put before it: the label is put back where it is missing.
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, std::move(name));
    const std::string label = get_label("Usage") + ":";
    if (usage.find(label) == std::string::npos) {
      const std::size_t start = usage.find_first_not_of('\n');
      usage.insert(start == std::string::npos ? usage.size() : start, label + " ");
    }
    return usage;
  }
};

inline void portuguese_labels(CLI::App& app, std::size_t column_width = 34) {
  app.formatter(std::make_shared<Formatter>());
  auto f = app.get_formatter();
  f->label("Usage", "Uso");
  f->label("OPTIONS", "OPÇÕES");
  f->label("Options", kOptionsGroup);
  f->label("SUBCOMMAND", "SUBCOMANDO");
  f->label("SUBCOMMANDS", "SUBCOMANDOS");
  f->label("Subcommands", kSubcommandsGroup);
  f->label("Positionals", "Argumentos");
  f->label("REQUIRED", "(obrigatório)");
  f->label("TEXT", "TEXTO");
  f->label("INT", "N");
  f->label("UINT", "N");
  f->label("FLOAT", "NÚMERO");
  f->label("Env", "Variável");
  f->label("Needs", "Requer");
  f->label("Excludes", "Exclui");
  f->column_width(column_width);
  // The group CLI11 puts options in when the program names none, for the
  // options to come and those already there (CLI11's own help flag).
  app.option_defaults()->group(kOptionsGroup);
  for (CLI::Option* o : app.get_options())
    if (o->get_group() == "Options") o->group(kOptionsGroup);
  if (const CLI::Option* help = app.get_help_ptr();
      help && help->get_description() == "Print this help message and exit")
    app.set_help_flag("-h,--help", "mostra esta ajuda e sai")->group(kOptionsGroup);
}

}  // namespace satlink::cli
