// SPDX-License-Identifier: LGPL-2.1-or-later
// What the tool shows: rows for people or one JSON object for scripts,
// failures and warnings on standard error, the exit codes, and the usual
// reading of a device reply.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "replies.h"

namespace tool {

namespace replies = satlink::replies;

// The exit codes the tool documents.
enum Exit : int {
  kAccepted = 0,    // the device did what it was asked
  kRefused = 1,     // the device answered with a refusal code
  kBadInput = 2,    // usage error or bad input: nothing was sent
  kNoDevice = 3,    // no device, or the exchange failed; a sale was not issued
  kBusy = 4,        // the device answered that it is busy (xx098): try again later
  kUnknown = 5,     // a sale or cancellation may have been issued: check before repeating
  kNotPrinted = 6,  // the sale was issued, its extrato was not printed
  kInterrupted = 130,
};

// Where warnings go: standard error, unless -q.
void set_quiet(bool quiet);
bool quiet();
void warn(const std::string& message);
// What must be seen even with -q (a document not saved, an extrato not
// printed): standard error always.
void alert(const std::string& message);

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
  // The text rows go to standard error: standard output carries a document.
  void rows_to_stderr() { rows_to_stderr_ = true; }
  // Prints everything: the table, or the JSON object.
  void print() const;

 private:
  bool json_;
  bool rows_to_stderr_ = false;
  nlohmann::ordered_json object_ = nlohmann::ordered_json::object();
  std::vector<std::pair<std::string, std::string>> rows_;  // label (empty: plain line), value
};

// One call's result, copied out of the library on the calling thread.
struct Outcome {
  bool null = false;       // the library refused a null argument
  std::string text;        // the reply or error text
  std::string payload;     // the decoded document, when asked for
  int cause = 0;           // SATLINK_OK or SATLINK_E_*; for a hub, see hub_status
  std::string cause_text;  // what happened, in Portuguese
  bool sent = false;       // the request reached the line (or the hub) before it failed
  int hub_status = 0;      // the hub's HTTP status, 0 without a hub
};

// A failed exchange in one line: the library's text, then its cause
// ("Erro ao tentar abrir a porta: nenhum SAT encontrado").
std::string failure_text(const Outcome& outcome);

// The cause's stable name in JSON ("sem_resposta", "desligou", ...).
std::string cause_id(int cause);

// The usual end of a command: the reply's code, message and fields (all
// of them under "campos" in JSON; payloads left out of the text), its
// verdict as an exit code. `hidden` fields are left out of JSON too.
int show_reply(Output& out, const std::string& command, const Outcome& outcome,
               const std::vector<std::string>& hidden = {});

// The verdict of a reply text without showing it.
int verdict(const std::string& command, const replies::Reply& reply);

// Shows a failure: one line on standard error, and in the JSON object.
// Returns exit_code.
int fail(Output& out, const std::string& message, int exit_code);

// Writes the bytes to the path ("-": standard output); false with `error`
// set on failure.
bool write_file(const std::string& path, const std::string& bytes, std::string& error);

}  // namespace tool
