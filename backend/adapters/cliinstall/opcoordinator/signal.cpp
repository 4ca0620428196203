#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "backend/adapters/cliinstall/opcoordinator/internal.h"
#include "backend/contract/errors/panic.h"

namespace zolt::cliinstall::opcoordinator {
namespace internal {
namespace {

sys::UniqueFd NewEventFd() {
  sys::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ZOLT_CHECK(fd.valid());
  return fd;
}

void Raise(const sys::UniqueFd& fd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(fd.get(), &one, sizeof one);
}

void Drain(const sys::UniqueFd& fd) {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t ignored = ::read(fd.get(), &count, sizeof count);
}

// Blocks until `fd` is readable or `context` ends.
void WaitReadable(int fd, const ctx::Context& context) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {context.DoneFd(), POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
    ZOLT_CHECK(errno == EINTR);
  }
}

}  // namespace

struct Signal::State {
  std::mutex mu;
  bool closed = false;  // Guarded by mu.
  // eventfd raised once closed; made by the first waiter, so the many signals
  // that nobody waits on cost no descriptor.
  sys::UniqueFd fd;  // Guarded by mu.
};

Signal::Signal() : state_(std::make_shared<State>()) {}

void Signal::Close() {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  state_->closed = true;
  if (state_->fd.valid()) Raise(state_->fd);
}

bool Signal::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

bool Signal::Wait(const ctx::Context& context) const {
  int fd = -1;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return true;
    if (!state_->fd.valid()) state_->fd = NewEventFd();
    fd = state_->fd.get();  // Lives as long as state_, which we hold.
  }
  for (;;) {
    if (Closed()) return true;
    if (context.Done()) return Closed();
    WaitReadable(fd, context);
  }
}

ChannelState::ChannelState() : ready(NewEventFd()) {}

void ChannelState::Put(const OperationSnapshot& snapshot) {
  std::lock_guard lock(mu);
  if (closed) return;
  value = snapshot;
  Raise(ready);
}

void ChannelState::Close() {
  std::lock_guard lock(mu);
  if (closed) return;
  closed = true;
  Raise(ready);
}

}  // namespace internal

zolt::Result<std::optional<OperationSnapshot>> SnapshotChannel::Receive(const ctx::Context& context) const {
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->value) {
        std::optional<OperationSnapshot> taken = std::move(state_->value);
        state_->value.reset();
        // The descriptor stays readable only while something is left to see.
        if (!state_->closed) internal::Drain(state_->ready);
        return taken;
      }
      if (state_->closed) return std::optional<OperationSnapshot>();
    }
    if (context.Done()) return Fail(*context.Err());
    internal::WaitReadable(state_->ready.get(), context);
  }
}

}  // namespace zolt::cliinstall::opcoordinator
