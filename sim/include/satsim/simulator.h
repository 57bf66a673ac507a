// SPDX-License-Identifier: LGPL-2.1-or-later
// A simulated SAT device on the master side of a pseudo-terminal.
//
// The library opens the slave side (port name "pts/N" in the fixed port
// mode). The simulator reads request frames, answers them from its device
// model, and lets a test script exactly what goes back on the line.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "satsim/device.h"

namespace satsim {

// ---- Frames ------------------------------------------------------------
// Reply data frame: 01 seq b2 b3 b4 b5..b8 len[4] payload sum.
Bytes reply_frame(std::string_view payload, uint8_t seq = 0);
// A 13-byte header of another type (0x06, 0x11, 0x15, 0x16 or anything),
// with bytes 9..12 holding `claimed_length` to show it is never read.
Bytes control_frame(uint8_t type, uint32_t claimed_length = 0);
// Request frame as the library builds it (for tests of the simulator).
Bytes request_frame(std::string_view request, uint8_t seq);
uint8_t checksum(const uint8_t* bytes, std::size_t n);  // sum mod 256

// ---- Scripting ---------------------------------------------------------
// What the simulator does for one request. A script is consumed by the next
// request that arrives; with no script queued the device model answers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"  // Kind::Bytes beside the type Bytes
struct Step {
  enum class Kind { Bytes, Pause, Answer, HangUp };
  Kind kind = Kind::Answer;
  Bytes bytes;  // Kind::Bytes: written as they are, in one write
  int ms = 0;   // Kind::Pause
  static Step raw(Bytes b);
  static Step text(std::string_view payload, uint8_t seq = 0);  // a data frame
  static Step pause(int ms);
  static Step answer();   // the device model's reply to this request
  static Step hang_up();  // close the pseudo-terminal: the line goes dead
};
#pragma GCC diagnostic pop
using Script = std::vector<Step>;

// Named faults, as the executable's options select them. Each one is a
// script built around the model's reply: `fault_script` below. The model
// processes the request under every fault but Busy, so a reply that never
// arrives can still be asked for with ConsultarNumeroSessao. Names, the two
// numbers each takes ("ms" and "interval", 0 picking the default) and what
// each does are in the catalogue below.
enum class Fault {
  None,
  Delay,
  Silence,
  OtherTypeFirst,
  BadChecksumFirst,
  OtherSessionFirst,
  ShortHeader,
  LongLength,
  Busy,
  HangUp,
  Chatter,  // the garbage never holds a 0x01 byte, so none of it starts a frame
  OtherSessionRepeated,
  SplitReply,  // cut inside the header, at its end and in the middle of the payload
  LateReply,
  NoiseThenReply,       // garbage without a 0x01 byte
  FalseStartThenReply,  // a 0x01 type byte whose header declares an absurd length, then garbage
  // Stops reading its input for "ms" once a request begins to arrive (its
  // command name seen), then reads on and answers: a large request finds the
  // line full meanwhile. Applied by the serve loop, not by a script; a
  // request that never arrives whole leaves the rule's count as it was.
  StallInput,
  RepeatPrevious,  // the reply it sent last (to any request) again, then the reply
};

// What a host gets under a fault: the reply (the model's, as it would have
// come at once), the command's busy reply, or none (a hang-up, or nothing
// usable before the command's timeout).
enum class Seen { Reply, Busy, NoReply };

// One way the fault matrix (tests/fault_matrix_test.cpp) tries a fault
// against every command. `ms` of kPastTimeout means the command's timeout
// and half a second more, so the fault outlasts it.
inline constexpr int kPastTimeout = -1;
struct FaultTrial {
  std::string_view name;  // the matrix's name of it; empty: no such trial
  int ms = 0;             // the fault's two numbers (0: its defaults)
  int interval_ms = 0;
  Seen seen = Seen::Reply;
  // The command spends its whole timeout: such trials cost the timeout of
  // every command they run against.
  bool waits_out = false;
  int bound_ms = 0;  // the longest the command may take (past its timeout when it waits out)
  // Another command goes under the same session number just before, so that
  // a reply the fault brings back from earlier carries the number.
  bool same_session_before = false;
};

// One row of the fault catalogue: the option name, the defaults of its two
// numbers (0 where the fault takes none), what it does, in the words --help
// and the status page show, how the fault matrix tries it (one or two
// trials), and what the manual page says besides (scdoc; may be empty).
struct FaultInfo {
  Fault fault;
  std::string_view name;
  int default_ms;
  int default_interval_ms;
  std::string_view description;
  FaultTrial trials[2];
  std::string_view manual = {};
};
std::span<const FaultInfo> fault_catalogue();
// The library's default reply timeout of a command, in seconds: a late
// reply comes a second after it. The simulator keeps its own copy of these,
// as it keeps every device fact; nullopt for a command it has none for, whose
// late reply then needs its "ms" (the trace says so, and the reply goes at
// once).
std::optional<int> library_timeout_s(std::string_view command);
// The catalogue as --help lists it, one fault per line.
std::string fault_help();
// The catalogue as the manual page lists it: "*name*", the description with
// its defaults indented below, a blank line between faults (scdoc).
std::string fault_manual();

// What goes on the line for `request` under `fault`, given the model's reply
// payload; `delay_ms` and `interval_ms` are the fault's two numbers above
// (0 picks the default). The 1500 ms of OtherTypeFirst and BadChecksumFirst
// are longer than the one-second drain with which the library drops a frame,
// so that the good reply that follows is not drained with it.
// `previous` is the reply payload the device sent last, for RepeatPrevious
// (empty: none yet, and then only the reply goes).
Script fault_script(Fault fault, const Request& request, std::string_view reply, int delay_ms = 0, int interval_ms = 0,
                    std::string_view previous = {});

// Where a fault applies: to every request, to the next `count` requests, or
// only to requests of one command (the next `count` of them when both are
// set). When the count runs out the fault is cleared.
struct FaultRule {
  Fault fault = Fault::None;
  int delay_ms = 0;     // the fault's "ms" (0: its default)
  int interval_ms = 0;  // the fault's "interval" (0: its default)
  int count = 0;        // > 0: only this many more requests
  std::string command;  // not empty: only requests of this command
};

// One request and what became of it, for a look at the last exchanges.
struct Exchange {
  std::time_t at = 0;
  int sequence = 0;
  std::string session;  // as the request carried it
  std::string command;
  std::string fault;  // fault name applied ("none", "script", ...)
  std::string reply;  // the model's reply text, cut to 300 bytes ("" when none)
};

// Option names of the faults (from the catalogue). parse_fault gives
// nullopt for any other name.
std::string_view fault_name(Fault fault);
std::optional<Fault> parse_fault(std::string_view name);

// Sets the PORT line of the [DEVICE] section of an INI settings file to
// `port`, leaving every other line as it is; adds the line (and the section)
// when missing, creates the file when it does not exist. The file is
// replaced in one rename. False with the reason in `error`.
bool write_ini_port(const std::string& path, const std::string& port, std::string& error);

// A lock beside `path` ("<path>.lock", holding the holder's process id)
// that one simulator at a time holds: taken before the simulator touches
// `path`, let go (and the lock file removed) when the object goes. A lock
// another process holds gives nullptr with a message naming that process.
class PathLock {
 public:
  static std::unique_ptr<PathLock> take(const std::string& path, std::string& error);
  ~PathLock();
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

 private:
  PathLock() = default;
  int fd_ = -1;
  std::string path_;
};

// ---- The simulator -----------------------------------------------------
// DeviceState and the model are in satsim/device.h.

class Simulator {
 public:
  Simulator();
  ~Simulator();  // stops the thread and closes the pseudo-terminal
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens a pseudo-terminal and starts serving on a thread. False on failure.
  bool start();
  void stop();

  std::string port_name() const;   // "pts/N", relative to /dev/
  std::string slave_path() const;  // "/dev/pts/N"

  // After a hang-up: a fresh pseudo-terminal (its number may differ), same
  // device state and request record.
  bool reopen();
  // True once the line was hung up (Fault::HangUp, hang_up_after, a script),
  // until reopen().
  bool hung_up() const;

  // Every request frame received, in order (the last `limit` of them when a
  // limit is set, for a simulator that serves for days).
  std::vector<Request> requests() const;
  void set_request_limit(std::size_t limit);
  // Waits until at least n requests were received; false on timeout.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit) const;
  void clear_requests();

  // Queue a script for the next request (scripts queue up in order).
  void script(Script s);
  // Apply a fault to every following request until set_fault(Fault::None).
  void set_fault(Fault f, int delay_ms = 0, int interval_ms = 0);
  // The same with a scope (next N requests, one command).
  void set_fault_rule(const FaultRule& rule);
  FaultRule fault_rule() const;
  // The last exchanges, oldest first (at most 50).
  std::vector<Exchange> recent_exchanges() const;
  // Hang up after the nth request from now (1 = the next one): that request
  // is recorded and processed by the model, and the line is closed instead
  // of answering it. 0 cancels.
  void hang_up_after(int n);

  // A frame that stops arriving for this long is dropped, as is everything
  // after a header that declares an impossible length (default 200 ms).
  void set_frame_timeout(std::chrono::milliseconds t);
  // Bytes dropped as not belonging to any well-formed frame.
  std::size_t discarded_bytes() const;
  // A line of text for every request and reply (the executable prints them).
  void set_trace(std::function<void(const std::string&)> trace);
  // With `whole`, the trace shows request and reply texts whole (a sale's
  // XML, a compressed reply in plain text) instead of cut after 160 bytes.
  void set_trace_whole(bool whole);
  // The trace shows activation codes as asterisks unless this is on.
  void set_trace_codes(bool reveal);
  // The kernel keeps the exclusive mode (TIOCEXCL) that the library sets on
  // the port for as long as the master side stays open, so a process without
  // root could open the port only once. With this on (before start), the
  // simulator keeps a descriptor of the slave side and clears that mode while
  // it waits; the library's close then no longer reaches the master as a
  // hang-up, which nothing here depends on.
  void set_share_exclusive(bool on);
  // With this on, the number of every pseudo-terminal the simulator leaves
  // (after a hang-up or an unplug) stays taken until the simulator goes: a
  // slave descriptor of it is kept open, so the kernel cannot give the
  // number to another program while an application may still name it. On by
  // default, so that tests running side by side never reach each other's
  // simulator through a recycled number; a test that counts descriptors
  // across many lines turns it off.
  void set_reserve_numbers(bool on);

  // The device model, for tests that look at or change the state.
  DeviceState& state();
  std::mutex& state_mutex();

  // ---- On the host -------------------------------------------------------
  // Keeps the unit's state in an SQLite file: a file of an earlier run is
  // loaded (it replaces the state set so far), a missing or empty one is
  // created from the current state. From then on every request that changes
  // the state is committed to the file before its reply goes out. A file
  // that is not a state file of this simulator is refused and left as it
  // is, and so is a file another simulator holds; false then, with the
  // reason in `error`. What a simulator killed in the middle of a request
  // left uncommitted is rolled back.
  bool use_state_file(const std::string& path, std::string& error);
  // Changes the state under its lock and commits it to the state file.
  void update_state(const std::function<void(DeviceState&)>& change);

  // A symbolic link at `path` to the pseudo-terminal, made now when the
  // line is open and again for every new one; removed on unplug, stop and
  // destruction. A file that exists at `path` and is not a symbolic link is
  // not replaced, and a path another simulator holds is refused naming it
  // (false, with the reason).
  bool set_link(const std::string& path, std::string& error);
  std::string link_path() const;
  // Called with the port name ("pts/N") every time a new pseudo-terminal
  // has been opened (start, reopen, replug), on the thread that opened it.
  void on_line(std::function<void(const std::string&)> callback);
  // Unplug: the pseudo-terminal is closed (the host sees a hang-up) and its
  // link removed; nothing is served until replug opens a new one behind
  // the same link. Both give false when nothing changed.
  bool unplug();
  bool replug();
  bool plugged() const;

  // Every sale and cancellation issued from now on is written to
  // `dir`/<access key as the reply carries it>.xml, the document as issued,
  // once the state that issued it is committed.
  bool set_documents_dir(const std::string& dir, std::string& error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace satsim
