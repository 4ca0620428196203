#include "backend/primitives/safego/event_handler.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/safego/recorders_testing.h"

namespace zolt::safego {
namespace {


TEST(Handler, APanickingListenerIsLoggedUnderItsEventAndReturns) {
  const Error bad_index = errors::New("renderer index out of range");
  const struct {
    const char* name;
    std::function<void(int)> listener;
    std::vector<std::string> lines;
    bool reported;
  } cases[] = {
      {"panic", [&](int) { throw Panic(bad_index); },
       {R"([safego] event handler "zolt:renderer-pagehide" recovered from panic: renderer index out of range)"},
       true},
      {"other exception", [](int) { throw std::runtime_error("bad cast"); },
       {R"([safego] event handler "zolt:renderer-pagehide" recovered from panic: bad cast)"}, true},
      {"no panic", [](int) {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::PlainCapture log;
    testing::PanicRecorder recorder;
    int seen = 0;
    const std::function<void(int)> wrapped =
        Handler<int>("zolt:renderer-pagehide", [&](int value) {
          seen = value;
          c.listener(value);
        });
    wrapped(7);  // Must return normally whatever the listener does.
    EXPECT_EQ(seen, 7);
    EXPECT_EQ(log.Lines(), c.lines);
    EXPECT_EQ(recorder.Reports().size(), c.reported ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zolt::safego
