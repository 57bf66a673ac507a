// SPDX-License-Identifier: LGPL-2.1-or-later
// A command's working area of a megabyte or more, taken from the system for
// the one call: its pages read as zero and cost nothing until written, and
// they all go back when the call ends. (From the allocator, an area of this
// size would stay resident after the first call and be cleared whole on
// every later one.)
#pragma once

#include <sys/mman.h>

#include <cstddef>

namespace satlink {

class LargeArea {
 public:
  explicit LargeArea(std::size_t size) : size_(size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  ~LargeArea() { reset(); }
  LargeArea(const LargeArea&) = delete;
  LargeArea& operator=(const LargeArea&) = delete;

  char* get() const { return base_; }
  explicit operator bool() const { return base_ != nullptr; }
  void reset() {
    if (base_ != nullptr) munmap(base_, size_);
    base_ = nullptr;
  }

 private:
  char* base_ = nullptr;
  std::size_t size_;
};

}  // namespace satlink
