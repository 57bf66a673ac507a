// SPDX-License-Identifier: LGPL-2.1-or-later
// Finding a command's reply among the bytes read from the line: a scanner
// over a caller's buffer, with no I/O and no state beyond its own object.
// The link reads bytes into it and asks it for the next reply that answers
// the command; everything about the frame layout and which replies answer
// is here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace satlink {

// Which replies answer a command. A reply carries the session number at its
// head; only a reply that belongs to this exchange may answer it.
struct ReplyRule {
  enum Kind {
    Own,           // under the request's own number
    OwnOrQueried,  // or the stored reply of the session asked about (`queried`)
    OwnOrFiscal    // or the stored reply of the last sale or cancellation (06xxx, 07xxx)
  } kind = Own;
  int64_t own = 0;  // the number at the head of the request
  bool has_own = false;
  int64_t queried = 0;
  // The two digits every reply code of the command begins with; nullptr
  // when any code answers (a command the catalogue does not know).
  const char* prefix = nullptr;
};

enum class ReplyVerdict {
  Reply,         // answers the command
  Skip,          // another session's reply
  OtherCommand,  // the session's number, another command's code
  NoNumber       // no session number at its head
};

// The number at the start of a reply, read as "%d|" would read it but never
// beyond `n` bytes. False when there is none.
bool leading_number(const uint8_t* p, std::size_t n, int64_t* out);
// Whether the reply's code, its second field, is five digits that begin
// with the two of `prefix`.
bool code_has_prefix(const uint8_t* p, std::size_t n, const char* prefix);
// What a reply's payload of `n` bytes is to the command.
ReplyVerdict judge_reply(const ReplyRule& rule, const uint8_t* payload, std::size_t n);

// The scan of one exchange's bytes. The buffer is the caller's: `raw` holds
// `capacity` bytes, `sums` capacity + 1 (the running sum of the bytes, so
// the checksum of a frame that begins anywhere among them is known without
// adding its bytes up again). Both are written only as far as bytes reach.
//
// The line may carry bytes that belong to no good frame (noise, a frame of
// another type, a frame with a bad checksum, a header whose length is past
// the largest payload): they are passed over to the next byte where a frame
// can begin, so a good reply behind them (or inside them, behind a false
// start) is never lost with them. Frames that begin inside a frame still
// arriving are kept in view, up to kInnerStarts of them: the first frame may
// be a false start whose length points past the reply, and the reply then
// answers once it is whole.
class ReplyScanner {
 public:
  static constexpr std::size_t kInnerStarts = 64;
  // Bytes already passed over are dropped, and the rest moved to the front,
  // only when the room for reading falls below this.
  static constexpr std::size_t kCompactBelow = 64 * 1024;

  // Constant-initialised, so that a scanner of static storage needs no
  // constructor run at load; it holds no bytes.
  constexpr ReplyScanner(uint8_t* raw, uint8_t* sums, std::size_t capacity)
      : raw_(raw), sums_(sums), capacity_(capacity) {}
  ReplyScanner(const ReplyScanner&) = delete;
  ReplyScanner& operator=(const ReplyScanner&) = delete;

  // As an exchange begins: no byte held, nothing counted.
  void reset();

  // Room for the next read, behind the bytes held: what lies before the
  // scan's start is done with, and is dropped when the room runs short (a
  // frame begun there always fits a buffer of the largest frame whole).
  std::size_t make_room();
  uint8_t* tail() { return raw_ + filled_; }
  // `n` bytes were read into tail().
  void added(std::size_t n);

  enum class Step {
    Reply,     // a reply that answers the command: *at, *length
    NeedMore,  // nothing answers yet
    Protocol   // where a frame was due, a frame without a session number
  };
  // Looks at the bytes held: passes over what is no good frame and the
  // replies that do not answer, counting them.
  Step next(const ReplyRule& rule, std::size_t* at, uint32_t* length);

  // With nothing answering: a frame begun at the scan's start and still
  // arriving; nothing held that is not passed over.
  bool frame_arriving() const;
  bool drained() const { return start_ >= filled_; }

  const uint8_t* bytes() const { return raw_; }
  std::size_t filled() const { return filled_; }
  std::size_t skipped() const { return skipped_; }  // bytes passed over: no part of a good frame
  unsigned other_sessions() const { return other_sessions_; }
  unsigned other_commands() const { return other_commands_; }

 private:
  enum class At { NoFrame, Partial, Good };
  uint32_t declared_length(std::size_t at) const;
  bool sum_ok(std::size_t at, uint32_t m) const;
  bool whole(std::size_t at, uint32_t m) const;
  At frame_at(std::size_t at, uint32_t* m) const;
  void skip_to(std::size_t at);
  bool settle(uint32_t* m);
  bool inner_reply(const ReplyRule& rule, std::size_t* at, uint32_t* m);

  uint8_t* raw_;
  uint8_t* sums_;  // sums_[i]: the low byte of the sum of raw_[0, i)
  std::size_t capacity_;
  std::size_t filled_ = 0;   // bytes held
  std::size_t start_ = 0;    // the first byte not yet passed over or taken
  std::size_t skipped_ = 0;  // bytes passed over
  bool clean_ = true;        // nothing passed over since the exchange began or the last frame
  unsigned other_sessions_ = 0;
  unsigned other_commands_ = 0;
  std::size_t inner_[kInnerStarts] = {};
  std::size_t inner_count_ = 0;
  std::size_t inner_from_ = 0;       // where the search for inner frames goes on
  std::size_t inner_of_ = SIZE_MAX;  // the start they lie behind
};

}  // namespace satlink
