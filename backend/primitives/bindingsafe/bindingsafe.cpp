#include "backend/primitives/bindingsafe/bindingsafe.h"

#include <fmt/format.h>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/applog/plain.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::bindingsafe {
namespace {

// How many DispatcherMessageScopes are open on this thread.
thread_local int dispatcher_message_depth = 0;

}  // namespace

std::string PanicError::Text() const {
  return fmt::format("{} failed internally (panic: {}); the error has been reported", method, value.Text());
}

std::string UnencodableResultError::Text() const {
  return fmt::format("{} produced a result that cannot be sent to the interface ({}); the error has been reported",
                     method, err.Text());
}

std::string NonFiniteResultError::Text() const {
  return fmt::format("{} returned {} non-finite float(s); sent as 0", method, count);
}

std::string DispatcherFatalError::Text() const {
  return "pavix dispatcher fatal contained (a binding result could not be delivered): " + message;
}

bool Contain(std::string_view label, const std::function<void()>& fn) {
  try {
    fn();
    return false;
  } catch (...) {
    CaughtPanic caught = CatchCurrent();
    applog::Plain(fmt::format("[bindingsafe] {} recovered from panic: {}", label, caught.value.Text()));
    safego::ReportPanic(caught.value, caught.stack);
    return true;
  }
}

DispatcherMessageScope::DispatcherMessageScope() { ++dispatcher_message_depth; }

DispatcherMessageScope::~DispatcherMessageScope() { --dispatcher_message_depth; }

void ContainDispatcherFatal(std::string_view message) {
  if (dispatcher_message_depth == 0) return;
  const Error fatal = errors::Make<DispatcherFatalError>(std::string(message));
  safego::ReportPanic(fatal, CurrentStack());
  throw Panic(fatal);
}

}  // namespace zolt::bindingsafe
