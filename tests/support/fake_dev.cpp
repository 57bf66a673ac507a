// SPDX-License-Identifier: LGPL-2.1-or-later
#include "support/fake_dev.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {
namespace {

constexpr const char* kByIdParent = "/dev/serial";
constexpr const char* kById = "/dev/serial/by-id";

std::string acm_node(int n) { return "/dev/ttyACM" + std::to_string(n); }

bool make_empty_file(const std::string& path) {
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool make_dir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

}  // namespace

FakeDevTree::~FakeDevTree() { leave(); }

std::string FakeDevTree::skip_reason() {
  if (geteuid() != 0) return "needs root: builds a private /dev in a mount namespace of its own";
  return "";
}

std::string FakeDevTree::link_name(const std::string& serial, const std::string& maker, const std::string& model) {
  return "usb-" + maker + "_" + model + "_" + serial + "-if00";
}

bool FakeDevTree::fail(const std::string& what) {
  error_ = what + ": " + std::strerror(errno);
  return false;
}

bool FakeDevTree::enter(bool with_by_id) {
  if (entered_) return true;
  if (geteuid() != 0) {
    error_ = skip_reason();
    return false;
  }
  if (unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS)");
  // Nothing mounted from here on may leak back into the parent namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make / private");
  // Pseudo-terminals are opened through the real ptmx, which finds its
  // devpts instance next to itself in the real /dev. It is taken from this
  // namespace: a namespace left behind loses its mounts, pts among them.
  real_dev_ = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (real_dev_ < 0) return fail("open /dev");

  char tmpl[] = "/tmp/satlink-dev-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return fail("mkdtemp");
  const std::string stage = tmpl;
  auto undo_stage = [&] {
    umount2(stage.c_str(), MNT_DETACH);
    rmdir(stage.c_str());
  };
  if (mount("tmpfs", stage.c_str(), "tmpfs", MS_NOSUID, "mode=755") != 0) {
    rmdir(stage.c_str());
    return fail("mount tmpfs");
  }

  for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
    const std::string real = std::string("/dev/") + node;
    struct stat st{};
    if (stat(real.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    const std::string copy = stage + "/" + node;
    if (!make_empty_file(copy) || mount(real.c_str(), copy.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      fail("bind " + real);
      undo_stage();
      return false;
    }
  }
  for (const char* dir : {"pts", "shm"}) {
    const std::string real = std::string("/dev/") + dir;
    struct stat st{};
    if (stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string copy = stage + "/" + dir;
    if (!make_dir(copy) || mount(real.c_str(), copy.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      fail("bind " + real);
      undo_stage();
      return false;
    }
  }
  // openpty() inside the tree goes through the devpts instance's own ptmx.
  const std::pair<const char*, const char*> links[] = {{"ptmx", "pts/ptmx"},
                                                       {"fd", "/proc/self/fd"},
                                                       {"stdin", "/proc/self/fd/0"},
                                                       {"stdout", "/proc/self/fd/1"},
                                                       {"stderr", "/proc/self/fd/2"}};
  for (const auto& [name, target] : links) {
    if (symlink(target, (stage + "/" + name).c_str()) != 0) {
      fail(std::string("link ") + name);
      undo_stage();
      return false;
    }
  }
  if (with_by_id && (!make_dir(stage + "/serial") || !make_dir(stage + "/serial/by-id"))) {
    fail("mkdir serial/by-id");
    undo_stage();
    return false;
  }

  if (mount(stage.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    fail("bind the tree over /dev");
    undo_stage();
    return false;
  }
  // The tree lives on through its mount over /dev; the staging place goes.
  undo_stage();
  entered_ = true;
  return true;
}

void FakeDevTree::leave() {
  for (auto& [n, device] : devices_) {
    if (device.master >= 0) close(device.master);
  }
  devices_.clear();
  if (entered_) umount2("/dev", MNT_DETACH);
  entered_ = false;
  if (real_dev_ >= 0) close(real_dev_);
  real_dev_ = -1;
}

bool FakeDevTree::ensure_by_id() {
  if (!make_dir(kByIdParent) || !make_dir(kById)) return fail("mkdir /dev/serial/by-id");
  return true;
}

int FakeDevTree::add_device(int acm_number, const std::string& by_id_name) {
  if (!entered_) {
    error_ = "add_device before enter()";
    return -1;
  }
  const int master = openat(real_dev_, "ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    fail("open ptmx");
    return -1;
  }
  char slave[64];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, slave, sizeof slave) != 0) {
    fail("prepare pty");
    close(master);
    return -1;
  }
  if (!add_port(acm_number, by_id_name, slave)) {
    close(master);
    return -1;
  }
  devices_[acm_number].master = master;
  return master;
}

bool FakeDevTree::add_port(int acm_number, const std::string& by_id_name, const std::string& slave_path) {
  if (!entered_) {
    error_ = "add_port before enter()";
    return false;
  }
  if (devices_.count(acm_number) != 0) {
    error_ = acm_node(acm_number) + " exists already";
    return false;
  }
  const std::string node = acm_node(acm_number);
  if (!make_empty_file(node)) return fail("create " + node);
  if (mount(slave_path.c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    fail("bind " + slave_path + " as " + node);
    unlink(node.c_str());
    return false;
  }
  if (!add_link(by_id_name, "../../ttyACM" + std::to_string(acm_number))) {
    umount2(node.c_str(), MNT_DETACH);
    unlink(node.c_str());
    return false;
  }
  devices_[acm_number] = Device{-1, slave_path, by_id_name};
  return true;
}

bool FakeDevTree::add_link(const std::string& by_id_name, const std::string& target) {
  if (!entered_) {
    error_ = "add_link before enter()";
    return false;
  }
  if (!ensure_by_id()) return false;
  const std::string link = std::string(kById) + "/" + by_id_name;
  if (symlink(target.c_str(), link.c_str()) != 0) return fail("link " + link);
  return true;
}

bool FakeDevTree::remove_device(int acm_number) {
  auto it = devices_.find(acm_number);
  if (it == devices_.end()) {
    error_ = acm_node(acm_number) + " unknown";
    return false;
  }
  const std::string node = acm_node(acm_number);
  bool ok = unlink((std::string(kById) + "/" + it->second.link).c_str()) == 0;
  ok = umount2(node.c_str(), MNT_DETACH) == 0 && ok;
  ok = unlink(node.c_str()) == 0 && ok;
  if (it->second.master >= 0) close(it->second.master);
  devices_.erase(it);
  if (!ok) fail("remove " + node);
  return ok;
}

std::string FakeDevTree::slave_path(int acm_number) const {
  auto it = devices_.find(acm_number);
  return it == devices_.end() ? std::string() : it->second.slave;
}

}  // namespace testsupport
