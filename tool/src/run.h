// SPDX-License-Identifier: LGPL-2.1-or-later
// Running device commands: the library set up by the tool's options, each
// call with a progress line on a terminal, and the result shown as text or
// as one JSON object.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "replies.h"
#include "settings.h"

namespace tool {

namespace replies = satlink::replies;

// The exit codes the tool documents.
enum Exit : int {
  kAccepted = 0,  // the device did what it was asked
  kRefused = 1,   // the device answered with a refusal code
  kBadInput = 2,  // usage error or bad input: nothing was sent
  kNoDevice = 3,  // no device, or the exchange failed
};

struct Options {
  std::string porta;  // empty: as the settings say
  std::optional<int> sessao;
  bool json = false;
  std::optional<int> timeout;
  int verbose = 0;
  std::string codigo_arquivo;
  std::string novo_codigo_arquivo;
};

// What a command's output holds: rows for people, the same facts by name
// for scripts.
class Output {
 public:
  explicit Output(bool json) : json_(json) {}
  bool json() const { return json_; }
  nlohmann::ordered_json& object() { return object_; }

  // A labelled line of the text output, and the same value under `key`.
  void row(const std::string& key, const std::string& label, const std::string& value);
  // A line of text only.
  void line(const std::string& text) { rows_.push_back({"", text}); }
  // Prints everything: the table, or the JSON object.
  void print() const;

 private:
  bool json_;
  nlohmann::ordered_json object_ = nlohmann::ordered_json::object();
  std::vector<std::pair<std::string, std::string>> rows_;  // label (empty: plain line), value
};

// One call's result, copied out of the library on the calling thread.
struct Outcome {
  bool null = false;    // the library refused a null argument
  std::string text;     // the reply or error text
  std::string payload;  // Base64ToAscii() after the call, when asked for
};

class Device {
 public:
  Device(const Options& options, const SettingsFile& settings) : options_(options), settings_(settings) {}
  ~Device();

  // Loads the library with the tool's settings and opens the port of
  // --porta. Returns an exit code other than kAccepted on failure, with the
  // reason already shown.
  int open(Output& out);

  // The session number of the command's own call (--sessao, else a fresh
  // one from the library), and fresh ones for any call made on the side.
  int session();
  int side_session();

  // Runs one library call, showing elapsed time on a terminal meanwhile.
  Outcome call(const std::string& command, const std::function<const char*()>& fn, bool want_payload = false);

 private:
  const Options& options_;
  const SettingsFile& settings_;
  PrivateSettings private_;
  bool loaded_ = false;
  bool own_session_used_ = false;
};

// The usual end of a command: the reply's code, message and fields (all
// of them under "campos" in JSON; payloads left out of the text), its
// verdict as an exit code. `hidden` fields are left out of JSON too.
int show_reply(Output& out, const std::string& command, const Outcome& outcome,
               const std::vector<std::string>& hidden = {});

// Shows a failure: one line on standard error, and in the JSON object.
// Returns exit_code.
int fail(Output& out, const std::string& message, int exit_code);

// Writes the bytes to the path; false with `error` set on failure.
bool write_file(const std::string& path, const std::string& bytes, std::string& error);

}  // namespace tool
