#include "backend/primitives/safego/safego.h"

#include <pthread.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/applog/plain.h"
#include "backend/primitives/quote/quote.h"

namespace zolt::safego {
namespace {

// The system keeps at most 15 bytes of a thread's name.
constexpr std::size_t kThreadNameMax = 15;

struct HandlerSlot {
  std::shared_mutex mu;
  std::shared_ptr<const PanicHandler> handler;  // Guarded by mu; null when empty.
};

// One handler for the process: a task's panic goes to it whoever started the
// task. Never destroyed: detached tasks may still report while the process exits.
HandlerSlot& Slot() {
  static HandlerSlot* const slot = new HandlerSlot;
  return *slot;
}

void RunTask(const std::string& name, std::function<void()> fn) {
  // A name the system refuses only costs the name in debuggers; the task runs.
  const std::string thread_name = name.substr(0, kThreadNameMax);
  ::pthread_setname_np(::pthread_self(), thread_name.c_str());
  try {
    fn();
  } catch (...) {
    // The task's panic stops here: it is logged and reported, and the task ends.
    CaughtPanic caught = CatchCurrent();
    applog::Plain(fmt::format("[safego] background task {} recovered from panic: {}", quote::Quote(name),
                              caught.value.Text()));
    ReportPanic(caught.value, caught.stack);
  }
}

}  // namespace

void Go(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)]() mutable {
    RunTask(name, std::move(fn));
  }).detach();
}

void ReportPanic(const Error& value, std::string_view stack) {
  std::shared_ptr<const PanicHandler> handler;
  {
    HandlerSlot& slot = Slot();
    std::shared_lock lock(slot.mu);
    handler = slot.handler;
  }
  if (handler) {
    (*handler)(value, stack);
    return;
  }
  applog::Plain(fmt::format("[safego] unhandled background panic: {}\n{}", value.Text(), stack));
}

void SetPanicHandler(PanicHandler handler) {
  std::shared_ptr<const PanicHandler> next;
  if (handler) next = std::make_shared<const PanicHandler>(std::move(handler));
  HandlerSlot& slot = Slot();
  // `next` outlives `lock`: the old handler is destroyed outside the lock.
  std::unique_lock lock(slot.mu);
  slot.handler.swap(next);
}

bool TaskGroup::Go(std::string name, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++running_;
  }
  safego::Go(std::move(name), [this, fn = std::move(fn)] {
    // Counted down also when `fn` panics. The notify happens under the lock,
    // so a Close that returns has seen this task let go of the group.
    struct Done {
      TaskGroup& group;
      ~Done() {
        std::lock_guard lock(group.mu_);
        if (--group.running_ == 0) group.idle_.notify_all();
      }
    } done{*this};
    fn();
  });
  return true;
}

void TaskGroup::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  idle_.wait(lock, [this] { return running_ == 0; });
}

bool TaskGroup::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace zolt::safego
