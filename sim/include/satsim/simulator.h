// A simulated SAT device on the master side of a pseudo-terminal.
//
// The library opens the slave side (port name "pts/N" in the fixed port
// mode). The simulator reads request frames, answers them from its device
// model, and lets a test script exactly what goes back on the line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// One request frame as the simulator received it.
struct Request {
  Bytes raw;            // every byte of the frame, header and checksum included
  uint8_t type = 0;
  uint8_t sequence = 0;
  Bytes payload;        // the request bytes
  bool checksum_ok = false;
  // Text fields of the request split at "|"; for EnviarDadosVenda the
  // compressed sale is inflated into `sale_xml` instead.
  std::vector<std::string> fields;
  std::string sale_xml;
  bool sale_inflated = false;  // false also when the zlib stream was broken
  int session() const;  // first field as a number (0 when none)
  std::string command() const;  // second field
};

// ---- Scripting ---------------------------------------------------------
// What the simulator does for one request. A script is consumed by the next
// request that arrives; with no script queued the device model answers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"  // Kind::Bytes beside the type Bytes
struct Step {
  enum class Kind { Bytes, Pause, Answer, HangUp };
  Kind kind = Kind::Answer;
  Bytes bytes;     // Kind::Bytes: written as they are, in one write
  int ms = 0;      // Kind::Pause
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
// arrives can still be asked for with ConsultarNumeroSessao.
enum class Fault {
  None,
  Delay,            // pause, then the reply
  Silence,          // no reply at all
  OtherTypeFirst,   // an ACK-type frame, then the reply
  BadChecksumFirst, // the reply with a wrong checksum, then the right one
  OtherSessionFirst,// a reply for another session, then the right one
  ShortHeader,      // 7 bytes of a header, then silence
  LongLength,       // a header declaring more payload than follows
  Busy,             // the device answers its "busy" code (xx098)
  HangUp,           // the line is closed after the request
};

// What goes on the line for `request` under `fault`, given the model's reply
// payload. `delay_ms` is the pause of Delay (default 1000 ms) and the gap
// after the dropped frame of OtherTypeFirst and BadChecksumFirst (default
// 1500 ms, longer than the one-second drain with which the library drops a
// frame, so that the good reply that follows is not drained with it);
// 0 picks the default.
Script fault_script(Fault fault, const Request& request, std::string_view reply, int delay_ms = 0);

// Option names of the faults: "none", "delay", "silence", "other-type",
// "bad-checksum", "other-session", "short-header", "long-length", "busy",
// "hang-up". parse_fault gives nullopt for any other name.
std::string_view fault_name(Fault fault);
std::optional<Fault> parse_fault(std::string_view name);

// Splits a request payload into its Request fields (and inflates a sale).
Request parse_request(const Bytes& frame);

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
  void set_fault(Fault f, int delay_ms = 0);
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
  // The kernel keeps the exclusive mode (TIOCEXCL) that the library sets on
  // the port for as long as the master side stays open, so a process without
  // root could open the port only once. With this on (before start), the
  // simulator keeps a descriptor of the slave side and clears that mode while
  // it waits; the library's close then no longer reaches the master as a
  // hang-up, which nothing here depends on.
  void set_share_exclusive(bool on);

  // The device model, for tests that look at or change the state.
  DeviceState& state();
  std::mutex& state_mutex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace satsim
