// SPDX-License-Identifier: LGPL-2.1-or-later
#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "cli_errors.h"
#include "cli_labels.h"
#include "program_version.h"
#include "satlink.h"
#include "system_error.h"

namespace hub {

namespace {

// A port name goes into the library's settings file: a name under /dev/,
// nothing that could leave it or start another line. Taken as the satlink
// tool takes it: AUTO in any case, a leading /dev/ dropped. A port missing
// now is no error: the unit may be plugged in later.
bool normalize_port(std::string& p) {
  // The upper-case copy serves only the AUTO test, because device names are case-sensitive: "auto"
  // becomes "AUTO", while "ttyACM0" keeps its spelling.
  std::string upper = p;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "AUTO") {
    p = upper;
    return true;
  }
  // The prefix goes first, so that the checks below see only the rest: "/dev/pts/3" passes as
  // "pts/3", and "/dev//x" fails because "/x" still begins with a slash.
  if (p.rfind("/dev/", 0) == 0) p = p.substr(5);
  // At most 19 characters are left to the name. Refusing ".." and a leading slash keeps it under
  // /dev/ while still allowing subfolders such as pts/.
  if (p.empty() || p.size() >= 20 || p.front() == '/' || p.find("..") != std::string::npos) return false;
  // A list of allowed characters, so a line break, a space, a quote or an "=" cannot reach the
  // library's settings file.
  for (char c : p)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

}  // namespace

namespace {

// The settings file's keys are the long options' names: a key that is none
// of them is a typing mistake that would otherwise be ignored.
bool check_config_keys(const std::string& path, const CLI::App& app, std::string& error) {
  std::ifstream in(path);
  if (!in) return true;  // CLI11 says why it cannot read it
  // The known keys come from the options already registered on `app`, so this must run after the
  // last add_option; an option added later in parse_settings would have its key refused here.
  std::set<std::string> known;
  for (const CLI::Option* o : app.get_options())
    for (const std::string& n : o->get_lnames()) known.insert(n);
  std::string line;
  // Blank and comment lines are counted too, so the number in a message is the one an editor
  // shows.
  for (int number = 1; std::getline(in, line); ++number) {
    auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == ';' || line[first] == '#') continue;
    std::string text = line.substr(first);
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
    if (text.front() == '[') {
      error = path + ":" + std::to_string(number) + ": seções não são usadas neste arquivo: '" + text + "'";
      return false;
    }
    // Without an "=" the find gives npos and the whole line becomes the key, which the test below
    // then refuses and quotes in full.
    std::string key = text.substr(0, text.find('='));
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    // "config" is a registered long name, but it is refused as a key: the file cannot point to
    // another settings file.
    if (text.find('=') == std::string::npos || !known.count(key) || key == "config") {
      error = path + ":" + std::to_string(number) + ": chave desconhecida '" + key + "' (veja satlink-hub(8))";
      return false;
    }
  }
  return true;
}

// Whether the option was given on the command line (otherwise it may have
// come from the settings file, whose relative paths mean its folder).
bool on_command_line(int argc, char** argv, const std::string& name) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The "=" is part of the prefix, so "--journal=x" counts as --journal and "--journal-novo"
    // does not.
    if (a == name || a.rfind(name + "=", 0) == 0) return true;
  }
  return false;
}

// "FILE:LINE: KEY = 'VALUE'" for the settings file's line
// whose key an option error names, when the option was not on the command
// line; empty otherwise.
std::string config_line_of(const std::string& path, const std::string& what, int argc, char** argv) {
  if (path.empty()) return {};
  std::ifstream in(path);
  std::string line, best;
  std::size_t best_len = 0;
  for (int number = 1; std::getline(in, line); ++number) {
    auto eq = line.find('=');
    auto first = line.find_first_not_of(" \t");
    // Skips lines with no "=" and lines with nothing before it, since neither has a key to look
    // for.
    if (eq == std::string::npos || first == std::string::npos || first >= eq) continue;
    std::string key = line.substr(first, eq - first);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    std::string value = line.substr(eq + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    // The key is searched for inside the error text, and one key may be part of another. An error
    // about --central-senha-arquivo contains both "central" (7 characters) and
    // "central-senha-arquivo" (21), so the longest match wins.
    if (key.empty() || key.size() <= best_len || what.find(key) == std::string::npos) continue;
    bool given = false;
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "--" + key || a.rfind("--" + key + "=", 0) == 0) given = true;
    }
    // The command line prevails over the file, so the value in error is not the one on this line.
    if (given) continue;
    best_len = key.size();
    best = path + ":" + std::to_string(number) + ": " + key + " = '" + value + "'";
  }
  return best;
}

// Finds the settings file's path before CLI11 parses anything, because the keys are checked first
// and errors need the path. Both "--config X" and "--config=X" are read, the first one found wins,
// and a last "--config" with no value gives an empty string.
std::string config_argument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--config" && i + 1 < argc) return argv[i + 1];
    if (a.rfind("--config=", 0) == 0) return a.substr(9);
  }
  return {};
}

}  // namespace

// Binds each option to a field of `s`, checks the file's keys, lets CLI11 parse, then applies the
// rules that involve several options, and last makes the paths absolute. On nullopt the message
// has been printed and `exit_code` is set: 2 for an error, CLI11's own code for --help and
// --version. On success `exit_code` is left untouched.
std::optional<Settings> parse_settings(int argc, char** argv, int& exit_code) {
  Settings s;
  // The default is a loopback address, so a hub with no network options passes the --allow rule
  // further down.
  std::string listen = "127.0.0.1:5000";
  std::vector<std::string> allow;
  CLI::App app{
      "satlink-hub: compartilha uma unidade SAT CF-e entre os caixas de uma loja via HTTP.\n"
      "Toda opção também pode ser uma chave do arquivo de configuração (--config),\n"
      "com o nome da opção sem os traços; a linha de comando prevalece sobre o arquivo.",
      "satlink-hub"};
  app.footer(
      "Uso também: satlink-hub central migrar --central CONNINFO [--central-senha-arquivo ARQUIVO]\n"
      "  aplica o esquema do registro central (papel dono do banco).\n"
      "Veja satlink-hub(8).");
  satlink::cli::portuguese_labels(app);
  // The empty default name means that no settings file is read unless --config is given.
  app.set_config("--config", "", "arquivo de configuração (INI)")->type_name("ARQUIVO");
  app.set_version_flag("-V,--version", satlink::program_version("satlink-hub") + "\nbiblioteca: " + VersaoLib(),
                       "mostra a versão e sai");
  using satlink::cli::whole_range;
  app.add_option("--listen", listen, "endereço em que escutar ([::1]:5000 para IPv6; porta 0: uma livre)")
      ->type_name("ENDEREÇO:PORTA")
      ->capture_default_str();
  app.add_option("--porta", s.port, "a porta da unidade: AUTO, ou um nome sob /dev/ (ttyACM0, pts/3)")
      ->type_name("NOME")
      ->capture_default_str();
  app.add_option("--codigo-arquivo", s.code_file,
                 "arquivo com o código de ativação (legível só pelo dono); obrigatória")
      ->type_name("ARQUIVO");
  app.add_option("--journal", s.journal, "o journal (padrão: hub-journal.db ao lado do arquivo de configuração)")
      ->type_name("ARQUIVO");
  // take_all keeps each value of a repeated option; the texts are collected here and turned into
  // networks after the parse.
  app.add_option("--allow", allow, "rede de clientes (CIDR) autorizada a chamar o hub; pode ser repetida")
      ->type_name("CIDR")
      ->take_all();
  app.add_option("--origem", s.origins,
                 "origem de página web (http://máquina:porta) cujos scripts podem chamar o hub a partir de um "
                 "navegador; pode ser repetida")
      ->type_name("URL")
      ->take_all();
  app.add_option("--nome", s.names,
                 "um nome de host que os caixas usam para o hub (além dos seus endereços); pode ser "
                 "repetida")
      ->type_name("NOME")
      ->take_all();
  app.add_option("--token-arquivo", s.admin_token_file,
                 "arquivo com o token de administrador (legível só pelo dono); abre as funções que alteram a unidade")
      ->type_name("ARQUIVO");
  app.add_option("--tokens-caixas", s.till_tokens_file,
                 "arquivo de tokens por caixa (legível só pelo dono, 'CAIXA TOKEN' por linha); cada caixa passa a "
                 "enviar o seu")
      ->type_name("ARQUIVO");
  // whole_range refuses a value outside 0 to 999 during the parse, so the code after it needs no
  // check of its own; the other numeric options work the same way.
  app.add_option("--ultimo-caixa", s.last_till,
                 "o maior número de caixa em uso (0 a 999): os números de sessão são divididos entre os caixas 0 a N")
      ->type_name("N")
      ->check(whole_range(0, 999))
      ->capture_default_str();
  app.add_option("--fila", s.queue, "pedidos que podem esperar pela unidade ao mesmo tempo (1 a 10000)")
      ->type_name("N")
      ->check(whole_range(1, 10000))
      ->capture_default_str();
  app.add_option("--espera", s.wait_seconds, "quanto um pedido pode esperar pela unidade antes do 503 (1 a 3600)")
      ->type_name("SEGUNDOS")
      ->check(whole_range(1, 3600))
      ->capture_default_str();
  app.add_option("--conexoes", s.max_connections, "conexões abertas ao mesmo tempo, no máximo (1 a 100000)")
      ->type_name("N")
      ->check(whole_range(1, 100000))
      ->capture_default_str();
  app.add_option("--conexoes-por-endereco", s.per_address,
                 "conexões abertas ao mesmo tempo a partir de um endereço de cliente, no máximo (1 a 100000)")
      ->type_name("N")
      ->check(whole_range(1, 100000))
      ->capture_default_str();
  app.add_option("--prazo-cabecalhos", s.header_seconds, "prazo para os cabeçalhos de um pedido chegarem (1 a 600)")
      ->type_name("SEGUNDOS")
      ->check(whole_range(1, 600))
      ->capture_default_str();
  app.add_option("--dias-journal", s.keep_days, "entradas do journal mais antigas que isto são removidas (1 a 36500)")
      ->type_name("DIAS")
      ->check(whole_range(1, 36500))
      ->capture_default_str();
  app.add_option("--intervalo-estado", s.status_seconds,
                 "de quanto em quanto tempo o estado da unidade é consultado com a página aberta (5 a 86400)")
      ->type_name("SEGUNDOS")
      ->check(whole_range(5, 86400))
      ->capture_default_str();
  app.add_option("--intervalo-consulta", s.poll_seconds,
                 "de quanto em quanto tempo uma unidade ociosa recebe ConsultarStatusOperacional, para /metrics e "
                 "o registro central (10 a 86400)")
      ->type_name("SEGUNDOS")
      ->check(whole_range(10, 86400))
      ->capture_default_str();
  app.add_option("--central", s.central,
                 "string de conexão (libpq) do PostgreSQL central da rede de lojas, sem a senha; exige --loja")
      ->type_name("CONNINFO");
  app.add_option("--central-senha-arquivo", s.central_password_file,
                 "arquivo com a senha do banco de dados central (legível só pelo dono)")
      ->type_name("ARQUIVO");
  app.add_option("--loja", s.shop, "o nome desta loja no registro central (até 64 caracteres)")->type_name("NOME");
  app.add_flag("--journal-novo", s.journal_new,
               "começa um journal novo onde o arquivo de identidade diz que existia um (o perdido não volta)");
  // Kept as text, since "N=ENDEREÇO" has to be split and checked by hand once the parse is over.
  std::vector<std::string> till_addresses;
  app.add_option("--caixa", till_addresses,
                 "o caixa N é o cliente em ENDEREÇO (um endereço, ou uma rede em CIDR); pode ser repetida")
      ->type_name("N=ENDEREÇO")
      ->take_all();
  app.add_option("--tls-certificado", s.tls_cert, "HTTPS: o certificado (PEM, com a sua cadeia)")->type_name("ARQUIVO");
  app.add_option("--tls-chave", s.tls_key, "HTTPS: a chave privada do certificado (PEM, legível só pelo dono)")
      ->type_name("ARQUIVO");
  app.add_flag("--central-migrar", s.central_migrate,
               "aplica o esquema do registro central a cada conexão (com o papel dono do banco)");
  // The keys are checked before the parse, so that a mistyped key is reported by its line instead
  // of being passed over.
  std::string config_arg = config_argument(argc, argv);
  if (!config_arg.empty()) {
    std::string error;
    if (!check_config_keys(config_arg, app, error)) {
      std::fprintf(stderr, "satlink-hub: %s\n", error.c_str());
      exit_code = 2;
      return std::nullopt;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version: said on the standard output, and done.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      // app.exit prints the help or version text and returns the exit code that goes with it.
      exit_code = app.exit(e);
      return std::nullopt;
    }
    // A bad value from the settings file: named by its file and line.
    if (std::string where = config_line_of(config_arg, e.what(), argc, argv); !where.empty()) {
      std::fprintf(stderr, "satlink-hub: %s: valor inválido (%s)\n", where.c_str(),
                   satlink::cli::value_problem(e).c_str());
      exit_code = 2;
      return std::nullopt;
    }
    std::fprintf(stderr, "satlink-hub: %s (veja satlink-hub --help)\n", satlink::cli::parse_problem(app, e).c_str());
    exit_code = 2;
    return std::nullopt;
  }
  // Ends the parse with a message. config_line_of looks for a key inside `why`, so a new message
  // must contain the option's name for the file's line to be shown: "--loja: ..." finds the line
  // "loja = ...". When the option was given on the command line, or is missing altogether, the
  // message stands alone.
  auto fail = [&](const std::string& why) -> std::optional<Settings> {
    // A setting from the file is named by its file and line.
    std::string where = config_line_of(config_arg, why, argc, argv);
    std::fprintf(stderr, "satlink-hub: %s%s\n", where.empty() ? "" : (where + ": ").c_str(), why.c_str());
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
    // `allow` and `allow_text` grow together, so the same index gives a network and the text it
    // was written as.
    s.allow.push_back(*net);
    s.allow_text.push_back(a);
  }
  for (const std::string& t : till_addresses) {
    auto eq = t.find('=');
    auto till = eq == std::string::npos ? std::nullopt : std::optional<std::string>(t.substr(0, eq));
    int n = -1;
    // One to three digits keep the number within 0 to 999 and within what stoi can hold: "12"
    // gives 12 and "007" gives 7. Anything else leaves n at -1, which is refused below.
    if (till && !till->empty() && till->size() <= 3 && till->find_first_not_of("0123456789") == std::string::npos)
      n = std::stoi(*till);
    if (n < 0) return fail("--caixa: '" + t + "' deve ser CAIXA=ENDEREÇO (caixa de 0 a 999)");
    auto net = parse_network(t.substr(eq + 1), error);
    if (!net) return fail("--caixa " + t + ": " + error);
    // Repeating --caixa for the same till adds another network to it and does not replace the
    // first.
    s.till_addresses[n].push_back(*net);
  }
  // The two are unequal only when exactly one is empty; both empty means no HTTPS.
  if (s.tls_cert.empty() != s.tls_key.empty()) return fail("--tls-certificado e --tls-chave devem ser dados juntos");
  // Off the loopback interface the hub must be told which networks may call it, so it does not
  // start with an empty list.
  if (!is_loopback_host(s.listen.host) && s.allow.empty())
    return fail("escutar em " + s.listen.host + " exige --allow com as redes dos caixas");
  // Taken by reference, so the trimmed text is what is stored. A browser's Origin header has no
  // trailing slash.
  for (std::string& o : s.origins) {
    while (!o.empty() && o.back() == '/') o.pop_back();
    if (o.rfind("http://", 0) != 0 && o.rfind("https://", 0) != 0)
      return fail("--origem: '" + o + "' deve começar por http:// ou https://");
  }
  for (const std::string& n : s.names)
    if (n.empty() || n.find_first_of(":/ []") != std::string::npos)
      return fail("--nome: '" + n + "' deve ser um nome de máquina, sem porta nem esquema");
  // normalize_port also rewrites s.port to the form the library's settings file takes.
  if (!normalize_port(s.port)) return fail("--porta: nome de porta inválido '" + s.port + "'");
  if (s.code_file.empty()) return fail("falta --codigo-arquivo (o arquivo com o código de ativação)");
  // The shop's name is required and checked only when there is a central record to send it to.
  if (!s.central.empty()) {
    if (s.shop.empty()) return fail("--central exige --loja (o nome desta loja no registro central)");
    if (s.shop.size() > 64) return fail("--loja: no máximo 64 caracteres");
    // The cast matters: an accented letter's UTF-8 bytes are 0x80 or more, and as a signed char
    // they would be negative and pass for control characters.
    for (char c : s.shop)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("--loja: caractere de controle no nome");
  } else if (!s.central_password_file.empty()) {
    return fail("--central-senha-arquivo sem --central");
  }

  namespace fs = std::filesystem;
  std::error_code ec;
  // The hub runs the library in a directory of its own, so every path is
  // made absolute first: a path of the settings file against its folder, one
  // of the command line against the working directory.
  std::string config = app.get_config_ptr()->as<std::string>();
  // Without --config the folder is the working directory, and both kinds of relative path then
  // mean the same place.
  fs::path config_dir = config.empty() ? fs::current_path(ec) : fs::absolute(config, ec).parent_path();
  // An empty path stays empty, so an option that was not given does not turn into the name of a
  // folder. With --config /etc/hub/hub.ini, the file's "codigo-arquivo = codigo" becomes
  // /etc/hub/codigo; given on the command line, it is taken from the working directory.
  auto resolve = [&](std::string& path, const char* option) {
    if (path.empty() || fs::path(path).is_absolute()) return;
    fs::path base = on_command_line(argc, argv, option) ? fs::current_path(ec) : config_dir;
    path = (base / path).lexically_normal().string();
  };
  // Set before the paths are resolved; it is normally absolute already, so resolve leaves it
  // alone.
  if (s.journal.empty()) s.journal = (config_dir / "hub-journal.db").string();
  resolve(s.journal, "--journal");
  resolve(s.code_file, "--codigo-arquivo");
  resolve(s.admin_token_file, "--token-arquivo");
  resolve(s.till_tokens_file, "--tokens-caixas");
  resolve(s.central_password_file, "--central-senha-arquivo");
  resolve(s.tls_cert, "--tls-certificado");
  resolve(s.tls_key, "--tls-chave");
  return s;
}

// Only the first line counts: read_secret_file cuts the rest before the "|" is looked for. When
// the reading itself fails, `error` already holds its reason.
std::optional<std::string> read_code_file(const std::string& path, std::string& error) {
  auto code = read_secret_file(path, "do código de ativação", error);
  if (code && code->find('|') != std::string::npos) {
    error = "o arquivo do código de ativação " + path + " contém caracteres inválidos";
    return std::nullopt;
  }
  return code;
}

namespace {

// The whole of a small owner-only file. `what` names it in messages ("do
// código de ativação").
std::optional<std::string> read_owner_only(const std::string& path, const std::string& what, std::string& error) {
  // O_CLOEXEC keeps the descriptor of a secret out of any program the process may start.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "não foi possível abrir o arquivo " + what + " " + path + ": " + satlink::system_error_text(errno);
    return std::nullopt;
  }
  struct stat st {};
  // fstat asks about the open descriptor and not the path, so the file checked is the file read
  // even if the path is replaced in between.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    error = path + " não é um arquivo comum";
    return std::nullopt;
  }
  // Any permission for group or others refuses the file: 0640 leaves 0040 under the mask, while
  // 0600 and 0400 leave nothing.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    error = "o arquivo " + what + " " + path + " tem modo " + mode + ": deve ser legível apenas pelo dono (chmod 600)";
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 1024 * 1024)
    text.append(buf, static_cast<std::size_t>(n));
  close(fd);
  // A NUL byte would end the text early wherever it is used as a C string.
  if (text.find('\0') != std::string::npos) {
    error = "o arquivo " + what + " " + path + " contém caracteres inválidos";
    return std::nullopt;
  }
  return text;
}

}  // namespace

// Gives the whole text, line breaks included, and accepts an empty file; read_secret_file is the
// one for a single line.
std::optional<std::string> read_private_file(const std::string& path, const std::string& what, std::string& error) {
  return read_owner_only(path, what, error);
}

std::optional<std::string> read_secret_file(const std::string& path, const std::string& what, std::string& error) {
  auto text = read_owner_only(path, what, error);
  if (!text) return std::nullopt;
  auto eol = text->find_first_of("\r\n");
  // Drops the line end an editor adds: "abc\r\n" gives "abc". Spaces are kept as part of the
  // secret.
  if (eol != std::string::npos) text->resize(eol);
  if (text->empty()) {
    error = "o arquivo " + what + " " + path + " está vazio";
    return std::nullopt;
  }
  return text;
}

// Reads the file whole or not at all: one bad line gives nullopt and its line number, so the hub
// never gets a partial set of tills.
std::optional<std::map<int, std::string>> read_till_tokens(const std::string& path, std::string& error) {
  auto text = read_owner_only(path, "dos tokens dos caixas", error);
  if (!text) return std::nullopt;
  std::map<int, std::string> out;
  std::istringstream in(*text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string till, token, extra;
    // The third word is read only to detect it: "12 TOKEN # nota" is refused, because a comment
    // needs a line of its own.
    words >> till >> token >> extra;
    if (till.empty() || till[0] == '#') continue;
    int n = -1;
    if (till.size() <= 3 && till.find_first_not_of("0123456789") == std::string::npos) n = std::stoi(till);
    if (n < 0 || token.empty() || !extra.empty()) {
      error = path + ":" + std::to_string(number) + ": a linha deve ser 'CAIXA TOKEN' (caixa de 0 a 999)";
      return std::nullopt;
    }
    if (token.size() < 16) {
      error = path + ":" + std::to_string(number) + ": o token do caixa " + till + " tem menos de 16 caracteres";
      return std::nullopt;
    }
    // emplace does not overwrite, and reports a number already present. Tills are compared as
    // numbers, so "7" and "007" are the same till.
    if (!out.emplace(n, token).second) {
      error = path + ":" + std::to_string(number) + ": o caixa " + till + " aparece mais de uma vez";
      return std::nullopt;
    }
  }
  // A file with nothing but comments and blank lines is an error, not a hub without tokens.
  if (out.empty()) {
    error = "o arquivo dos tokens dos caixas " + path + " não tem nenhum caixa";
    return std::nullopt;
  }
  return out;
}

// Deletes the working directories left in `dir` by hubs that are no longer running. A directory
// goes only when its name, its owner and its process number all agree; any doubt leaves it in
// place.
void remove_stale_workdirs(const std::string& dir) {
  namespace fs = std::filesystem;
  // With an error code the iteration does not throw when `dir` cannot be opened: there is simply
  // nothing to go through.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    // satlink-hub.<pid>.<random>
    if (name.rfind("satlink-hub.", 0) != 0) continue;
    // The prefix is 12 characters long: "satlink-hub.4321.ab" leaves "4321.ab", and the digits
    // before the dot give process 4321.
    std::string rest = name.substr(12);
    auto dot = rest.find('.');
    if (dot == std::string::npos || dot == 0 ||
        rest.substr(0, dot).find_first_not_of("0123456789") != std::string::npos)
      continue;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link with a matching name is not taken for a
    // directory.
    if (lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
    long pid = std::stol(rest.substr(0, dot));
    // Signal 0 sends nothing and only tests whether the process exists. Success means it runs, and
    // EPERM that it runs under another user, so only ESRCH lets the removal go on. Zero and
    // negative numbers are excluded because kill reads them as process groups.
    if (pid <= 0 || pid == getpid() || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    fs::remove_all(entry.path(), ec);
  }
}

// Writes the new code to a file beside the old one and renames it into place, so `path` holds
// either the old code or the whole new one, even if the process stops midway. On failure the old
// file is unchanged.
bool write_code_file(const std::string& path, const std::string& code, std::string& error) {
  std::string temp = path + ".novo";
  // O_TRUNC reuses a file left by an interrupted run, and O_NOFOLLOW fails if that name is a
  // symbolic link.
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = std::string("não foi possível gravar ") + temp + ": " + satlink::system_error_text(errno);
    return false;
  }
  std::string text = code + "\n";
  // The mode given to open counts only when the file is created, so fchmod sets it on a reused one
  // too; read_code_file refuses anything wider. A short write is a failure, and fsync puts the
  // data on disk before the rename makes it current.
  bool ok = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            fsync(fd) == 0;
  // close stands on the left so that it runs even when an earlier step failed; the other way round
  // the descriptor would stay open.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    error = std::string("não foi possível gravar ") + path + ": " + satlink::system_error_text(errno);
    // The temporary file may already hold the new code, so it is not left behind.
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace hub
