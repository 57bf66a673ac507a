// SPDX-License-Identifier: LGPL-2.1-or-later
// How far a large area has been written since it was last cleared.
//
// The library's large areas are written from their start (a request, a
// frame, a reply, a decoded document), so everything that may be non-zero
// lies below the mark. Clearing up to the mark leaves the area exactly as a
// full clear would, at the cost of what the work used, and pages that no
// work ever reached are never touched: resident memory follows the work,
// not the size of the areas.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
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
  // cleared from there on. A long stretch is handed back to the system
  // page by page instead (its pages read as zero again and leave resident
  // memory), so a large command's memory does not outlive the next one.
  void clear_from(std::size_t from) {
    if (from >= used_) return;
    zero(static_cast<char*>(base_) + from, used_ - from);
    used_ = from;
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
  static constexpr std::size_t kGiveBackFrom = 256 * 1024;
  static void zero(char* p, std::size_t n) {
    if (n >= kGiveBackFrom) {
      const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
      const auto start = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
      const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(page - 1);
      if (end > start && madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) == 0) {
        std::memset(p, 0, start - reinterpret_cast<std::uintptr_t>(p));
        std::memset(reinterpret_cast<char*>(end), 0, reinterpret_cast<std::uintptr_t>(p) + n - end);
        return;
      }
    }
    std::memset(p, 0, n);
  }

  void* base_;
  std::size_t capacity_;
  std::size_t used_ = 0;
};

}  // namespace satlink
