// The serial line: the only code that touches termios, poll and the
// discovery shell. Routines keep no descriptor; the caller owns it.
#pragma once

#include <cstddef>

#include "export.h"

namespace satlink::serial {

inline constexpr const char* kDevPrefix = "/dev/";
inline constexpr std::size_t kPathSize = 64;        // "/dev/" + name + NUL
inline constexpr long kPauseUs = 1000;              // before each read and each chunk written
inline constexpr unsigned kWriteChunk = 512;        // largest piece per write()
inline constexpr int kWriteFailuresTolerated = 4;   // the fifth failed write ends a block
inline constexpr int kDrainSilenceMs = 1000;        // silence that ends a drain
inline constexpr std::size_t kDiscoveryOutput = 1024;
inline constexpr std::size_t kPortListSize = 1024;
inline constexpr std::size_t kFoundNameSize = 32;   // area the link passes to find_serial

// True when the line has hung up (the device went away): poll reports
// POLLHUP or POLLERR, or the descriptor is no longer valid.
bool line_hung_up(int fd);

}  // namespace satlink::serial

extern "C" {
SATLINK_EXPORT int open_serial(const char* name);
SATLINK_EXPORT int read_serial_block(void* area, int fd, unsigned count, int* wait_s);
SATLINK_EXPORT int write_serial_block(const void* data, int fd, unsigned count);
SATLINK_EXPORT int recv_bus(int fd, unsigned char* byte);
SATLINK_EXPORT void purge_serial(int fd);
SATLINK_EXPORT int close_serial(int fd);
SATLINK_EXPORT int CloseSerial(int fd);
SATLINK_EXPORT int find_serial(char* name_area);
SATLINK_EXPORT char* list_serial(void);
}
