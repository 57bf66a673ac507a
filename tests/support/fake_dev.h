// SPDX-License-Identifier: LGPL-2.1-or-later
// A private /dev for tests of device discovery and port selection.
//
// enter() moves the test process into a mount namespace of its own and lays
// a fresh tmpfs over /dev there: the usual nodes (null, zero, full, random,
// urandom, tty) bound from the real /dev, the real /dev/pts, ptmx as a link
// to pts/ptmx, and, unless asked otherwise, an empty /dev/serial/by-id.
// Devices are then pseudo-terminals: add_device(12, name) makes /dev/ttyACM12
// a bind of a fresh pty slave and puts the link by-id/<name> ->
// ../../ttyACM12 next to it, as the system does for a USB serial device.
//
// Needs root and a mount namespace that this machine grants (skip_reason()
// tries one). Every mount is private to the process; the destructor (or
// leave()) detaches the tree so the real /dev shows again. Call enter()
// before starting threads that open paths: only the calling thread's view
// of the file system changes. Pseudo-terminals opened before enter() (the
// simulator's, for example) keep working and can be attached with
// add_port().
#pragma once

#include <map>
#include <string>

// Skips the test, with the reason, where the tree cannot be built.
#define NEED_FAKE_DEV()                                                                          \
  do {                                                                                           \
    if (auto why = ::testsupport::FakeDevTree::skip_reason(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

namespace testsupport {

class FakeDevTree {
 public:
  FakeDevTree() = default;
  ~FakeDevTree();
  FakeDevTree(const FakeDevTree&) = delete;
  FakeDevTree& operator=(const FakeDevTree&) = delete;

  // Empty when the tree can be built here, else why not (for GTEST_SKIP).
  static std::string skip_reason();

  // A link name as the system builds it for a USB serial interface:
  // "usb-<maker>_<model>_<serial>-if00".
  static std::string link_name(const std::string& serial, const std::string& maker = "Tervo",
                               const std::string& model = "orvak-lume");

  // Builds the tree over /dev. with_by_id = false leaves /dev/serial/by-id
  // out (as on a system that never saw a USB serial device). False on
  // failure, with error() saying what failed.
  bool enter(bool with_by_id = true);
  // Detaches the tree; the real /dev shows again. Done by the destructor.
  void leave();
  const std::string& error() const { return error_; }

  // A new pseudo-terminal as /dev/ttyACM<acm_number> with the link
  // /dev/serial/by-id/<by_id_name> -> ../../ttyACM<acm_number> (the
  // directories are created when missing). Returns the pty's master, owned
  // by the tree (closed by remove_device or the destructor); -1 on failure.
  int add_device(int acm_number, const std::string& by_id_name);
  // As add_device for a terminal that already exists (e.g. "/dev/pts/3"):
  // binds it as /dev/ttyACM<acm_number> and adds the link.
  bool add_port(int acm_number, const std::string& by_id_name, const std::string& slave_path);
  // A bare link in /dev/serial/by-id, pointing wherever it is told to.
  bool add_link(const std::string& by_id_name, const std::string& target);
  // Unplugs a device: its link, its node and its pty master go away.
  bool remove_device(int acm_number);

  // "/dev/pts/N" of the pty behind ttyACM<acm_number>; empty when unknown.
  std::string slave_path(int acm_number) const;

 private:
  bool fail(const std::string& what);
  bool ensure_by_id();

  struct Device {
    int master = -1;  // -1 for ports attached with add_port
    std::string slave;
    std::string link;
  };
  std::map<int, Device> devices_;
  bool entered_ = false;
  int real_dev_ = -1;  // the real /dev, for opening the real ptmx
  std::string error_;
};

}  // namespace testsupport
