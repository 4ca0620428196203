#include "backend/modules/cli-install/impl/interrupt.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>

#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sys/unique_fd.h"

namespace zolt::cliinstall::impl {

struct InterruptWatch::State {
  sys::UniqueFd signal_fd;
  sys::UniqueFd stop_fd;
  ctx::Cancelable interrupt = ctx::WithCancel(ctx::Context::Background());
  std::atomic<bool> interrupted{false};
  std::mutex mu;
  std::condition_variable ended_cv;
  bool ended = false;  // Guarded by mu.
};

namespace {

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

void Watch(InterruptWatch::State& state) {
  pollfd fds[2] = {{state.signal_fd.get(), POLLIN, 0}, {state.stop_fd.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    if (::read(state.signal_fd.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    state.interrupted.store(true);
    state.interrupt.cancel();
    return;
  }
}

}  // namespace

void BlockInterrupt() {
  const sigset_t set = InterruptSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<std::unique_ptr<InterruptWatch>> InterruptWatch::Start() {
  BlockInterrupt();
  auto state = std::make_shared<State>();
  const sigset_t set = InterruptSet();
  state->signal_fd = sys::UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!state->signal_fd.valid()) return Fail(errors::Wrap(errors::Errno(errno), "signalfd"));
  state->stop_fd = sys::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->stop_fd.valid()) return Fail(errors::Wrap(errors::Errno(errno), "eventfd"));
  safego::Go("managed-package-signal", [state] {
    struct Ended {
      State& state;
      ~Ended() {
        const std::lock_guard lock(state.mu);
        state.ended = true;
        state.ended_cv.notify_all();
      }
    } ended{*state};
    Watch(*state);
  });
  return std::unique_ptr<InterruptWatch>(new InterruptWatch(std::move(state)));
}

InterruptWatch::~InterruptWatch() {
  const std::uint64_t one = 1;
  (void)!::write(state_->stop_fd.get(), &one, sizeof one);
  std::unique_lock lock(state_->mu);
  state_->ended_cv.wait(lock, [&] { return state_->ended; });
}

const ctx::Context& InterruptWatch::context() const { return state_->interrupt.context; }

bool InterruptWatch::Interrupted() const { return state_->interrupted.load(); }

}  // namespace zolt::cliinstall::impl
