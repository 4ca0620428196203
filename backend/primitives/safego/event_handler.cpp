#include "backend/primitives/safego/event_handler.h"

#include <fmt/format.h>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/applog/plain.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::safego {

void RecoverEventPanic(std::string_view event_name) {
  CaughtPanic caught = CatchCurrent();
  applog::Plain(fmt::format("[safego] event handler {} recovered from panic: {}", quote::Quote(event_name),
                            caught.value.Text()));
  ReportPanic(caught.value, caught.stack);
}

}  // namespace zolt::safego
