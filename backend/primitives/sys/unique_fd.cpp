#include "backend/primitives/sys/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace zolt::sys {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { (void)Close(); }

int UniqueFd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<void> UniqueFd::Close() {
  if (fd_ < 0) return Ok();
  const int fd = Release();
  // On Linux the descriptor is gone even when close fails; never retry.
  if (::close(fd) != 0 && errno != EINTR) return Fail(errors::Wrap(errors::Errno(errno), "close"));
  return Ok();
}

}  // namespace zolt::sys
