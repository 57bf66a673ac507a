// SPDX-License-Identifier: LGPL-2.1-or-later
#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace hub {

namespace {

// A port name goes into the library's settings file: a name under /dev/,
// nothing that could leave it or start another line. Taken as the satlink
// tool takes it: AUTO in any case, a leading /dev/ dropped. A port missing
// now is no error: the unit may be plugged in later.
bool normalize_port(std::string& p) {
  std::string upper = p;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "AUTO") {
    p = upper;
    return true;
  }
  if (p.rfind("/dev/", 0) == 0) p = p.substr(5);
  if (p.empty() || p.size() >= 20 || p.front() == '/' || p.find("..") != std::string::npos) return false;
  for (char c : p)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

}  // namespace

std::optional<Settings> parse_settings(int argc, char** argv, int& exit_code) {
  Settings s;
  std::string listen = "127.0.0.1:5000";
  std::vector<std::string> allow;
  CLI::App app{
      "satlink-hub: shares one SAT unit among the tills of a shop over HTTP.\n"
      "Every option may also be given as a key of the settings file (--config),\n"
      "named as the option without its dashes."};
  app.set_config("--config", "", "settings file (INI)");
  app.add_option("--listen", listen, "ADDR:PORT to listen on")->capture_default_str();
  app.add_option("--porta", s.port, "AUTO, or the unit's port under /dev/ (ttyACM0, pts/3)")->capture_default_str();
  app.add_option("--codigo-arquivo", s.code_file, "file with the activation code (owner-only)");
  app.add_option("--journal", s.journal, "journal file (default: hub-journal.db beside the settings file)");
  app.add_option("--allow", allow, "client network (CIDR) that may call the hub; repeatable")->take_all();
  app.add_option("--origem", s.origins,
                 "web page origin (http://host:port) whose scripts may call the hub from a browser; repeatable")
      ->take_all();
  app.add_option("--fila", s.queue, "requests that may wait for the unit")->check(CLI::Range(1, 10000))
      ->capture_default_str();
  app.add_option("--espera", s.wait_seconds, "seconds a request may wait for the unit before 503")
      ->check(CLI::Range(1, 3600))->capture_default_str();
  app.add_option("--dias-journal", s.keep_days, "days a journal entry is kept")->check(CLI::Range(1, 36500))
      ->capture_default_str();
  app.add_option("--intervalo-estado", s.status_seconds, "seconds between refreshes of the unit's state")
      ->check(CLI::Range(5, 86400))->capture_default_str();
  app.add_option("--intervalo-consulta", s.poll_seconds,
                 "seconds between ConsultarStatusOperacional of an idle unit, for /metrics and the central record")
      ->check(CLI::Range(10, 86400))->capture_default_str();
  app.add_option("--central", s.central, "PostgreSQL connection string of the chain's central record (no password)");
  app.add_option("--central-senha-arquivo", s.central_password_file,
                 "file with the central database's password (owner-only)");
  app.add_option("--loja", s.shop, "this shop's name in the central record");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    exit_code = app.exit(e);
    return std::nullopt;
  }
  auto fail = [&](const std::string& why) -> std::optional<Settings> {
    std::fprintf(stderr, "satlink-hub: %s\n", why.c_str());
    exit_code = 2;
    return std::nullopt;
  };
  std::string error;
  auto address = parse_listen(listen, error);
  if (!address) return fail(error);
  s.listen = *address;
  for (const std::string& a : allow) {
    auto net = parse_network(a, error);
    if (!net) return fail("--allow: " + error);
    s.allow.push_back(*net);
    s.allow_text.push_back(a);
  }
  if (!is_loopback_host(s.listen.host) && s.allow.empty())
    return fail("escutar em " + s.listen.host + " exige --allow com as redes dos caixas");
  for (std::string& o : s.origins) {
    while (!o.empty() && o.back() == '/') o.pop_back();
    if (o.rfind("http://", 0) != 0 && o.rfind("https://", 0) != 0)
      return fail("--origem: '" + o + "' deve começar por http:// ou https://");
  }
  if (!normalize_port(s.port)) return fail("--porta: nome de porta inválido '" + s.port + "'");
  if (s.code_file.empty()) return fail("falta --codigo-arquivo (o arquivo com o código de ativação)");
  if (!s.central.empty()) {
    if (s.shop.empty()) return fail("--central exige --loja (o nome desta loja no registro central)");
    if (s.shop.size() > 64) return fail("--loja: no máximo 64 caracteres");
    for (char c : s.shop)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("--loja: caractere de controle no nome");
  } else if (!s.central_password_file.empty()) {
    return fail("--central-senha-arquivo sem --central");
  }

  namespace fs = std::filesystem;
  std::error_code ec;
  // The hub runs the library in a directory of its own, so every path is
  // made absolute first.
  std::string config = app.get_config_ptr()->as<std::string>();
  if (s.journal.empty()) {
    fs::path beside = config.empty() ? fs::current_path(ec) : fs::absolute(config, ec).parent_path();
    s.journal = (beside / "hub-journal.db").string();
  }
  s.journal = fs::absolute(s.journal, ec).string();
  s.code_file = fs::absolute(s.code_file, ec).string();
  if (!s.central_password_file.empty()) s.central_password_file = fs::absolute(s.central_password_file, ec).string();
  return s;
}

std::optional<std::string> read_code_file(const std::string& path, std::string& error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "não foi possível abrir o arquivo do código de ativação " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    error = path + " não é um arquivo comum";
    return std::nullopt;
  }
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    error = "o arquivo do código de ativação " + path + " tem modo " + mode +
            ": deve ser legível apenas pelo dono (chmod 600)";
    return std::nullopt;
  }
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 4096) text.append(buf, static_cast<std::size_t>(n));
  close(fd);
  auto eol = text.find_first_of("\r\n");
  if (eol != std::string::npos) text.resize(eol);
  if (text.empty()) {
    error = "o arquivo do código de ativação " + path + " está vazio";
    return std::nullopt;
  }
  if (text.find('|') != std::string::npos || text.find('\0') != std::string::npos) {
    error = "o arquivo do código de ativação " + path + " contém caracteres inválidos";
    return std::nullopt;
  }
  return text;
}

bool write_code_file(const std::string& path, const std::string& code, std::string& error) {
  std::string temp = path + ".novo";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = std::string("não foi possível gravar ") + temp + ": " + std::strerror(errno);
    return false;
  }
  std::string text = code + "\n";
  bool ok = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    error = std::string("não foi possível gravar ") + path + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace hub
