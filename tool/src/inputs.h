// SPDX-License-Identifier: LGPL-2.1-or-later
// What the tool takes from the user, checked before anything is sent: files,
// XML documents, access keys, CNPJs, port names and the activation code.
// Every check gives one line that says what is wrong.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace tool {

// Bad input: the message is the one line shown; the exit code is 2.
struct BadInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The whole file; BadInput when it is missing, not a file or unreadable.
std::string read_file(const std::string& path, const std::string& what);

// BadInput unless the text is a well-formed XML document; the message says
// where (line and column) and what.
void check_xml(const std::string& text, const std::string& path);

// The largest sale the library carries whole to the device, in bytes.
inline constexpr std::size_t kMaxSaleBytes = 1048575;

// "CFe" and 44 digits, or the 44 digits alone: the key as the device takes it.
std::string access_key(const std::string& text);

// Checks that the text is `digits` decimal digits.
void check_digits(const std::string& text, std::size_t digits, const std::string& what);

// A port as the library names it, relative to /dev/ ("/dev/" in front is
// taken off); BadInput when it does not exist or cannot be a port name.
std::string port_name(const std::string& text);

// A whole number within [low, high].
int whole_number(const std::string& text, long low, long high, const std::string& what);

// Where an activation code comes from: the file, then the environment
// variable, then a prompt without echo on the terminal. `confirm` asks a
// second time and compares (a new code). BadInput when there is none.
// `option` names the file option in the message when there is no code.
std::string read_code(const std::string& file, const std::string& option, const char* variable,
                      const std::string& prompt, bool confirm);

}  // namespace tool
