// SPDX-License-Identifier: LGPL-2.1-or-later
#include "inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <pugixml.hpp>

namespace tool {
namespace {

const char* xml_problem(pugi::xml_parse_status status) {
  switch (status) {
    case pugi::status_unrecognized_tag: return "marcação não reconhecida";
    case pugi::status_bad_pi: return "instrução de processamento mal formada";
    case pugi::status_bad_comment: return "comentário mal formado";
    case pugi::status_bad_cdata: return "seção CDATA mal formada";
    case pugi::status_bad_doctype: return "declaração DOCTYPE mal formada";
    case pugi::status_bad_pcdata: return "texto mal formado";
    case pugi::status_bad_start_element: return "marca de abertura mal formada";
    case pugi::status_bad_attribute: return "atributo mal formado";
    case pugi::status_bad_end_element: return "marca de fechamento mal formada";
    case pugi::status_end_element_mismatch: return "marca de fechamento não corresponde à de abertura";
    case pugi::status_append_invalid_root: return "raiz inválida";
    case pugi::status_no_document_element: return "nenhum elemento raiz";
    default: return "documento ilegível";
  }
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One line from the terminal with echo off, echo restored on every way out.
std::optional<std::string> prompt_hidden(const std::string& prompt) {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  termios saved{};
  const bool have_termios = tcgetattr(fd, &saved) == 0;
  if (have_termios) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  (void)!::write(fd, prompt.data(), prompt.size());
  std::string line;
  char c = 0;
  bool got_line = false;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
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
  if (!got_line && line.empty()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::string read_file(const std::string& path, const std::string& what) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0)
    throw BadInput(what + " " + path + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw BadInput(what + " " + path + ": é uma pasta, não um arquivo");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw BadInput(what + " " + path + ": " + std::strerror(errno));
  std::ostringstream all;
  all << in.rdbuf();
  if (in.bad()) throw BadInput(what + " " + path + ": erro de leitura");
  return all.str();
}

void check_xml(const std::string& text, const std::string& path) {
  pugi::xml_document doc;
  const pugi::xml_parse_result result = doc.load_buffer(text.data(), text.size(), pugi::parse_default);
  if (result) return;
  const auto offset = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, result.offset));
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;  // counts characters, not the bytes of UTF-8
    }
  }
  throw BadInput("XML mal formado em " + path + ", linha " + std::to_string(line) + ", coluna " +
                 std::to_string(column) + ": " + xml_problem(result.status));
}

std::string access_key(const std::string& text) {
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
  if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos)
    throw BadInput("porta inválida: " + text + " (um nome sob /dev/, como ttyACM0, ou AUTO)");
  if (name.size() >= 20) throw BadInput("porta inválida: " + text + " (nome longo demais para a biblioteca)");
  struct stat st{};
  if (stat(("/dev/" + name).c_str(), &st) != 0)
    throw BadInput("a porta /dev/" + name + " não existe (" + std::strerror(errno) +
                   "); veja as portas com 'satlink portas'");
  if (!S_ISCHR(st.st_mode)) throw BadInput("/dev/" + name + " não é uma porta serial (não é um dispositivo de caractere)");
  return name;
}

int whole_number(const std::string& text, long low, long high, const std::string& what) {
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high)
    throw BadInput(what + " inválido: " + text + " (um número de " + std::to_string(low) + " a " +
                   std::to_string(high) + ")");
  return static_cast<int>(v);
}

std::string read_code(const std::string& file, const std::string& option, const char* variable,
                      const std::string& prompt, bool confirm) {
  if (!file.empty()) {
    std::string text = read_file(file, "arquivo do código");
    const auto end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    if (text.empty()) throw BadInput("o arquivo do código " + file + " está vazio na primeira linha");
    return text;
  }
  if (const char* env = std::getenv(variable); env && *env) return env;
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
