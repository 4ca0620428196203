#include "shell/dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/safego/safego.h"
#include "shell/bindings/demo_testing.h"
#include "shell/pagesink/page_sink_testing.h"
#include "shell/runtime/frontend_testing.h"

namespace zolt::shell::dispatcher {
namespace {

using bindings::Bind;
using bindings::demo::A;
using bindings::demo::C;
using bindings::demo::DemoAPI;
using nlohmann::json;

class DispatcherTest : public applog::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    safego::SetPanicHandler([](const Error&, std::string_view) {});
    log_.SetLogLevel(shelllog::LogLevel::kDebug);
  }
  void TearDown() override {
    safego::SetPanicHandler(nullptr);
    CapturedLogTest::TearDown();
  }
  std::string Log() const { return sink_.All(); }

  shelllog::AppLogOutput output_;
  shelllog::Logger log_{output_};
  A a_;
  C c_;
  DemoAPI demo_;
  bindings::Bindings bindings_{log_, {Bind(&a_), Bind(&c_), Bind(&demo_)}, {}};
  events::Events hub_{log_};
  runtime::RecordingFrontend frontend_;
  runtime::Context ctx_{&frontend_, &hub_, "production"};
  Dispatcher dispatcher_{log_, bindings_, hub_, ctx_};
  pagesink::RecordingPage page_;
};

TEST_F(DispatcherTest, Calls) {
  const std::string arch = runtime::Environment(&ctx_).arch;
  const struct {
    const char* name;
    std::string message;
    std::string result;
    std::string error;  // Empty: none.
  } cases[] = {
      {"by name", R"(C{"name":"bindings.DemoAPI.Add","args":[1,2],"callbackID":"x"})",
       R"(c{"result":3,"error":null,"callbackid":"x"})", ""},
      {"one argument too many", R"(C{"name":"bindings.DemoAPI.Add","args":[1,2,3],"callbackID":"x"})",
       R"({"result":null,"error":"error parsing arguments: received 3 arguments to method 'bindings.DemoAPI.Add', expected 2","callbackid":"x"})",
       "error parsing arguments: received 3 arguments to method 'bindings.DemoAPI.Add', expected 2"},
      {"undecodable argument answered", R"(C{"name":"bindings.DemoAPI.Add","args":["1",2],"callbackID":"x"})",
       R"({"result":null,"error":"error parsing arguments: [json.exception.type_error.302] type must be number, but is string","callbackid":"x"})",
       "error parsing arguments: [json.exception.type_error.302] type must be number, but is string"},
      {"unknown name answered", R"(C{"name":"bindings.DemoAPI.Nope","args":[],"callbackID":"x"})",
       R"({"result":null,"error":"method 'bindings.DemoAPI.Nope' not registered","callbackid":"x"})",
       "method 'bindings.DemoAPI.Nope' not registered"},
      {"unknown name without callback", R"(C{"name":"bindings.DemoAPI.Nope","args":[]})", "",
       "method 'bindings.DemoAPI.Nope' not registered"},
      {"unreadable call", R"(C{"name":)", "",
       "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"a call that is no object", R"(C[1])", "", "json: cannot read a call from array"},
      {"panic in the method", R"(C{"name":"bindings.DemoAPI.Explode","callbackID":"p"})",
       R"(c{"result":null,"error":"DemoAPI.Explode failed internally (panic: boom); the error has been reported","callbackid":"p"})",
       ""},
      {"error with a value", R"(C{"name":"bindings.DemoAPI.Divide","args":[1,0],"callbackID":"d"})",
       R"(c{"result":null,"error":"division by zero","callbackid":"d"})", ""},
      {"non-finite result", R"(C{"name":"bindings.DemoAPI.NotANumber","args":null,"callbackID":"n"})",
       R"(c{"result":0,"error":null,"callbackid":"n"})", ""},
      {"no result", R"(C{"name":"bindings.DemoAPI.Touch","callbackID":"t"})",
       R"(c{"result":null,"error":null,"callbackid":"t"})", ""},
      {"no callback id", R"(C{"name":"bindings.DemoAPI.Echo","args":["<&>"]})",
       R"(c{"result":"\u003c\u0026\u003e","error":null,"callbackid":""})", ""},
      {"by id", R"(c{"id":1,"args":[],"callbackID":"y"})", R"(c{"result":["all"],"error":null,"callbackid":"y"})", ""},
      {"id out of range", R"(c{"id":99,"args":[],"callbackID":"y"})",
       R"({"result":null,"error":"method '99' not registered","callbackid":"y"})", "method '99' not registered"},
      // "name" is not read by id: id 0 (A.Get) is called, with too few arguments.
      {"no system calls by id", R"(c{"name":":pavix:Environment","callbackID":"y"})",
       R"({"result":null,"error":"error parsing arguments: received 0 arguments to method 'bindings.A.Get', expected 1","callbackid":"y"})",
       "error parsing arguments: received 0 arguments to method 'bindings.A.Get', expected 1"},
      {"unknown system call", R"(C{"name":":pavix:Nope","callbackID":"s"})",
       R"(c{"result":null,"error":"unknown systemcall message: :pavix:Nope","callbackid":"s"})", ""},
      {"system call without its argument", R"(C{"name":":pavix:ClipboardSetText","args":[],"callbackID":"s"})",
       R"(c{"result":null,"error":"empty argument, cannot set clipboard","callbackid":"s"})", ""},
      {"system call", R"(C{"name":":pavix:ClipboardSetText","args":["hi","ignored"],"callbackID":"s"})",
       R"(c{"result":true,"error":null,"callbackid":"s"})", ""},
      {"environment", R"(C{"name":":pavix:Environment","callbackID":"e"})",
       R"(c{"result":{"arch":")" + arch + R"(","buildType":"production","platform":"linux"},"error":null,"callbackid":"e"})",
       ""},
      {"window size", R"(C{"name":":pavix:WindowGetSize","callbackID":"w"})",
       R"(c{"result":{"h":600,"w":800},"error":null,"callbackid":"w"})", ""},
      {"notification with a bad argument", R"(C{"name":":pavix:SendNotification","args":["x"],"callbackID":"n"})",
       R"(c{"result":null,"error":"[json.exception.type_error.302] notification options must be an object","callbackid":"n"})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Processed processed = dispatcher_.ProcessMessage(c.message, page_);
    EXPECT_EQ(processed.result, c.result);
    EXPECT_EQ(processed.error ? processed.error->Text() : "", c.error);
    if (!c.error.empty()) {
      EXPECT_NE(Log().find("process message error: " + c.message + " -> " + c.error), std::string::npos) << Log();
    }
  }
}

TEST_F(DispatcherTest, DispatchAnswersThroughThePageCallback) {
  dispatcher_.Dispatch(R"(C{"name":"bindings.DemoAPI.Add","args":[1,2],"callbackID":"x"})", page_);
  dispatcher_.Dispatch(R"(C{"name":"bindings.DemoAPI.Nope"})", page_);
  dispatcher_.Dispatch("H", page_);
  EXPECT_EQ(page_.Scripts(), (std::vector<std::string>{
                                 R"(window.pavix.Callback("{\"result\":3,\"error\":null,\"callbackid\":\"x\"}");)",
                                 R"(window.pavix.Callback("");)",
                             }));
}

TEST_F(DispatcherTest, FatalLineFailsOnlyItsMessage) {
  const Processed processed = dispatcher_.ProcessMessage("LFcannot deliver", page_);
  ASSERT_TRUE(processed.error);
  EXPECT_EQ(processed.error->Text(),
            "pavix dispatcher fatal contained (a binding result could not be delivered): cannot deliver");
  EXPECT_NE(Log().find("[pavix][error] cannot deliver"), std::string::npos);
  // Still alive and answering.
  EXPECT_EQ(dispatcher_.ProcessMessage(R"(C{"name":"bindings.DemoAPI.Add","args":[2,2]})", page_).result,
            R"(c{"result":4,"error":null,"callbackid":""})");
}

TEST_F(DispatcherTest, OtherMessages) {
  const struct {
    const char* message;
    std::string error;                // Empty: none.
    std::vector<std::string> calls;   // Frontend calls, in order (window ops: as a set of one).
    std::string log;                  // A log line expected, if any.
  } cases[] = {
      {"", "No message to process", {}, ""},
      {"Z", "Unknown message from front end: Z", {}, ""},
      {"H", "", {"Hide"}, ""},
      {"S", "", {"Show"}, ""},
      {"Q", "", {"Quit"}, ""},
      {"B", "Invalid Browser Message: B", {}, ""},
      {"BO", "Invalid Browser Message: BO", {}, ""},
      {"BO:https://example.com/a?b", "", {"BrowserOpenURL https://example.com/a?b"}, ""},
      {"BX", "", {}, "unknown Browser message: BX"},
      {"W", "Invalid Window Message: W", {}, ""},
      {"Ws:abc:5", "", {"WindowSetSize 0 5"}, "cannot convert abc to integer!"},
      {"Wp:3:99999999999", "", {"WindowSetPosition 3 2147483647"}, ""},
      {"Wz:1:2", "", {"WindowSetMinSize 1 2"}, ""},
      {"WZ:3:4", "", {"WindowSetMaxSize 3 4"}, ""},
      {"Wp:5", "Invalid Window Message: Wp:5", {}, ""},
      {"Ws", "Invalid Window Message: Ws", {}, ""},
      {"WATP:1", "", {"WindowSetAlwaysOnTop true"}, ""},
      {"WATP:0", "", {"WindowSetAlwaysOnTop false"}, ""},
      {"WADT", "", {"WindowSetDarkTheme"}, ""},
      {"WQ", "", {}, "unknown Window message: WQ"},
      {"WTNew title", "", {"WindowSetTitle New title"}, ""},
      {"WT", "", {"WindowSetTitle "}, ""},
      {"Wt", "", {"WindowToggleMaximise"}, ""},
      {"Wc", "", {"WindowCenter"}, ""},
      {R"(Wr:{"r":1,"g":2,"b":3,"a":255})", "", {"WindowSetBackgroundColour 1 2 3 255"}, ""},
      {R"(Wr:{"r":300})", "json: colour value 300 out of range", {}, ""},
      {"Wr", "Invalid Window Message: Wr", {}, ""},
      {"L", "Invalid Log Message: L", {}, ""},
      {"LX", "Invalid Log Message: LX", {}, ""},
      {"LXy", "Invalid Log Message: LXy", {}, ""},
      {"LS9", "Invalid Set Log Level Message: LS9", {}, ""},
      {"LEpage says %d", "", {}, "[pavix][error] page says %d"},
      {"E", "Invalid Event Message: E", {}, ""},
      {"EZx", "", {}, ""},
      {"EE{", "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal", {}, ""},
      {"D", "Invalid drag and drop Message: D", {}, ""},
      {"DD:1", "Invalid drag and drop Message: DD:1", {}, ""},
      {"DX:1:2:p", "Invalid drag and drop Message: DX:1:2:p", {}, ""},
      {"DD:a:2:p", "Invalid x coordinate in drag and drop Message: DD:a:2:p", {}, ""},
      {"DD:1:b:p", "Invalid y coordinate in drag and drop Message: DD:1:b:p", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    runtime::RecordingFrontend frontend;
    runtime::Context ctx{&frontend, &hub_, "production"};
    Dispatcher dispatcher(log_, bindings_, hub_, ctx);
    const Processed processed = dispatcher.ProcessMessage(c.message, page_);
    EXPECT_EQ(processed.result, "");
    EXPECT_EQ(processed.error ? processed.error->Text() : "", c.error);
    // Window operations run on tasks of their own: wait for them.
    EXPECT_EQ(frontend.WaitFor(c.calls.size()), c.calls);
    if (!c.log.empty()) {
      EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    }
  }
}

TEST_F(DispatcherTest, LogLevelFromThePage) {
  ASSERT_FALSE(dispatcher_.ProcessMessage("LS4", page_).error);
  ASSERT_FALSE(dispatcher_.ProcessMessage("LIhidden", page_).error);
  ASSERT_FALSE(dispatcher_.ProcessMessage("LWshown", page_).error);
  ASSERT_FALSE(dispatcher_.ProcessMessage("LPprinted", page_).error);
  EXPECT_EQ(Log().find("hidden"), std::string::npos);
  EXPECT_NE(Log().find("[pavix][warn] shown"), std::string::npos) << Log();
  EXPECT_NE(Log().find("printed"), std::string::npos);
}

TEST_F(DispatcherTest, PageEventsReachBackendListenersAndOtherPagesOnly) {
  pagesink::RecordingPage other;
  hub_.AddFrontend(page_);
  hub_.AddFrontend(other);
  std::promise<json> got;
  hub_.On("hello", [&got](const json& args) { got.set_value(args); });
  ASSERT_FALSE(dispatcher_.ProcessMessage(R"(EE{"name":"hello","data":[1,"two"]})", page_).error);
  std::future<json> args = got.get_future();
  ASSERT_EQ(args.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_EQ(args.get(), json::array({1, "two"}));
  EXPECT_EQ(other.WaitFor(1), std::vector<std::string>{
                                  R"(window.pavix.EventsNotify('{\"name\":\"hello\",\"data\":[1,\"two\"]}');)"});
  // A file drop goes to every page, the sender included.
  ASSERT_FALSE(dispatcher_.ProcessMessage("DD:10:20:/a:b.txt\n/c.txt", page_).error);
  const std::string drop = R"(window.pavix.EventsNotify('{\"name\":\"pavix:file-drop\",\"data\":[10,20,[\"/a:b.txt\",\"/c.txt\"]]}');)";
  EXPECT_EQ(page_.Scripts(), std::vector<std::string>{drop});
  EXPECT_EQ(other.WaitFor(2).back(), drop);
}

TEST_F(DispatcherTest, EXRemovesBackendListeners) {
  std::promise<void> kept;
  hub_.On("gone", [](const json&) { ADD_FAILURE() << "listener of a removed event called"; });
  hub_.On("kept", [&kept](const json&) { kept.set_value(); });
  ASSERT_FALSE(dispatcher_.ProcessMessage("EXgone", page_).error);
  hub_.Emit("gone", json::array());
  hub_.Emit("kept", json::array());
  EXPECT_EQ(kept.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
}

}  // namespace
}  // namespace zolt::shell::dispatcher
