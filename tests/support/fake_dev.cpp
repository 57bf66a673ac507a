// SPDX-License-Identifier: LGPL-2.1-or-later
#include "support/fake_dev.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {
namespace {

// Puts a tmpfs tree over /dev in a mount namespace of the process's own and fills it with
// pseudo-terminals posing as serial ports. enter() builds the tree in a directory under /tmp and
// binds it over /dev as its last step, so a failure before that leaves /dev as it was. Ports can
// be added only afterwards: add_device() opens a pty and passes its slave to add_port(), which
// binds the node, calls add_link() and records the port in devices_. remove_device() undoes one
// port, leave() the whole tree. Failures are described in error_.
constexpr const char* kByIdParent = "/dev/serial";
constexpr const char* kById = "/dev/serial/by-id";

std::string acm_node(int n) { return "/dev/ttyACM" + std::to_string(n); }

// A bind mount of a node needs an existing file to sit on, and this makes it. O_EXCL turns a name
// already there into a failure rather than covering it.
bool make_empty_file(const std::string& path) {
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A name that exists counts as made, so ensure_by_id() can run before every link.
bool make_dir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

}  // namespace

FakeDevTree::~FakeDevTree() { leave(); }

// Being root is not enough: a container or a plain chroot may refuse a mount
// namespace, or the making of / private in it (/ of a chroot is no mount
// point). A child process tries the steps enter() takes, so the test's own
// namespace stays as it is; the answer is the same for the whole process.
std::string FakeDevTree::skip_reason() {
  // The lambda runs on the first call only; later calls return the stored text without forking.
  static const std::string reason = [] {
    if (geteuid() != 0) return std::string("needs root: builds a private /dev in a mount namespace of its own");
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
      return "cannot try a mount namespace: pipe: " + std::string(std::strerror(errno));
    // The child reports the step that failed and its errno; it allocates
    // nothing, as a child of a process with threads must not.
    struct Failure {
      // An index into kSteps, or -1 when no step failed. The numbers set in the child must keep to
      // that array's order: {1, EPERM} reads as "make / private".
      int step = -1;
      int error = 0;
    };
    static constexpr const char* kSteps[] = {"unshare(CLONE_NEWNS)", "make / private", "mkdtemp", "mount tmpfs"};
    const pid_t child = fork();
    if (child == 0) {
      Failure f;
      char stage[] = "/tmp/satlink-dev-probe-XXXXXX";
      bool made = false;
      if (unshare(CLONE_NEWNS) != 0) f = {0, errno};
      else if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) f = {1, errno};
      else if (!(made = mkdtemp(stage) != nullptr)) f = {2, errno};
      else if (mount("tmpfs", stage, "tmpfs", MS_NOSUID, "mode=755") != 0) f = {3, errno};
      else umount2(stage, MNT_DETACH);
      // The mount ends with the child's namespace, but the directory itself lies in the /tmp both
      // processes see and has to be removed.
      if (made) rmdir(stage);
      if (f.step >= 0) (void)!write(report[1], &f, sizeof f);
      // _exit runs none of the exit handlers and flushes none of the stdio buffers copied from the
      // test process.
      _exit(0);
    }
    if (child < 0) {
      const int error = errno;
      close(report[0]);
      close(report[1]);
      return "cannot try a mount namespace: fork: " + std::string(std::strerror(error));
    }
    // While the parent held a write end itself, a child that reports nothing would leave the read
    // below waiting forever.
    close(report[1]);
    Failure f;
    ssize_t n;
    while ((n = read(report[0], &f, sizeof f)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    // A child that got through every step writes nothing, so the read gives 0 and the reason is
    // empty.
    if (n != static_cast<ssize_t>(sizeof f)) return std::string();
    return "a private mount namespace is refused here (" + std::string(kSteps[f.step]) + ": " + std::strerror(f.error) +
           "): the test builds a private /dev in one";
  }();
  return reason;
}

std::string FakeDevTree::link_name(const std::string& serial, const std::string& maker, const std::string& model) {
  return "usb-" + maker + "_" + model + "_" + serial + "-if00";
}

bool FakeDevTree::fail(const std::string& what) {
  error_ = what + ": " + std::strerror(errno);
  return false;
}

bool FakeDevTree::enter(bool with_by_id) {
  // A second call changes nothing, whatever with_by_id says.
  if (entered_) return true;
  if (const std::string why = skip_reason(); !why.empty()) {
    error_ = why;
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
  // Detaching takes the nodes bound inside the tmpfs along; the directory can be removed only once
  // nothing is mounted on it.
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
    struct stat st {};
    if (stat(real.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    const std::string copy = stage + "/" + node;
    if (!make_empty_file(copy) || mount(real.c_str(), copy.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      // Recorded first, since the calls in undo_stage() may change errno.
      fail("bind " + real);
      undo_stage();
      return false;
    }
  }
  for (const char* dir : {"pts", "shm"}) {
    const std::string real = std::string("/dev/") + dir;
    struct stat st {};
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

  // MS_REC carries the binds made inside the tree along; without it null, pts and the others would
  // show as the empty files and directories under them.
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

// Closes only the masters the tree opened; ports from add_port() hold -1 and stay with their
// owner. MNT_DETACH works even while something under /dev is still open. The process stays in its
// private namespace.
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
  // Opened relative to real_dev_, since the path /dev now leads to the tree.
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
  // add_port() has just stored the entry with master -1; from here on the tree owns the
  // descriptor. The failures above close it themselves, as no entry holds it yet.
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
  // The target is resolved from /dev/serial/by-id, so two steps up is /dev: 12 leads to
  // /dev/ttyACM12. If the link fails, the bind is taken off before the unlink, which would fail
  // with EBUSY on a mount point.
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
  // The call stands before "&& ok" so that each step is tried even after an earlier one has
  // failed.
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
