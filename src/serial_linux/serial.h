// SPDX-License-Identifier: LGPL-2.1-or-later
// The serial line: the only code that touches termios, poll and the list of
// attached devices. Routines keep no descriptor; the caller owns it. None of
// them takes a lock, writes a log line or sets an error text: the device link
// logs and reports.
//
// Every wait is a poll() on the one descriptor (so descriptors of 1024 and
// more work), measured on the monotonic clock; a wait, pause or transfer
// interrupted by a signal resumes with the time that remains.
#pragma once

#include <cstddef>

#include "satlink.h"  // SATLINK_API
#include "utils/timing.h"

namespace satlink::serial {

inline constexpr const char* kDevPrefix = "/dev/";
inline constexpr std::size_t kPathSize = 64;                  // "/dev/" + name + NUL
inline constexpr std::size_t kMaxNameLength = kPathSize - 6;  // 58 characters
inline constexpr long kPauseUs = 1000;                        // before each read and each chunk written
inline constexpr unsigned kWriteChunk = 512;                  // largest piece per write()
inline constexpr int kWriteFailuresTolerated = 4;             // the fifth failed write ends a block
inline constexpr int kDrainSilenceMs = 1000;                  // silence that ends a drain
inline constexpr std::size_t kDiscoveryOutput = 1024;
inline constexpr std::size_t kPortListSize = 1024;
inline constexpr std::size_t kFoundNameSize = 32;  // area the link passes to find_serial

// Where the system keeps one link per USB serial interface, and the words
// the device's link name carries.
inline constexpr const char* kByIdDir = "/dev/serial/by-id";
inline constexpr const char* kModelWord = "orvak-lume";  // matched as written
inline constexpr const char* kMakerWord = "tervo";       // matched in any letter case
inline constexpr const char* kPortWord = "ttyACM";

// True when the line has hung up (the device went away): poll reports
// POLLHUP or POLLERR, or the descriptor is no longer valid. False for a
// negative descriptor, which names no line.
bool line_hung_up(int fd);

// The device link's reads, bounded by the deadline of the command they serve
// instead of a fresh wait per call.
enum class Block { Complete, Expired, Failed };
// Reads until `count` bytes are in `area`, however they are spread in time:
// each read follows the 1 ms pause, and waits for input first unless input
// is arriving (`arriving`: the rest of a frame whose start was read, or a
// read that just brought bytes); a read that finds nothing waits then.
// Ends short only when the deadline passes (Expired) or the line fails or
// hangs up (Failed). Returns the bytes received; `how` says why it ended.
unsigned read_until(void* area, int fd, unsigned count, const timing::Deadline& deadline, Block* how,
                    bool arriving = false);
// Waits for input until the deadline, then (after the 1 ms pause) reads
// what has arrived, at most `room` bytes. Returns the bytes read, at least
// one (Complete); 0 when the deadline passed first (Expired) or the line
// failed or hung up (Failed).
unsigned read_available(void* area, int fd, unsigned room, const timing::Deadline& deadline, Block* how);
// Discards input until the line has been silent for 1 second (Complete) or
// the deadline passes (Expired), whichever comes first; Failed on a dead line.
Block drain_until(int fd, const timing::Deadline& deadline);
// Before a request: discards, in one call, the input already waiting (without
// waiting for more) and any output not yet sent. Returns how many input bytes
// were waiting when `count_input` asks (that costs a call of its own), else 0.
unsigned clear_line(int fd, bool count_input);
// write_serial_block's paced write without its output flush, for a caller
// that has just cleared the line.
int write_paced(const void* data, int fd, unsigned count);
// The paced write of the device link, bounded by the command's deadline: the
// descriptor is made non-blocking meanwhile, and a line that takes no bytes
// is waited on (poll) only until the deadline. Returns the bytes the line
// took. *how: Complete when it took them all; Expired at the deadline (the
// output not yet sent is then discarded); Failed at the fifth failed write
// (*error holds its errno).
unsigned write_until(const void* data, int fd, unsigned count, const timing::Deadline& deadline, Block* how,
                     int* error);

// One owner per port: while the library holds the port open, it holds an
// advisory lock (flock, exclusive) on it, which binds root as well, unlike
// the terminal's exclusive mode. False (errno EWOULDBLOCK) when another
// open file holds it.
bool lock_port(int fd);
void unlock_port(int fd);
// The process that holds the lock on the file at `path` (as the system's
// lock table shows it), or 0 when it cannot be found.
int lock_holder(const char* path);

}  // namespace satlink::serial

extern "C" {

// Opens "/dev/" + name (name relative to /dev/, e.g. "ttyACM0" or "pts/3"),
// or the name itself when it is a whole path (begins with '/'), and
// configures the line: raw, 115200 bit/s both ways, 8N1, RTS/CTS on,
// no XON/XOFF, VMIN 0 and VTIME 0 (reads never wait), exclusive mode,
// blocking descriptor. The descriptor is close-on-exec and never 0, 1 or 2.
// Returns the descriptor, or -1 with nothing left open (errno from the open):
// for a null name, a name of more than 58 characters, a name with a ".."
// component, or a failed open. What it opens must be a character device that
// is a terminal: anything else (a regular file, a FIFO, /dev/null) is closed
// untouched, errno ENOTTY. The port is locked (flock, exclusive, without
// waiting): when another open file holds that lock the port is closed again,
// errno EWOULDBLOCK. A failure to configure an opened descriptor does not
// fail the open.
SATLINK_API int open_serial(const char* name);

// Waits up to *wait_s whole seconds for the first byte, then reads until
// `count` bytes are in `area` or a 1 ms pause brings nothing new. Returns the
// bytes received (0 to count). *wait_s is only read, never decremented; when
// the wait expires it is set to 0, the input queue is emptied and 0 is
// returned. A failed wait (negative *wait_s, bad descriptor, hung-up line)
// empties the input queue and returns 0 with *wait_s unchanged. Bytes beyond
// `count` stay queued for the next call.
SATLINK_API int read_serial_block(void* area, int fd, unsigned count, int* wait_s);

// Discards untransmitted output, then writes `count` bytes in chunks of at
// most 512, each after a 1 ms pause. Returns count, or -1 at the fifth failed
// write of the block (failures are never reset within a block; the bytes
// already written are not taken back). A count of 0 returns 0.
SATLINK_API int write_serial_block(const void* data, int fd, unsigned count);

// Waits up to 1 second for one byte. 1 when a byte was read into *byte; 0
// when none came, the wait failed or the line delivered nothing (hung up).
SATLINK_API int recv_bus(int fd, unsigned char* byte);

// Reads and discards input until the line has been silent for 1 second.
// Does nothing for a descriptor of 0 or less; ends at once on a dead line.
SATLINK_API void purge_serial(int fd);

// 0 for a negative descriptor (no system call), else the result of close().
SATLINK_API int close_serial(int fd);
SATLINK_API int CloseSerial(int fd);

// Finds the device's port: of the links in /dev/serial/by-id whose names
// carry the model word, the one whose name sorts last; its target's
// "ttyACM" and digits are stored with a NUL in name_area (at least
// kFoundNameSize bytes). 0 when stored, -1 otherwise (no directory, no such
// link, a target without "ttyACM", a name that would not fit the area).
SATLINK_API int find_serial(char* name_area);

// The device's ports (links carrying the model word and, in any letter case,
// the maker word), in the order of their link names, separated by ";"; empty
// text when there are none. The text is the module's own 1024-byte area,
// rebuilt by every call (so an address returned earlier shows the newest
// list); not safe against concurrent calls.
SATLINK_API char* list_serial(void);
}
