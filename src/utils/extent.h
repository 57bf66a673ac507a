// How far a large area has been written since it was last cleared.
//
// The library's large areas are written from their start (a request, a
// frame, a reply, a decoded document), so everything that may be non-zero
// lies below the mark. Clearing up to the mark leaves the area exactly as a
// full clear would, at the cost of what the work used, and pages that no
// work ever reached are never touched: resident memory follows the work,
// not the size of the areas.
#pragma once

#include <cstddef>
#include <cstring>

namespace satlink {

class UsedArea {
 public:
  constexpr UsedArea(void* base, std::size_t capacity) : base_(base), capacity_(capacity) {}
  UsedArea(const UsedArea&) = delete;
  UsedArea& operator=(const UsedArea&) = delete;

  // Bytes [0, end) may now hold data; never beyond the area.
  void mark(std::size_t end) {
    if (end > capacity_) end = capacity_;
    if (end > used_) used_ = end;
  }
  // Zeroes [from, mark) and lowers the mark to `from`: the area reads as
  // cleared from there on.
  void clear_from(std::size_t from) {
    if (from < used_) std::memset(static_cast<char*>(base_) + from, 0, used_ - from);
    if (from < used_) used_ = from;
  }
  void clear() { clear_from(0); }
  // The area moved or changed size (realloc keeps what it holds): what was
  // used stays used, as far as the new capacity goes.
  void moved(void* base, std::size_t capacity) {
    base_ = base;
    capacity_ = capacity;
    if (used_ > capacity_) used_ = capacity_;
  }
  std::size_t used() const { return used_; }
  std::size_t capacity() const { return capacity_; }

 private:
  void* base_;
  std::size_t capacity_;
  std::size_t used_ = 0;
};

}  // namespace satlink
