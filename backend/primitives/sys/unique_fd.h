#pragma once
// A move-only owner of a file descriptor.

#include "backend/contract/errors/result.h"

namespace zolt::sys {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();  // Closes the descriptor, dropping any close error.

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int Release();
  // Closes and reports the error a destructor has to drop; later calls do nothing.
  Result<void> Close();

 private:
  int fd_ = -1;
};

}  // namespace zolt::sys
