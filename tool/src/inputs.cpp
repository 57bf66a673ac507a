// SPDX-License-Identifier: LGPL-2.1-or-later
#include "inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <pugixml.hpp>

#include "output.h"
#include "system_error.h"

namespace tool {
namespace {

// Turns what the user supplies (files, XML, keys, ports, numbers, codes) into checked values, and
// builds or reads the cancellation XML. The checks return normally or throw BadInput with a
// finished one-line message, so a caller that runs them first never goes on with a value they
// refused. File content enters through read_file, and check_xml then tests the encoding before the
// syntax, turning byte offsets into line and column. Codes come from read_code, which may read a
// file or hold a dialogue on /dev/tty. No state is kept between calls.
const char* xml_problem(pugi::xml_parse_status status) {
  switch (status) {
    case pugi::status_unrecognized_tag:
      return "marcação não reconhecida";
    case pugi::status_bad_pi:
      return "instrução de processamento mal formada";
    case pugi::status_bad_comment:
      return "comentário mal formado";
    case pugi::status_bad_cdata:
      return "seção CDATA mal formada";
    case pugi::status_bad_doctype:
      return "declaração DOCTYPE mal formada";
    case pugi::status_bad_pcdata:
      return "texto mal formado";
    case pugi::status_bad_start_element:
      return "marca de abertura mal formada";
    case pugi::status_bad_attribute:
      return "atributo mal formado";
    case pugi::status_bad_end_element:
      return "marca de fechamento mal formada";
    case pugi::status_end_element_mismatch:
      return "marca de fechamento não corresponde à de abertura";
    case pugi::status_append_invalid_root:
      return "raiz inválida";
    case pugi::status_no_document_element:
      return "nenhum elemento raiz";
    default:
      return "documento ilegível";
  }
}

// Compares against '0' to '9' directly, so the locale has no say. An empty string is not a number
// here.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One line from the terminal with echo off, echo restored on every way out.
std::optional<std::string> prompt_hidden(const std::string& prompt) {
  // The dialogue goes through the terminal itself, so the prompt never lands in a redirected
  // standard output.
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  termios saved{};
  const bool have_termios = tcgetattr(fd, &saved) == 0;
  if (have_termios) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still shows the newline when Enter is pressed, so the next output starts on its own
    // line although the typed characters stay hidden.
    quiet.c_lflag |= ECHONL;
    // TCSAFLUSH also drops input typed before the prompt, so stray keys do not become part of the
    // code.
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  (void)!::write(fd, prompt.data(), prompt.size());
  std::string line;
  char c = 0;
  bool got_line = false;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    // A signal can interrupt the read without any input being lost, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n') {
      got_line = true;
      break;
    }
    line += c;
  }
  if (have_termios) tcsetattr(fd, TCSAFLUSH, &saved);
  close(fd);
  // Enter alone gives an empty string, while end of input with nothing typed gives nullopt.
  // read_code refuses both for a first entry.
  if (!got_line && line.empty()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::string read_file(const std::string& path, const std::string& what) {
  if (path == "-") {
    std::ostringstream all;
    all << std::cin.rdbuf();
    if (std::cin.bad()) throw BadInput(what + " da entrada padrão: erro de leitura");
    return all.str();
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) throw BadInput(what + " " + path + ": " + satlink::system_error_text(errno));
  if (S_ISDIR(st.st_mode)) throw BadInput(what + " " + path + ": é uma pasta, não um arquivo");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw BadInput(what + " " + path + ": " + satlink::system_error_text(errno));
  std::ostringstream all;
  all << in.rdbuf();
  if (in.bad()) throw BadInput(what + " " + path + ": erro de leitura");
  return all.str();
}

namespace {

// Where the text stops being UTF-8: the offset of the first bad byte, or
// npos. Overlong forms, surrogates and code points past U+10FFFF are bad.
std::size_t bad_utf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned c = p[i];
    // The lead byte gives the sequence length. Zero means it cannot start a character: a stray
    // continuation byte, or 0xF8 and above. The next line also refuses a sequence cut off by the
    // end of the text.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > n) return i;
    unsigned cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
      // Each continuation byte adds six bits: 0xC3 0xA9 starts with 3, then (3 << 6) | 0x29 gives
      // 0xE9, "é".
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // The value can only be judged once it is whole: 0xC0 0xAF has a valid shape but yields 0x2F,
    // which fits in one byte, so it is refused as overlong.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return i;
    i += len;
  }
  return std::string::npos;
}

// Line and column (in characters) of a byte offset.
std::pair<std::size_t, std::size_t> position(const std::string& text, std::size_t offset) {
  // Both count from 1. Continuation bytes do not advance the column, so in "é<" the "<" at offset
  // 2 is in column 2.
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return {line, column};
}

}  // namespace

void check_xml(const std::string& text, const std::string& path) {
  // Encoding is tested first, so a Latin-1 file gets advice on converting it instead of a puzzling
  // syntax error.
  if (const std::size_t bad = bad_utf8(text); bad != std::string::npos) {
    const auto [line, column] = position(text, bad);
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(text[bad]));
    throw BadInput("o XML " + path + " não está em UTF-8: linha " + std::to_string(line) + ", coluna " +
                   std::to_string(column) + " (byte " + byte +
                   "); grave-o em UTF-8 (por exemplo: iconv -f LATIN1 -t UTF-8)");
  }
  pugi::xml_document doc;
  const pugi::xml_parse_result result = doc.load_buffer(text.data(), text.size(), pugi::parse_default);
  if (result) return;
  // A negative offset would become a huge size_t, so it is clamped to the start of the text.
  const auto offset = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, result.offset));
  const auto [line, column] = position(text, offset);
  throw BadInput("XML mal formado em " + path + ", linha " + std::to_string(line) + ", coluna " +
                 std::to_string(column) + ": " + xml_problem(result.status));
}

std::string access_key(const std::string& text) {
  // The prefix counts only at the very start and in this exact case. The result carries it once
  // either way: 44 or 47 characters in, 47 out.
  std::string digits = text.rfind("CFe", 0) == 0 ? text.substr(3) : text;
  if (digits.size() != 44 || !all_digits(digits))
    throw BadInput("chave de acesso inválida: são 44 dígitos (com ou sem \"CFe\" na frente), recebi " +
                   std::to_string(text.size()) + " caracteres");
  return "CFe" + digits;
}

void check_digits(const std::string& text, std::size_t digits, const std::string& what) {
  if (text.size() != digits || !all_digits(text))
    throw BadInput(what + " inválido: são " + std::to_string(digits) + " dígitos, sem pontos nem barras");
}

std::string port_name(const std::string& text) {
  std::string name = text.rfind("/dev/", 0) == 0 ? text.substr(5) : text;
  if (name.empty() || name == "/" || name.find("..") != std::string::npos)
    throw BadInput("porta inválida: " + text + " (um nome sob /dev/, como ttyACM0, um caminho inteiro, ou AUTO)");
  if (name.size() >= 20)
    throw BadInput("porta inválida: " + text + " (a biblioteca guarda até 19 caracteres do nome da porta)");
  return name;
}

std::string port_path(const std::string& name) { return name.rfind('/', 0) == 0 ? name : "/dev/" + name; }

int whole_number(const std::string& text, long low, long high, const std::string& what) {
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // strtol returns 0 for an empty text without setting errno, so that case is tested apart. *end
  // catches trailing characters, as in "12x", and errno catches overflow. The bounds must fit an
  // int for the cast below.
  if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high)
    throw BadInput(what + " inválido: " + text + " (um número de " + std::to_string(low) + " a " +
                   std::to_string(high) + ")");
  return static_cast<int>(v);
}

std::string read_code(const std::string& file, const std::string& option, const char* variable,
                      const std::string& prompt, bool confirm) {
  // A named file settles the matter: if it is unreadable or its first line is blank, BadInput is
  // thrown and neither the variable nor the terminal is tried.
  if (!file.empty()) {
    std::string text = read_file(file, "arquivo do código");
    struct stat st {};
    // Read permission for group or others brings only a warning, and the code is still used.
    if (file != "-" && stat(file.c_str(), &st) == 0 && (st.st_mode & 044) != 0)
      warn("o arquivo do código " + file + " pode ser lido por outros usuários: chmod 600 " + file);
    // Only the first line counts, and cutting at "\r" as well handles files with Windows line
    // endings.
    const auto end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t");
    const std::string trimmed = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    if (trimmed.empty()) throw BadInput("o arquivo do código " + file + " está vazio na primeira linha");
    if (trimmed != text) warn("espaços em volta do código em " + file + " foram retirados");
    return trimmed;
  }
  // A variable that is set but empty counts as absent. Its value is returned as it is, without the
  // trimming done for files.
  if (const char* env = std::getenv(variable); env && *env) return env;
  // Without a terminal on standard input there is no prompt, so a script gets an error instead of
  // waiting for an answer.
  if (isatty(STDIN_FILENO)) {
    std::string asked = prompt;
    asked[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(asked[0])));
    auto code = prompt_hidden(asked + ": ");
    if (!code || code->empty()) throw BadInput("nenhum código digitado");
    if (confirm) {
      auto again = prompt_hidden("Repita o código: ");
      if (!again || *again != *code) throw BadInput("os dois códigos digitados diferem");
    }
    return *code;
  }
  throw BadInput("falta o " + prompt + ": use " + option + " ARQUIVO, a variável " + variable + " ou um terminal");
}

}  // namespace tool

namespace tool {
namespace {

// The CNPJ, signature and till as the standard's cancellation carries
// them, escaped for XML text.
std::string xml_text(const std::string& s) {
  // The apostrophe passes unescaped, which is valid because build_cancellation puts its attribute
  // in double quotes.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string cancelled_key(const std::string& xml) {
  pugi::xml_document doc;
  // Text that does not parse and a document without the attribute both give an empty string:
  // pugixml answers a missing child with a null node, so the chain below needs no checks.
  if (!doc.load_buffer(xml.data(), xml.size())) return "";
  return doc.child("CFeCanc").child("infCFe").attribute("chCanc").value();
}

std::string build_cancellation(const std::string& key, const std::string& cnpj, const std::string& signature,
                               int till) {
  char number[8];
  // The till number is padded to at least three digits: 7 becomes "007".
  std::snprintf(number, sizeof number, "%03d", till);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<CFeCanc><infCFe chCanc=\"" +
         xml_text(key) + "\"><ide><CNPJ>" + xml_text(cnpj) + "</CNPJ><signAC>" + xml_text(signature) +
         "</signAC><numeroCaixa>" + number +
         "</numeroCaixa></ide><emit/><dest/><total/><infAdic/></infCFe></CFeCanc>\n";
}

void check_new_code(const std::string& code, const std::string& what) {
  std::size_t characters = 0;
  // Counts characters rather than bytes by skipping UTF-8 continuation bytes: "ação" is 4
  // characters in 6 bytes.
  for (char c : code) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (characters < 8 || characters > 32) throw BadInput("o " + what + " deve ter de 8 a 32 caracteres");
  for (char c : code)
    if (c == '|' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      throw BadInput("o " + what + " não pode ter '|' nem caracteres de controle");
}

bool confirmed(const std::string& question) {
  if (!isatty(STDIN_FILENO)) return true;
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return true;
  const std::string prompt = question + " [s/N]: ";
  (void)!::write(fd, prompt.data(), prompt.size());
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  close(fd);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  std::transform(line.begin(), line.end(), line.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  // Enter alone leaves the line empty and so means no, as the capital N in the prompt promises.
  // Case and trailing spaces no longer matter here.
  return line == "s" || line == "sim";
}

std::string decode_base64_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const int v = base64_value(c);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

}  // namespace tool
