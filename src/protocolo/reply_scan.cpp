// SPDX-License-Identifier: LGPL-2.1-or-later
#include "protocolo/reply_scan.h"

#include <cctype>
#include <cstring>

#include "protocolo/frame.h"

namespace satlink {

bool leading_number(const uint8_t* p, std::size_t n, int64_t* out) {
  std::size_t i = 0;
  while (i < n && std::isspace(p[i])) ++i;
  bool negative = false;
  if (i < n && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
  if (i >= n || !std::isdigit(p[i])) return false;
  int64_t v = 0;
  for (; i < n && std::isdigit(p[i]); ++i) {
    if (v < (int64_t{1} << 40)) v = v * 10 + (p[i] - '0');  // beyond int range it matches no session
  }
  *out = negative ? -v : v;
  return true;
}

bool code_has_prefix(const uint8_t* p, std::size_t n, const char* prefix) {
  const auto* bar = static_cast<const uint8_t*>(std::memchr(p, '|', n));
  if (bar == nullptr) return false;
  const std::size_t at = static_cast<std::size_t>(bar - p) + 1;
  if (n - at < 5 || p[at] != static_cast<uint8_t>(prefix[0]) || p[at + 1] != static_cast<uint8_t>(prefix[1])) {
    return false;
  }
  for (std::size_t i = at + 2; i < at + 5; ++i)
    if (!std::isdigit(p[i])) return false;
  return n - at == 5 || p[at + 5] == '|';
}

namespace {

// A sale's or a cancellation's reply: its code is 06xxx or 07xxx.
bool fiscal_reply(const uint8_t* p, std::size_t n) {
  return code_has_prefix(p, n, "06") || code_has_prefix(p, n, "07");
}

}  // namespace

// A reply answers the command when it carries the session's number and a
// code of the command's own: a device may still send an earlier command's
// reply under the same number (its reply to a command given up on), which
// is no answer to this one.
ReplyVerdict judge_reply(const ReplyRule& rule, const uint8_t* payload, std::size_t n) {
  int64_t number = 0;
  if (!leading_number(payload, n, &number)) return ReplyVerdict::NoNumber;
  // The stored reply of the session asked about may carry any code.
  if (rule.kind == ReplyRule::OwnOrQueried && number == rule.queried) return ReplyVerdict::Reply;
  if (rule.kind == ReplyRule::OwnOrFiscal && fiscal_reply(payload, n)) return ReplyVerdict::Reply;
  if (rule.has_own && number == rule.own) {
    if (rule.prefix == nullptr || code_has_prefix(payload, n, rule.prefix)) return ReplyVerdict::Reply;
    return ReplyVerdict::OtherCommand;
  }
  return ReplyVerdict::Skip;
}

void ReplyScanner::reset() {
  filled_ = start_ = skipped_ = 0;
  clean_ = true;
  other_sessions_ = other_commands_ = 0;
  inner_count_ = 0;
  inner_from_ = 0;
  inner_of_ = SIZE_MAX;
  sums_[0] = 0;
}

uint32_t ReplyScanner::declared_length(std::size_t at) const {
  const uint8_t* p = raw_ + at + 9;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The checksum is the sum of every byte after the type byte and before it.
bool ReplyScanner::sum_ok(std::size_t at, uint32_t m) const {
  const std::size_t end = at + kReplyHeader + m;
  return static_cast<uint8_t>(sums_[end] - sums_[at + 1]) == raw_[end];
}

bool ReplyScanner::whole(std::size_t at, uint32_t m) const { return filled_ - at >= kReplyHeader + m + 1; }

ReplyScanner::At ReplyScanner::frame_at(std::size_t at, uint32_t* m) const {
  if (raw_[at] != kTypeData) return At::NoFrame;
  if (filled_ - at < kReplyHeader) return At::Partial;
  *m = declared_length(at);
  if (*m > kMaxPayload) return At::NoFrame;  // past the reply area: a false start
  if (!whole(at, *m)) return At::Partial;
  return sum_ok(at, *m) ? At::Good : At::NoFrame;
}

void ReplyScanner::skip_to(std::size_t at) {
  if (at == start_) return;
  skipped_ += at - start_;
  start_ = at;
  clean_ = false;
}

// Passes over what is no good frame from the start on, one byte past each
// place that only looked like one. True with a good frame at the start (its
// payload length in *m); false when the bytes run out, or a frame that began
// at the start is still arriving.
bool ReplyScanner::settle(uint32_t* m) {
  while (start_ < filled_) {
    switch (frame_at(start_, m)) {
      case At::Good:
        return true;
      case At::Partial:
        return false;
      case At::NoFrame: {
        const std::size_t from = start_ + 1;
        const void* next = std::memchr(raw_ + from, kTypeData, filled_ - from);
        skip_to(next != nullptr ? static_cast<std::size_t>(static_cast<const uint8_t*>(next) - raw_) : filled_);
        break;
      }
    }
  }
  return false;
}

// With a frame still arriving at the start: a good, whole frame that begins
// inside it and answers the command. Each inner start is looked at once,
// when it is whole.
bool ReplyScanner::inner_reply(const ReplyRule& rule, std::size_t* at, uint32_t* m) {
  // A header still arriving at the start leaves no room for a whole frame behind it.
  if (filled_ - start_ < kReplyHeader) return false;
  if (inner_of_ != start_) {
    inner_of_ = start_;
    inner_count_ = 0;
    inner_from_ = start_ + 1;
  }
  while (inner_from_ < filled_) {
    const void* q = std::memchr(raw_ + inner_from_, kTypeData, filled_ - inner_from_);
    if (q == nullptr) {
      inner_from_ = filled_;
      break;
    }
    const auto p = static_cast<std::size_t>(static_cast<const uint8_t*>(q) - raw_);
    if (filled_ - p < kReplyHeader) {
      inner_from_ = p;  // its header is still arriving
      break;
    }
    inner_from_ = p + 1;
    if (declared_length(p) <= kMaxPayload && inner_count_ < kInnerStarts) inner_[inner_count_++] = p;
  }
  for (std::size_t i = 0; i < inner_count_;) {
    const std::size_t p = inner_[i];
    const uint32_t len = declared_length(p);
    if (!whole(p, len)) {
      ++i;
      continue;
    }
    inner_[i] = inner_[--inner_count_];
    if (sum_ok(p, len) && judge_reply(rule, raw_ + p + kReplyHeader, len) == ReplyVerdict::Reply) {
      *at = p;
      *m = len;
      return true;
    }
  }
  return false;
}

ReplyScanner::Step ReplyScanner::next(const ReplyRule& rule, std::size_t* at, uint32_t* length) {
  for (;;) {
    uint32_t m = 0;
    if (!settle(&m)) break;
    switch (judge_reply(rule, raw_ + start_ + kReplyHeader, m)) {
      case ReplyVerdict::Reply:
        *at = start_;
        *length = m;
        return Step::Reply;
      case ReplyVerdict::Skip:
        ++other_sessions_;
        start_ += kReplyHeader + m + 1;
        clean_ = true;
        continue;
      case ReplyVerdict::OtherCommand:
        ++other_commands_;
        start_ += kReplyHeader + m + 1;
        clean_ = true;
        continue;
      case ReplyVerdict::NoNumber:
        // Where a frame was due, a reply without a session number is the
        // device's. Found behind bytes passed over, it may be noise that
        // happens to add up: passed over too.
        if (clean_) return Step::Protocol;
        skip_to(start_ + 1);
        continue;
    }
  }
  std::size_t inner = 0;
  uint32_t m = 0;
  if (inner_reply(rule, &inner, &m)) {
    // What lay before it was no reply.
    skip_to(inner);
    *at = inner;
    *length = m;
    return Step::Reply;
  }
  return Step::NeedMore;
}

bool ReplyScanner::frame_arriving() const {
  uint32_t m = 0;
  return start_ < filled_ && frame_at(start_, &m) == At::Partial;
}

std::size_t ReplyScanner::make_room() {
  if (capacity_ - filled_ < kCompactBelow && start_ > 0) {
    const std::size_t keep = filled_ - start_;
    std::memmove(raw_, raw_ + start_, keep);
    for (std::size_t i = 0; i < keep; ++i) sums_[i + 1] = static_cast<uint8_t>(sums_[i] + raw_[i]);
    filled_ = keep;
    start_ = 0;
    inner_of_ = SIZE_MAX;  // looked for again from the new start
  }
  return capacity_ - filled_;
}

void ReplyScanner::added(std::size_t n) {
  for (std::size_t i = filled_; i < filled_ + n; ++i) sums_[i + 1] = static_cast<uint8_t>(sums_[i] + raw_[i]);
  filled_ += n;
}

}  // namespace satlink
