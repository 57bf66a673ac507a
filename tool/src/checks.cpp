// SPDX-License-Identifier: LGPL-2.1-or-later
#include "checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "inputs.h"
#include "replies.h"
#include "satlink.h"
#include "system_error.h"

namespace tool {
namespace {

// Compares byte by byte after tolower. The cast to unsigned char matters because tolower is
// undefined for a negative char, which a UTF-8 byte can be. discover uses this for the maker word
// only; the model word must match in its exact case.
bool contains_nocase(const std::string& text, const std::string& word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

// Writes the mode as ls does and then in octal: a character device with 0660 gives "crw-rw----
// (0660)". A file type other than the four tested shows as "?", and the set-uid, set-gid and
// sticky bits appear only in the octal part.
std::string mode_text(mode_t mode) {
  std::string s = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : S_ISLNK(mode) ? "l" : S_ISREG(mode) ? "-" : "?";
  const char* rwx = "rwxrwxrwx";
  // The mask walks from the owner's read bit (0400, i = 0) to the others' execute bit (0400 >> 8 =
  // 1), in step with the letters of rwx.
  for (int i = 0; i < 9; ++i) s += (mode & (0400 >> i)) ? rwx[i] : '-';
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  return s + " (" + octal + ")";
}

// Falls back to the number when the account has no entry. The name is copied into the returned
// string, since getpwuid hands out storage that a later call reuses.
std::string user_name(uid_t uid) {
  const passwd* p = getpwuid(uid);
  return p ? p->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid) {
  const group* g = getgrgid(gid);
  return g ? g->gr_name : std::to_string(gid);
}

// The effective group is tested apart because getgroups need not include it. The call with size 0
// only returns how many groups there are, and the max with 0 keeps a -1 from becoming a vector
// size or an end before the beginning.
bool process_has_group(gid_t gid) {
  if (getegid() == gid) return true;
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(0, getgroups(0, nullptr))));
  const int n = getgroups(static_cast<int>(groups.size()), groups.data());
  return std::find(groups.begin(), groups.begin() + std::max(0, n), gid) != groups.begin() + std::max(0, n);
}

// Whether the user's account is in the group (it may be, and this login
// not yet: groups are taken at login).
bool account_has_group(uid_t uid, gid_t gid) {
  // Reads the group database and not the process, so it tells what a new login would have.
  // node_checks sets it against process_has_group. A uid without an account counts as outside the
  // group.
  const passwd* p = getpwuid(uid);
  if (!p) return false;
  // n goes in as the room available and comes out as the number of groups. When 64 is too few the
  // call returns a negative value and leaves the needed count in n, so the vector grows to it and
  // the call is made once more.
  int n = 64;
  std::vector<gid_t> groups(64);
  if (getgrouplist(p->pw_name, p->pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<std::size_t>(n));
    if (getgrouplist(p->pw_name, p->pw_gid, groups.data(), &n) < 0) return false;
  }
  return std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

}  // namespace

std::vector<Holder> port_holders(const std::string& node, bool& incomplete) {
  std::vector<Holder> found;
  incomplete = false;
  struct stat want {};
  // A node that cannot be examined gives an empty list with `incomplete` false, so an empty result
  // alone does not prove that the port exists. node_checks has already reported a missing node
  // before it comes here.
  if (stat(node.c_str(), &want) != 0) return found;
  DIR* proc = opendir("/proc");
  if (!proc) {
    incomplete = true;
    return found;
  }
  const int self = getpid();
  while (const dirent* e = readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    const int pid = std::atoi(e->d_name);
    // The tool's own descriptors must not make the port look taken by somebody else.
    if (pid == self) continue;
    const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (!fds) {
      // Only a refused permission marks the result incomplete. A process that ended after readdir
      // listed it also fails to open, but it holds nothing any more.
      if (errno == EACCES) incomplete = true;
      continue;
    }
    bool holds = false;
    while (const dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      // stat follows the /proc link to the open file itself, and st_rdev is the number of the
      // device behind a node, so the comparison does not depend on the path the process used to
      // open it.
      struct stat st {};
      // The same device also through another node (a bind, a second name).
      if (stat((fd_dir + "/" + f->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) && S_ISCHR(want.st_mode) &&
          st.st_rdev == want.st_rdev) {
        holds = true;
        break;
      }
    }
    closedir(fds);
    if (!holds) continue;
    std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    // The name can be empty when the process ends between the two reads; it is still listed, as
    // "?", with its pid.
    found.push_back({pid, name.empty() ? "?" : name});
  }
  closedir(proc);
  return found;
}

std::optional<Holder> lock_holder(const std::string& node, bool& locked) {
  locked = false;
  // flock needs no write access, so read-only is enough. O_NONBLOCK keeps the open from waiting
  // for a carrier on a serial line, and O_NOCTTY keeps the port from becoming the controlling
  // terminal. If the open fails, `locked` stays false and nothing is known about a lock.
  const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool known = fstat(fd, &st) == 0;
  int rc;
  // An exclusive request conflicts with shared locks too, so either kind is noticed. LOCK_NB makes
  // the call return at once instead of waiting, and an interrupted call is repeated. Of the
  // failures only EWOULDBLOCK means that somebody holds a lock.
  do rc = flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) flock(fd, LOCK_UN);  // free: released at once, before anyone notices
  else locked = errno == EWOULDBLOCK;
  ::close(fd);
  // Without the fstat data there is no inode to look for in /proc/locks, so the holder stays
  // unnamed while `locked` keeps its answer.
  if (!locked || !known) return std::nullopt;
  // /proc/locks: "N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE START END",
  // the device numbers of the node's file system in hexadecimal.
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string id, kind, mode, access, pid, where;
    in >> id >> kind;
    if (kind == "->") continue;  // a waiter, not the holder
    in >> mode >> access >> pid >> where;
    // A field "00:1a:431" reads as major 0, minor 26 and inode 431: the first two are hexadecimal,
    // the inode decimal. Lines of another kind, or whose field does not give all three numbers,
    // are passed over.
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (kind != "FLOCK" || std::sscanf(where.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3)
      continue;
    // A flock belongs to the file, so the match is on st_dev and st_ino. port_holders compares
    // st_rdev instead, because there the question is which device is open.
    if (major_number != major(st.st_dev) || minor_number != minor(st.st_dev) || inode != st.st_ino) continue;
    const int holder = std::atoi(pid.c_str());
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    std::getline(comm, name);
    return Holder{holder, name.empty() ? "?" : name};
  }
  // Reached with `locked` true when no line matched: the port is taken by a process that cannot be
  // named. port_taken has a text for this case.
  return std::nullopt;
}

namespace {

// One check a line: its result and what it found.
class Checks {
 public:
  explicit Checks(Output& out) : out_(out), list_(nlohmann::ordered_json::array()) {}
  // Each check goes out twice: as a text line now, and as an entry of the list that finish puts in
  // the JSON object.
  void add(const char* result, const std::string& item, const std::string& detail) {
    std::string tag = result;
    // Pads the result to six columns so that the labels line up: "ok" gets four spaces and "falha"
    // one. A result word of six letters or more would touch the label or be cut.
    tag.resize(6, ' ');
    out_.line(tag + item + ": " + detail);
    list_.push_back({{"id", id_of(item)}, {"verificacao", item}, {"resultado", result}, {"detalhe", detail}});
  }
  // A check's name for scripts: its label without accents, spaces or the
  // port's path ("porta /dev/ttyACM0" is "porta"), the same in every run.
  static std::string id_of(const std::string& item) {
    // Only a label that starts with "porta /" is shortened. "porta a usar" and "porta USB ACM"
    // keep their words and become "porta_a_usar" and "porta_usb_acm", so the three checks stay
    // apart. Ids are not unique within a run: "ligação" gives one entry for each link.
    std::string label = item.rfind("porta /", 0) == 0 ? "porta" : item;
    // The accented letters take more than one byte in UTF-8, so they are matched as strings and
    // the index moves by their length. A letter missing from this table falls to the code below,
    // which turns its bytes into a separator; a new label with another accent needs a new pair
    // here.
    static const std::pair<const char*, char> kAccents[] = {{"á", 'a'}, {"à", 'a'}, {"â", 'a'}, {"ã", 'a'},
                                                            {"é", 'e'}, {"ê", 'e'}, {"í", 'i'}, {"ó", 'o'},
                                                            {"ô", 'o'}, {"õ", 'o'}, {"ú", 'u'}, {"ç", 'c'}};
    std::string id;
    for (std::size_t i = 0; i < label.size();) {
      bool replaced = false;
      for (const auto& [from, to] : kAccents)
        if (label.compare(i, std::strlen(from), from) == 0) {
          id += to;
          i += std::strlen(from);
          replaced = true;
          break;
        }
      if (replaced) continue;
      const unsigned char c = static_cast<unsigned char>(label[i++]);
      // A run of other characters gives a single '_' and none at the start, and the loop after
      // this one drops a last one. "estado de operação" becomes "estado_de_operacao".
      if (std::isalnum(c)) id += static_cast<char>(std::tolower(c));
      else if (!id.empty() && id.back() != '_') id += '_';
    }
    while (!id.empty() && id.back() == '_') id.pop_back();
    return id;
  }
  void ok(const std::string& item, const std::string& detail) { add("ok", item, detail); }
  void info(const std::string& item, const std::string& detail) { add("info", item, detail); }
  void warn(const std::string& item, const std::string& detail) { add("aviso", item, detail); }
  void bad(const std::string& item, const std::string& detail) {
    add("falha", item, detail);
    ++failures_;
  }
  int failures() const { return failures_; }
  // Copies the list into the object, so it has to come after the last check; an entry added later
  // would miss the JSON.
  void finish() { out_.object()["verificacoes"] = list_; }

 private:
  Output& out_;
  nlohmann::ordered_json list_;
  int failures_ = 0;
};

// Reports the settings file first and then the values that are in force, which are shown even when
// the file is absent or rejected, since defaults apply then.
void settings_checks(const SettingsFile& s, const Options& options, Checks& c) {
  const std::string where = s.from_variable ? " (indicado por " + std::string(kSettingsVariable) + ")"
                                            : " (na pasta atual)";
  if (s.variable_ignored)
    c.warn(kSettingsVariable,
           std::string(kSettingsVariable) + " ignorado: este programa roda com mais privilégios que quem o chamou");
  // Three cases: no file is only information, because the library works with its defaults; a file
  // that exists but was not loaded is a failure; a loaded one is counted and its unknown keys are
  // listed.
  if (!s.exists) {
    c.info("arquivo de configuração", s.path + where + " não existe" + (s.reason.empty() ? "" : " (" + s.reason + ")") +
                                          ": valem os padrões da biblioteca (porta AUTO, sem log)");
  } else if (!s.loaded) {
    c.bad("arquivo de configuração",
          s.path + where + " não serve: " + s.rejected + "; a biblioteca o recusa e valem os padrões");
  } else {
    const std::size_t n = s.entries.size();
    c.ok("arquivo de configuração",
         s.path + where + " encontrado, " + std::to_string(n) + (n == 1 ? " chave" : " chaves"));
    for (const auto& key : s.unknown_keys()) {
      // The search does not stop at the first match, so a key written twice is shown with its last
      // value.
      std::string value;
      for (const auto& [k, v] : s.entries)
        if (k == key) value = v;
      std::string hint = key.rfind("device:", 0) == 0 ? " (um PORT mal escrito faz valer AUTO)" : "";
      c.warn("chave desconhecida", key + " = " + value + ": a biblioteca a ignora" + hint);
    }
  }
  std::string effective = "PORT=" + s.port + ", KEEP_OPEN=" + (s.keep_open ? "1" : "0") +
                          ", LOG_ENABLE=" + (s.log_enable ? "1" : "0") + ", LOG_LEVEL=" + std::to_string(s.log_level) +
                          ", LOG_FILE=" + (s.log_file.empty() ? "(vazio)" : s.log_file);
  c.info("configurações em vigor", effective);
  // Names only the commands whose time differs from their minimum; an empty text therefore means
  // that all of them are at the default.
  std::string changed;
  for (const auto& t : s.timeouts)
    if (t.seconds != t.minimum)
      changed += (changed.empty() ? "" : ", ") + t.command + "=" + std::to_string(t.seconds) + " s";
  c.info("tempos-limite", changed.empty() ? "todos nos padrões" : changed);
  if (!options.porta.empty()) c.info("nesta execução", "--porta " + options.porta + " no lugar de PORT");
  if (options.timeout)
    c.info("nesta execução",
           "--timeout " + std::to_string(*options.timeout) + " s (nunca abaixo do padrão de cada comando)");
}

// Explains the choice that discover has already made and makes none itself. A missing folder ends
// the checks, since there are no links to describe.
void discovery_checks(const Discovery& d, Checks& c) {
  c.info("busca automática", std::string("procura em ") + SATLINK_BY_ID_DIR + " ligações cujo nome contém \"" +
                                 SATLINK_MODEL_WORD + "\" (a lista de portas exige também \"" + SATLINK_MAKER_WORD +
                                 "\"); com várias, a de nome maior em ordem alfabética");
  if (!d.folder_exists) {
    c.bad("busca automática", std::string(SATLINK_BY_ID_DIR) +
                                  " não existe: o sistema não vê nenhum dispositivo serial USB (cabo, energia, "
                                  "ou o SAT não se apresenta como CDC-ACM)");
    return;
  }
  if (d.links.empty()) c.bad("busca automática", std::string(SATLINK_BY_ID_DIR) + " está vazia");
  for (const auto& l : d.links) {
    std::string what = l.name + " -> " + l.target;
    // The chosen link is reported as ok by its name alone, even if it leads to no ttyACM port; the
    // test after the loop reports that case as a failure.
    if (!l.model) c.info("ligação", what + " (não é um SAT: falta \"" + SATLINK_MODEL_WORD + "\")");
    else if (l.name == d.auto_link) c.ok("ligação", what + " (AUTO escolhe esta)");
    else
      c.info("ligação",
             what + (l.maker ? " (um SAT; AUTO escolhe outra)" : " (aceita por AUTO, fora do mapa de portas)"));
  }
  // The test for links keeps an empty folder from being reported twice, as it already has its own
  // failure above.
  if (d.auto_port.empty() && !d.links.empty()) c.bad("busca automática", "nenhuma ligação leva a um SAT (ttyACM)");
}

// Whether the port is taken: a process other than the simulator (which
// keeps its own line open) has it open, or holds the library's lock on it.
struct Taken {
  std::vector<Holder> holders;
  // Can be true while `holders` is empty, when the lock exists but its owner could not be named.
  // Whoever asks if the port is taken has to look at both.
  bool locked = false;
  std::string said;  // "NAME (pid N), ..." for the message
};

Taken port_taken(const std::string& node, bool& incomplete) {
  Taken t;
  t.holders = port_holders(node, incomplete);
  // This goes before the lock is looked at, so a simulator is dropped for having the node open but
  // comes back into the list if it is the one that holds the lock.
  std::erase_if(t.holders, [](const Holder& h) { return h.name == "satlink-sim"; });
  if (const auto lock = lock_holder(node, t.locked)) {
    // The process with the lock normally has the node open as well, so it is added only when its
    // pid is not there yet.
    if (std::none_of(t.holders.begin(), t.holders.end(), [&](const Holder& h) { return h.pid == lock->pid; }))
      t.holders.push_back(*lock);
  }
  for (const auto& h : t.holders)
    t.said += (t.said.empty() ? "" : ", ") + h.name + " (pid " + std::to_string(h.pid) + ")" +
              (h.name.find("odem") != std::string::npos ? ", um gerenciador de modem sondando a porta" : "");
  if (t.said.empty() && t.locked) t.said = "um processo que não se pôde identificar";
  return t;
}

// The checks of the port's node; false when another process has the port
// and the commands are not to be sent.
bool node_checks(const std::string& port, const Options& options, Checks& c) {
  const std::string node = port_path(port);
  struct stat st {};
  if (stat(node.c_str(), &st) != 0) {
    // errno is saved at once, because building the strings of the message may change it.
    const int e = errno;
    c.bad("porta " + node, e == ENOENT ? "não existe" : satlink::system_error_text(e));
    return true;
  }
  const std::string facts = "dono " + user_name(st.st_uid) + ", grupo " + group_name(st.st_gid) + ", modo " +
                            mode_text(st.st_mode);
  // Facts about a wrong kind of file end the checks here, before anything opens it. The true
  // returned only says that no other process was found to have the port.
  if (!is_terminal_node(st)) {
    c.bad("porta " + node, "existe, mas não é um terminal (" + facts + "): a ferramenta não envia nada a ela");
    return true;
  }
  c.ok("porta " + node, "existe; " + facts);
  if (listed_by_id(node))
    c.ok("porta USB ACM", node + " é uma porta USB ACM listada em " + std::string(SATLINK_BY_ID_DIR));
  else
    c.warn("porta USB ACM", node + " não é uma porta USB ACM listada em " + std::string(SATLINK_BY_ID_DIR) +
                                ": confira se é mesmo o SAT");

  const uid_t uid = getuid();
  // access judges by the real user and group, the same identity that getuid names in the message.
  if (access(node.c_str(), R_OK | W_OK) == 0) {
    c.ok("acesso", "o usuário " + user_name(uid) + " pode ler e escrever em " + node);
  } else {
    const std::string group = group_name(st.st_gid);
    // The account being in the group while the process is not means that usermod was already run
    // and only a new login is missing, so the advice differs from the sudo command below.
    if (account_has_group(uid, st.st_gid) && !process_has_group(st.st_gid))
      c.bad("acesso", "o usuário " + user_name(uid) + " está no grupo " + group +
                          ", mas esta sessão ainda não: saia e entre de novo");
    else
      c.bad("acesso", "o usuário " + user_name(uid) + " não pode abrir " + node +
                          "; para dar acesso: sudo usermod -aG " + group + " " + user_name(uid) +
                          " (depois saia e entre de novo)");
  }

  // Who has the port comes before opening it: a unit an application
  // keeps open is not opened at all.
  bool incomplete = false;
  const Taken taken = port_taken(node, incomplete);
  // A lock without a named holder is enough to count as held.
  const bool held = !taken.holders.empty() || taken.locked;
  if (held && !options.forcar) {
    c.bad("em uso", node + " está em uso por " + taken.said +
                        ": os comandos não foram enviados, para não tomar o SAT da aplicação (--forcar os envia "
                        "assim mesmo)");
    return false;
  }
  // With --forcar the port still counts as held, but this becomes a warning and the function goes
  // on to open the node and return true.
  if (held) c.warn("em uso", node + " está em uso por " + taken.said + "; --forcar: os comandos vão assim mesmo");
  else
    c.ok("em uso", std::string("nenhum outro processo tem ") + node + " aberta" +
                       (incomplete ? " (sem permissão para ver os processos de outros usuários)" : ""));

  // Tries the open with the access a command needs and closes it without writing. A failure here
  // is reported but does not return false: the query that follows is still tried and adds its own
  // result.
  const int fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    c.bad("abertura", node + ": " + satlink::system_error_text(e));
  } else {
    ::close(fd);
    c.ok("abertura", node + " abre para leitura e escrita");
  }
  return true;
}

}  // namespace

// The decision uses only the node's numbers and sysfs. For a USB ACM port 166:0 it reads the link
// /sys/dev/char/166:0/subsystem, whose last component is the class, "tty". When the link cannot be
// read the answer is no.
bool is_terminal_node(const struct stat& st) {
  if (!S_ISCHR(st.st_mode)) return false;
  const unsigned major_number = major(st.st_rdev);
  if (major_number >= 136 && major_number <= 143) return true;  // Unix 98 pty slaves
  char link[64], target[256];
  std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u/subsystem", major_number, minor(st.st_rdev));
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  // readlink does not end the text with a zero; the call was given one byte less than the buffer
  // so that this one always fits.
  target[n] = '\0';
  const char* base = std::strrchr(target, '/');
  return std::strcmp(base ? base + 1 : target, "tty") == 0;
}

bool listed_by_id(const std::string& node) {
  struct stat want {};
  if (stat(node.c_str(), &want) != 0) return false;
  // Compares device numbers and not paths, so a port given by its by-id name or by another node is
  // recognised too. Dangling links have an empty node and are skipped.
  for (const auto& l : discover().links) {
    struct stat st {};
    if (!l.node.empty() && stat(l.node.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == want.st_rdev)
      return true;
  }
  return false;
}

// Collects the links, sorts them by name and picks the one for AUTO. run_portas, run_diagnostico
// and listed_by_id each call it anew, so each sees the folder as it is at that moment. Without the
// folder all fields keep their empty defaults.
Discovery discover() {
  Discovery d;
  DIR* dir = opendir(SATLINK_BY_ID_DIR);
  if (!dir) return d;
  d.folder_exists = true;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string(SATLINK_BY_ID_DIR) + "/" + e->d_name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    ByIdLink link;
    link.name = e->d_name;
    link.target.assign(target, static_cast<std::size_t>(n));
    char resolved[PATH_MAX];
    // realpath fails on a link that leads nowhere; its node then stays empty, while the target
    // keeps the text of the link for the messages.
    if (realpath(path.c_str(), resolved)) link.node = resolved;
    link.model = link.name.find(SATLINK_MODEL_WORD) != std::string::npos;
    link.maker = link.model && contains_nocase(link.name, SATLINK_MAKER_WORD);
    d.links.push_back(std::move(link));
  }
  closedir(dir);
  // readdir gives no fixed order. The sort is what makes the backward search below find the
  // greatest name, and it must stay before it.
  std::sort(d.links.begin(), d.links.end(), [](const ByIdLink& a, const ByIdLink& b) { return a.name < b.name; });
  for (auto it = d.links.rbegin(); it != d.links.rend(); ++it) {
    if (!it->model) continue;
    // The last link with the model word decides, even when it leads nowhere.
    const auto at = it->target.find("ttyACM");
    // From "../../ttyACM12" the name starts at 6, the digits run from 12 to 14, and "ttyACM12" is
    // kept. Without "ttyACM" in the target auto_port stays empty although auto_link is set.
    if (at != std::string::npos) {
      std::size_t end = at + 6;
      while (end < it->target.size() && std::isdigit(static_cast<unsigned char>(it->target[end]))) ++end;
      d.auto_port = it->target.substr(at, end - at);
    }
    d.auto_link = it->name;
    break;
  }
  return d;
}

// Shows two views side by side: the tool's own reading of the folder and the map the library
// returns. The run succeeds if either of them has a port.
int run_portas(const Options& options, const SettingsFile& settings, Output& out) {
  auto& j = out.object();
  j["comando"] = "portas";
  const Discovery d = discover();
  // The library loaded as for any command (its log kept off standard
  // output); the map looks at the same folder and needs no port open.
  Options listing = options;
  // --porta has no part in a listing, so it is removed from a copy and the caller's options stay
  // as they were.
  listing.porta.clear();
  auto dev = make_link(listing, settings, PortCheck::None);
  if (int rc = dev->open(out)) return rc;
  const std::string map = GetMapaPortasSAT();
  // The library answers with a sentence when it finds nothing, and splitting that would list it as
  // a port. Otherwise the map is cut at each ';': "A;B" gives two items.
  const bool none = map.rfind("Nenhuma porta", 0) == 0;
  std::vector<std::string> mapped;
  if (!none)
    for (std::size_t from = 0; from <= map.size();) {
      const auto semi = map.find(';', from);
      mapped.push_back(map.substr(from, semi == std::string::npos ? std::string::npos : semi - from));
      if (semi == std::string::npos) break;
      from = semi + 1;
    }

  j["pasta"] = SATLINK_BY_ID_DIR;
  auto& devices = j["dispositivos"] = nlohmann::ordered_json::array();
  out.line(std::string("Dispositivos em ") + SATLINK_BY_ID_DIR + ":");
  bool any = false;
  for (const auto& l : d.links) {
    if (!l.model) continue;
    any = true;
    // auto_link may name a link without a ttyACM target, so the mark also requires a port that
    // AUTO could open.
    const bool chosen = l.name == d.auto_link && !d.auto_port.empty();
    const std::string node = l.node.empty() ? "(ligação quebrada: " + l.target + ")" : l.node;
    out.line("  " + l.name + "  " + node + (chosen ? "  <- AUTO escolhe esta" : ""));
    devices.push_back({{"by_id", l.name}, {"no", l.node}, {"alvo", l.target}, {"auto", chosen}, {"no_mapa", l.maker}});
  }
  if (!any) out.line(d.folder_exists ? "  nenhum SAT" : "  nenhum (a pasta não existe)");
  j["mapa"] = mapped;
  out.line("Mapa de portas da biblioteca: " + (none ? std::string("nenhuma porta") : map));
  j["auto"] = d.auto_port;
  out.line("AUTO usaria: " + (d.auto_port.empty() ? std::string("nenhuma") : "/dev/" + d.auto_port));
  j["porta_configurada"] = settings.port;
  j["arquivo_configuracao"] = settings.path;
  j["arquivo_encontrado"] = settings.loaded;
  out.line("Porta nas configurações: " + settings.port + " (" + settings.path +
           (settings.loaded   ? ")"
            : settings.exists ? ", ilegível: valem os padrões)"
                              : ", ausente: valem os padrões)"));
  const bool found = !mapped.empty() || !d.auto_port.empty();
  j["resultado"] = found ? "aceito" : "falha";
  if (!found) std::fprintf(stderr, "satlink: nenhum SAT encontrado em %s\n", SATLINK_BY_ID_DIR);
  return found ? kAccepted : kNoDevice;
}

namespace {

// The unit's state by ConsultarStatusOperacional, when this run has the
// code (from --codigo-arquivo or SATLINK_CODIGO; diagnostico asks for
// nothing). A unit that is not "desbloqueado" issues no sale: a failure.
int status_check(Link& dev, const Options& options, Checks& c, nlohmann::ordered_json& j) {
  constexpr const char* kFunction = "ConsultarStatusOperacional";
  // The code is looked for only where it was given beforehand, so that a diagnosis never stops at
  // a prompt. Leaving this query out returns kAccepted, because the answer to ConsultarSAT already
  // stands.
  if (options.codigo_arquivo.empty() && !std::getenv("SATLINK_CODIGO")) {
    c.info(kFunction, "não enviado: sem o código de ativação (--codigo-arquivo ARQUIVO ou SATLINK_CODIGO)");
    return kAccepted;
  }
  std::string code;
  try {
    // The variable or the option exists, but its content may still be unusable; that becomes a
    // failed check instead of ending the whole report.
    code = read_code(options.codigo_arquivo, "--codigo-arquivo", "SATLINK_CODIGO", "código de ativação", false);
  } catch (const BadInput& e) {
    c.bad(kFunction, std::string("não enviado: ") + e.what());
    return kBadInput;
  }
  Request request;
  request.function = kFunction;
  request.local = [code](int session) { return ConsultarStatusOperacional(session, code.c_str()); };
  const Outcome o = dev.call(request, dev.side_session());
  const replies::Reply r = replies::parse_reply(kFunction, o.text);
  if (!r.is_reply) {
    c.bad(kFunction, failure_text(o));
    return kNoDevice;
  }
  if (!replies::accepted(kFunction, r.code)) {
    c.bad(kFunction, r.values[1] + " " + std::string(r.message()));
    return kRefused;
  }
  c.ok(kFunction, r.values[1] + " " + std::string(r.message()));
  const auto state = r.get("ESTADO_OPERACAO");
  std::string shown = "(ausente)";
  // Values and layout run in parallel, and a reply may have fewer fields than its layout, so the
  // index is held below both sizes.
  for (std::size_t i = 0; i < r.values.size() && i < r.layout.size(); ++i)
    if (r.layout[i].name == "ESTADO_OPERACAO") shown = replies::render_value(r.layout[i], r.values[i]);
  j["estado_operacao"] = state ? std::string(*state) : "";
  // Only the state "0" passes. A reply without the field is a failure as well, shown as
  // "(ausente)".
  if (state && *state == "0") {
    c.ok("estado de operação", shown);
    return kAccepted;
  }
  c.bad("estado de operação", shown + ": o SAT só emite vendas desbloqueado");
  return kRefused;
}

}  // namespace

// Goes from the outside in: settings, discovery or fixed port, the node and who has it, and last
// the device through the library. The exit code comes from the last stage alone; failed checks
// before it are reported but do not set it.
int run_diagnostico(const Options& options, const SettingsFile& settings, Output& out) {
  auto& j = out.object();
  j["comando"] = "diagnostico";
  Checks c(out);
  settings_checks(settings, options, c);

  std::string port_setting = options.porta.empty() ? settings.port : options.porta;
  // Only the first four letters count, in any case: "auto" and "Automatico" both select AUTO. For
  // API only three of them are compared.
  const auto mode_word = [](std::string s) {
    s = s.substr(0, 4);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    return s;
  };
  std::string port;
  bool api_without_port = false;
  const Discovery d = discover();
  if (mode_word(port_setting) == "AUTO") {
    discovery_checks(d, c);
    port = d.auto_port;
    if (!port.empty()) c.ok("porta a usar", "AUTO: /dev/" + port + " (de " + d.auto_link + ")");
  } else if (mode_word(port_setting).substr(0, 3) == "API") {
    api_without_port = true;
    c.info("porta a usar", "PORT=API: a aplicação escolhe a porta com SetPortaSAT; teste uma com --porta NOME");
  } else {
    // As the library opens it: under /dev/, or the whole path as given.
    port = port_setting.rfind("/dev/", 0) == 0 ? port_setting.substr(5) : port_setting;
    c.info("porta a usar", "fixa: " + port_path(port));
    if (port.find("ttyACM") != std::string::npos && !d.auto_port.empty() && d.auto_port != port)
      c.warn("porta a usar", "a busca automática acha o SAT em /dev/" + d.auto_port + ", não em " + port_path(port));
  }
  // With no port there is no node to examine, and this stays true, so that opening the link below
  // gives the reason. The API case is caught before that.
  const bool free = port.empty() || node_checks(port, options, c);

  // Last, the device itself, through the library as the application uses it.
  int exit_code = kNoDevice;
  if (api_without_port) {
    c.info("ConsultarSAT", "não enviado: nenhuma porta escolhida");
  } else if (!free) {
    c.bad("ConsultarSAT", "não enviado: a porta está em uso");
  } else {
    auto dev = make_link(options, settings, PortCheck::Quiet);
    // The error of a failed open is collected here and becomes the detail of one check, instead of
    // writing over the fields of the report.
    Output scratch(true);
    if (dev->open(scratch) != kAccepted) {
      c.bad("ConsultarSAT", "não enviado: " + scratch.object().value("erro", std::string("falha ao abrir")));
    } else {
      const int s = dev->session();
      Request request;
      request.function = "ConsultarSAT";
      request.local = [](int session) { return ConsultarSAT(session); };
      const Outcome o = dev->call(request, s);
      const replies::Reply r = replies::parse_reply("ConsultarSAT", o.text);
      if (!r.is_reply) {
        c.bad("ConsultarSAT", failure_text(o));
      } else if (replies::accepted("ConsultarSAT", r.code)) {
        c.ok("ConsultarSAT", r.values[1] + " " + std::string(r.message()));
        // The status is asked only after ConsultarSAT was accepted, and its result replaces the
        // exit code: a unit that answers but is not unlocked ends as refused.
        exit_code = status_check(*dev, options, c, j);
      } else {
        c.bad("ConsultarSAT", r.values[1] + " " + std::string(r.message()));
        exit_code = kRefused;
      }
      j["consulta"] = o.text;
    }
  }
  c.finish();
  // Codes other than accepted and refused, such as kBadInput for an unusable activation code,
  // appear as "falha".
  j["resultado"] = exit_code == kAccepted ? "aceito" : exit_code == kRefused ? "recusado" : "falha";
  return exit_code;
}

}  // namespace tool
