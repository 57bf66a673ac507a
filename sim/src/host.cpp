// SPDX-License-Identifier: LGPL-2.1-or-later
// What the simulator keeps on the host: the state file, the link to the
// line, the issued documents and the locks that keep two simulators apart.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cfe.h"
#include "impl.h"
#include "system_error.h"

namespace satsim {

// ---- Locks -----------------------------------------------------------------

std::unique_ptr<PathLock> PathLock::take(const std::string& path, std::string& error) {
  const std::string lock_path = path + ".lock";
  for (int attempt = 0; attempt < 10; ++attempt) {
    int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      error = lock_path + ": " + satlink::system_error_text(errno);
      return nullptr;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int why = errno;
      char pid[32] = {};
      ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
      close(fd);
      if (why != EWOULDBLOCK) {
        error = lock_path + ": " + satlink::system_error_text(why);
        return nullptr;
      }
      std::string holder = n > 0 ? std::string(pid, static_cast<std::size_t>(n)) : std::string();
      while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
      error = path + ": em uso por outro simulador" +
              (holder.empty() ? std::string() : " (pid " + holder + ", trava " + lock_path + ")");
      return nullptr;
    }
    // The file may have been removed by its last holder between our open and
    // our lock: then the lock is on a file nobody else can find.
    struct stat held {
    }, named{};
    if (fstat(fd, &held) != 0 || stat(lock_path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
      close(fd);
      continue;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      error = lock_path + ": " + satlink::system_error_text(errno);
      close(fd);
      return nullptr;
    }
    std::unique_ptr<PathLock> lock(new PathLock);
    lock->fd_ = fd;
    lock->path_ = lock_path;
    return lock;
  }
  error = lock_path + ": não foi possível travar";
  return nullptr;
}

PathLock::~PathLock() {
  // Removed while still held, so whoever opens the name next makes a new one.
  unlink(path_.c_str());
  close(fd_);
}

// ---- The link to the line --------------------------------------------------

void Simulator::Impl::make_link() {
  std::string target, at;
  {
    std::lock_guard lock(mu);
    target = slave_path;
    at = link;
  }
  if (at.empty() || target.empty()) return;
  // A new link under a temporary name, renamed over the old one: whoever
  // opens the path finds either line, never none.
  const std::string tmp = at + ".new";
  unlink(tmp.c_str());
  if (symlink(target.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), at.c_str()) != 0) {
    say("-- ligação " + at + " não criada: " + satlink::system_error_text(errno));
    unlink(tmp.c_str());
    return;
  }
  say("-- " + at + " -> " + target);
}

void Simulator::Impl::remove_link() {
  std::string target, at;
  {
    std::lock_guard lock(mu);
    target = slave_path;
    at = link;
  }
  if (at.empty()) return;
  char buf[256] = {};
  ssize_t n = readlink(at.c_str(), buf, sizeof buf - 1);
  // Only our own link: the path may have been taken over meanwhile.
  if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == target) unlink(at.c_str());
}

bool Simulator::set_link(const std::string& path, std::string& error) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    error = path + ": existe e não é uma ligação simbólica; não substituído";
    return false;
  }
  auto lock = PathLock::take(path, error);
  if (!lock) return false;
  std::lock_guard life(impl_->life_mu);
  {
    std::lock_guard guard(impl_->mu);
    impl_->link = path;
    impl_->locks.push_back(std::move(lock));
  }
  if (impl_->thread.joinable()) impl_->make_link();
  return true;
}

std::string Simulator::link_path() const {
  std::lock_guard lock(impl_->mu);
  return impl_->link;
}

// ---- State file and documents ----------------------------------------------

void Simulator::Impl::commit() {
  if (store) {
    std::string error;
    if (!store->save(state, error)) {
      // Not on disk: the documents of this state wait for it, or a restart
      // could find documents its state never issued. The next commit that
      // succeeds carries their state, and writes them.
      say("-- estado não gravado: " + error);
      for (const Document& d : unwritten) say("-- documento " + d.key + " aguarda a gravação do estado");
      return;
    }
  }
  for (const Document& d : unwritten) write_document(d);
  unwritten.clear();
}

void Simulator::Impl::write_document(const Document& d) {
  if (documents_dir.empty()) return;
  const std::string path = documents_dir + "/" + d.key + ".xml";
  const std::string tmp = path + ".new";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  bool ok = f && std::fwrite(d.xml.data(), 1, d.xml.size(), f) == d.xml.size();
  if (f && std::fclose(f) != 0) ok = false;
  if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) {
    say("-- documento gravado em " + path);
    return;
  }
  say("-- documento não gravado em " + path + ": " + satlink::system_error_text(errno));
  std::remove(tmp.c_str());
}

bool Simulator::use_state_file(const std::string& path, std::string& error) {
  auto lock = PathLock::take(path, error);
  if (!lock) return false;
  bool created = false;
  auto store = StateStore::open(path, created, error);
  if (!store) return false;
  std::lock_guard guard(impl_->state_mu);
  if (!created) {
    if (!store->load(impl_->state, error)) return false;
    // The loaded log replaced this run's first line: the restart shows in it.
    DeviceState& s = impl_->state;
    s.log.push_back(cfe::timestamp(cfe::now(s)) + "|SAT|info|equipamento iniciado");
    ++s.log_total;
    if (s.log.size() > 10000) s.log.erase(s.log.begin());
  }
  if (!store->save(impl_->state, error)) return false;
  impl_->store = std::move(store);
  std::lock_guard held(impl_->mu);
  impl_->locks.push_back(std::move(lock));
  return true;
}

void Simulator::update_state(const std::function<void(DeviceState&)>& change) {
  std::lock_guard lock(impl_->state_mu);
  change(impl_->state);
  impl_->commit();
}

bool Simulator::set_documents_dir(const std::string& dir, std::string& error) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    if (mkdir(dir.c_str(), 0755) != 0) {
      error = dir + ": " + satlink::system_error_text(errno);
      return false;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    error = dir + ": não é um diretório";
    return false;
  }
  if (access(dir.c_str(), W_OK) != 0) {
    error = dir + ": " + satlink::system_error_text(errno);
    return false;
  }
  std::lock_guard lock(impl_->state_mu);
  impl_->documents_dir = dir;
  // Written by commit(), once the state that issued them is.
  impl_->state.issued = [this](const Document& d) { impl_->unwritten.push_back(d); };
  return true;
}

}  // namespace satsim
