// SPDX-License-Identifier: LGPL-2.1-or-later
// What the tool takes from the user, checked before anything is sent: files,
// XML documents, access keys, CNPJs, port names and the activation code.
// Every check gives one line that says what is wrong.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tool {

// Bad input: the message is the one line shown; the exit code is 2.
struct BadInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The whole file ("-": standard input); BadInput when it is missing, not a
// file or unreadable.
std::string read_file(const std::string& path, const std::string& what);

// BadInput unless the text is UTF-8 and a well-formed XML document; the
// message says where (line and column) and what.
void check_xml(const std::string& text, const std::string& path);

// The largest sale the library carries whole to the device, in bytes.
inline constexpr std::size_t kMaxSaleBytes = 1048575;

// "CFe" and 44 digits, or the 44 digits alone: the key as the device takes it.
std::string access_key(const std::string& text);

// Checks that the text is `digits` decimal digits.
void check_digits(const std::string& text, std::size_t digits, const std::string& what);

// A port as the library names it: relative to /dev/ ("/dev/" in front is
// taken off), or any other absolute path, used as given; BadInput when it
// cannot be a port name. Whether it exists and is a terminal is for the
// device to check.
std::string port_name(const std::string& text);
// The path of a port name: under /dev/, or the absolute path itself.
std::string port_path(const std::string& name);

// A whole number within [low, high].
int whole_number(const std::string& text, long low, long high, const std::string& what);

// Where an activation code comes from: the file, then the environment
// variable, then a prompt without echo on the terminal. `confirm` asks a
// second time and compares (a new code). BadInput when there is none.
// `option` names the file option in the message when there is no code.
std::string read_code(const std::string& file, const std::string& option, const char* variable,
                      const std::string& prompt, bool confirm);

// The chCanc attribute of a cancellation's infCFe; empty when it has none.
std::string cancelled_key(const std::string& xml);

// A cancellation built from the key and the AC's facts.
std::string build_cancellation(const std::string& key, const std::string& cnpj, const std::string& signature, int till);

// A new activation code: 8 to 32 characters, none of them a separator of
// the request ('|') or a control character.
void check_new_code(const std::string& code, const std::string& what);

// Asks on the terminal; true for "s" or "sim". Without a terminal on
// standard input, true (scripts confirm by running the command).
bool confirmed(const std::string& question);

// Lenient base64 decoding: characters outside the alphabet are skipped.
std::string decode_base64_text(std::string_view text);

}  // namespace tool
