// SPDX-License-Identifier: LGPL-2.1-or-later
// What the fuzz targets share: the device's end of the line, reply frames
// built independently of the library's encoder, and a plain reference
// decoder for the lenient base64 the replies carry.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace fuzzsupport {

// Stops the run with a message libFuzzer shows next to the crashing input.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}
#define FUZZ_CHECK(cond)                       \
  do {                                         \
    if (!(cond)) ::fuzzsupport::broken(#cond); \
  } while (0)

// The device's end of the line: a socket pair whose far end waits for the
// library's request frame, answers with the given bytes and then closes its
// sending side. The library's own serial routines (poll, timed block reads,
// drain) run unchanged on the near end; the closed far side makes every
// later wait end at once, so no run sits out a timeout or a drain. The
// answer is written only after the request has arrived, so it is never
// input left over from before the request.
class LinePeer {
 public:
  explicit LinePeer(std::string answer) : answer_(std::move(answer)) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) broken("socketpair");
    near_ = sv[0];
    far_ = sv[1];
    thread_ = std::thread([this] { serve(); });
  }
  ~LinePeer() {
    if (near_ >= 0) close(near_);
    thread_.join();
    close(far_);
  }
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  // The descriptor the library reads and writes as its serial port.
  int library_fd() const { return near_; }
  // The library closed the descriptor itself (its port record says -1).
  void closed_by_library() { near_ = -1; }
  // The request frame as the library wrote it.
  const std::string& request() const { return request_; }

 private:
  // Reads until a whole request frame (8-byte header, length, checksum) is
  // in, the library closes its end, or two seconds pass.
  void read_request() {
    char chunk[4096];
    for (;;) {
      if (request_.size() >= 8) {
        const auto* h = reinterpret_cast<const unsigned char*>(request_.data());
        const std::size_t n = h[4] | h[5] << 8 | h[6] << 16 | static_cast<std::size_t>(h[7]) << 24;
        if (request_.size() >= n + 9) return;
      }
      pollfd p{far_, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) return;
      const ssize_t r = read(far_, chunk, sizeof chunk);
      if (r <= 0) return;
      request_.append(chunk, static_cast<std::size_t>(r));
    }
  }
  void serve() {
    read_request();
    std::size_t done = 0;
    while (done < answer_.size()) {
      const ssize_t w = send(far_, answer_.data() + done, answer_.size() - done, MSG_NOSIGNAL);
      if (w <= 0) break;  // the library stopped reading and closed its end
      done += static_cast<std::size_t>(w);
    }
    shutdown(far_, SHUT_WR);
  }

  std::string answer_;
  std::string request_;
  int near_ = -1;
  int far_ = -1;
  std::thread thread_;
};

// Reply data frame: 01 seq b2 b3 b4 b5..b8 len[4] payload sum, the sum
// taken over every byte after the type byte.
inline std::string reply_frame(std::string_view payload, bool good_checksum = true) {
  std::string f(13, '\0');
  f[0] = 0x01;
  const auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) f[9 + i] = static_cast<char>(n >> (8 * i));
  f.append(payload);
  unsigned sum = 0;
  for (std::size_t i = 1; i < f.size(); ++i) sum += static_cast<unsigned char>(f[i]);
  f.push_back(static_cast<char>(good_checksum ? sum : sum + 1));
  return f;
}

// The lenient base64 decoding as the replies rely on it, written plainly
// from the rules: groups of four; the group ends the data where its second,
// third or fourth character is outside the alphabet; line breaks are
// skipped between whole groups; the count ends decoding only when it
// reaches exactly 0 after a group.
inline std::string reference_base64(std::string_view text, std::size_t count) {
  static const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto in = [&](unsigned char c) { return c != 0 && alphabet.find(static_cast<char>(c)) != std::string_view::npos; };
  auto val = [&](unsigned char c) { return in(c) ? static_cast<unsigned>(alphabet.find(static_cast<char>(c))) : 0u; };
  std::string out;
  if (text.empty()) return out;
  std::size_t pos = 0;
  for (;;) {
    unsigned char c[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < 4 && pos + i < text.size(); ++i) c[i] = static_cast<unsigned char>(text[pos + i]);
    const unsigned b1 = (val(c[0]) << 2 | val(c[1]) >> 4) & 0xff;
    const unsigned b2 = (val(c[1]) << 4 | val(c[2]) >> 2) & 0xff;
    const unsigned b3 = (val(c[2]) << 6 | val(c[3])) & 0xff;
    if (!in(c[1]) || !in(c[2])) {
      out.push_back(static_cast<char>(b1));
      return out;
    }
    if (!in(c[3])) {
      out.push_back(static_cast<char>(b1));
      out.push_back(static_cast<char>(b2));
      return out;
    }
    out.push_back(static_cast<char>(b1));
    out.push_back(static_cast<char>(b2));
    out.push_back(static_cast<char>(b3));
    pos += 4;
    while (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n')) ++pos;
    count -= 4;
    if (pos >= text.size() || count == 0) return out;
  }
}

}  // namespace fuzzsupport
