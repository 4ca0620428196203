#pragma once
// The owner of the supervisor's auxiliary processes (version probes and the
// like): once it is closed, no such process starts any more and those that
// run under its contexts are cancelled. Thread-safety: any thread.

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sysproc {
class Cmd;
}

namespace zolt::sidecar {

class ProcessStartOwner {
 public:
  ProcessStartOwner() = default;
  ProcessStartOwner(const ProcessStartOwner&) = delete;
  ProcessStartOwner& operator=(const ProcessStartOwner&) = delete;

  // The owner's lifetime: a context that ends when the owner is closed.
  ctx::Context Lifetime();
  // Ends the lifetime. Once Close returns, no process starts through Start.
  void Close();
  // Starts `command` unless the owner is closed, in which case `closed_err`
  // is returned and nothing starts. Starts and Close are ordered.
  Result<void> Start(sysproc::Cmd& command, const Error& closed_err);
  // A context derived from `parent` that also ends when the lifetime does (at
  // once when it already has), and the function that releases it.
  std::pair<ctx::Context, std::function<void()>> WithContext(const ctx::Context& parent);
  // The supervisor's closed error once the owner is closed, else none.
  std::optional<Error> OwnerError();

 private:
  ctx::Cancelable& LifetimeLocked();

  std::mutex mu_;
  std::optional<ctx::Cancelable> lifetime_;  // Guarded by mu_; made on first use.
};

}  // namespace zolt::sidecar
