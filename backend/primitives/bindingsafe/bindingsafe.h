#pragma once
// What the binding guard reports to the page, and the panic containers for code
// outside bound methods: Contain for callbacks, ContainDispatcherFatal for the
// window shell's fatal path while it delivers one page message. The guard of
// the bound methods themselves is Boundary (boundary.h); the lock guard that
// fails loudly on misuse is Hold (held.h).

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "backend/contract/errors/error.h"

namespace zolt::bindingsafe {

// A bound method panicked; the page receives this text as the call's error.
struct PanicError final : ErrorNode {
  PanicError(std::string method, Error value) : method(std::move(method)), value(std::move(value)) {}
  std::string method;  // The method's label, "Type.Method".
  Error value;         // The panic value itself.

  // "<method> failed internally (panic: <value>); the error has been reported"
  std::string Text() const override;
};

// The JSON encoder refused a bound method's result. Unwraps to the encoder's error.
struct UnencodableResultError final : ErrorNode {
  UnencodableResultError(std::string method, Error err) : method(std::move(method)), err(std::move(err)) {}
  std::string method;
  Error err;

  // "<method> produced a result that cannot be sent to the interface (<err>);
  // the error has been reported"
  std::string Text() const override;
  std::span<const Error> Unwrap() const override { return {&err, 1}; }
};

// A bound method's result held non-finite numbers, sent as 0. Only reported:
// the call itself succeeds.
struct NonFiniteResultError final : ErrorNode {
  NonFiniteResultError(std::string method, std::size_t count) : method(std::move(method)), count(count) {}
  std::string method;
  std::size_t count;

  // "<method> returned <count> non-finite float(s); sent as 0"
  std::string Text() const override;
};

// The shell could not deliver a binding result and took its fatal path while
// processing one page message; that message fails, the process goes on.
struct DispatcherFatalError final : ErrorNode {
  explicit DispatcherFatalError(std::string message) : message(std::move(message)) {}
  std::string message;

  // "pavix dispatcher fatal contained (a binding result could not be delivered): <message>"
  std::string Text() const override;
};

// Runs `fn` on the calling thread. When a panic escapes it, logs
// "[bindingsafe] <label> recovered from panic: <value>", hands the panic to
// safego::ReportPanic and returns true; otherwise returns false.
bool Contain(std::string_view label, const std::function<void()>& fn);

// Marks the calling thread, for the scope's life, as the window shell's
// dispatcher processing one page message; scopes nest. The dispatcher catches
// the panics of the message it processes and answers them as that message's
// error, which is what lets ContainDispatcherFatal contain a fatal error there.
class DispatcherMessageScope {
 public:
  DispatcherMessageScope();
  ~DispatcherMessageScope();
  DispatcherMessageScope(const DispatcherMessageScope&) = delete;
  DispatcherMessageScope& operator=(const DispatcherMessageScope&) = delete;
};

// Called by the shell's fatal log path before it ends the process. Inside a
// DispatcherMessageScope on this thread: reports a DispatcherFatalError with
// `message` through safego::ReportPanic and throws it as a Panic, so only the
// message being processed fails. Elsewhere returns normally and the caller
// goes on to end the process.
void ContainDispatcherFatal(std::string_view message);

}  // namespace zolt::bindingsafe
