#pragma once
// The cancellation context that every waiting operation takes: a done signal
// with its error (canceled or deadline exceeded), an optional cause, a
// deadline, values, and a descriptor that becomes readable once done so that
// poll loops can wait on it beside their own descriptors.
//
// A Context is a cheap shared handle; copies see the same state. Ending a
// context ends every context derived from it. Thread-safety: any thread.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "backend/contract/errors/error.h"

namespace zolt::ctx {

// "context canceled": the context was cancelled.
extern const Error ErrCanceled;
// "context deadline exceeded": the context's deadline passed.
extern const Error ErrDeadlineExceeded;

using Deadline = std::chrono::steady_clock::time_point;

class Context {
 public:
  // The root context: never done, no deadline, no values.
  static Context Background();

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, else nullopt.
  std::optional<Error> Err() const;
  // The cause given when the context ended (its own or inherited); Err() when
  // none was given; nullopt while not done.
  std::optional<Error> Cause() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Deadline> GetDeadline() const;

  // Blocks until done; returns true when done, false when `timeout` passed first.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  bool WaitUntil(Deadline until) const;
  void Wait() const;

  // A descriptor that becomes readable (POLLIN) once the context is done and
  // stays readable. Owned by the context; valid while any copy lives.
  int DoneFd() const;

  // The value stored under `key` by WithValue here or in an ancestor, or null.
  const std::any* Value(const void* key) const;

  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Ends its context. Copyable; calling it again does nothing.
class Canceler {
 public:
  explicit Canceler(std::shared_ptr<Context::State> state) : state_(std::move(state)) {}
  void operator()() const;
  // Ends the context with ErrCanceled and this cause (first end wins).
  void operator()(const Error& cause) const;

 private:
  std::shared_ptr<Context::State> state_;
};

struct Cancelable {
  Context context;
  Canceler cancel;
};

Cancelable WithCancel(const Context& parent);
// Ends with ErrDeadlineExceeded (and `cause` when given) at `deadline`, or
// earlier through the canceler or the parent.
Cancelable WithDeadline(const Context& parent, Deadline deadline, std::optional<Error> cause = std::nullopt);
Cancelable WithTimeout(const Context& parent, std::chrono::nanoseconds timeout,
                       std::optional<Error> cause = std::nullopt);
// A context carrying `value` under `key` (compare keys by address: use the
// address of a static object private to the module that owns the value).
Context WithValue(const Context& parent, const void* key, std::any value);

// Runs `fn` on a task of its own once `context` is done (at once when it
// already is). The returned stop function prevents that if it has not started
// and returns true when it did prevent it.
std::function<bool()> AfterFunc(const Context& context, std::function<void()> fn);

// A one-shot timer: runs `fn` on a task of its own after `delay`. The returned
// stop function prevents that if it has not started and lets go of the timer;
// calling it later, or more than once, does nothing.
std::function<void()> AfterDelay(std::chrono::nanoseconds delay, std::function<void()> fn);

}  // namespace zolt::ctx
