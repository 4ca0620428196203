#include "backend/modulewiring/boot.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backend/modulewiring/module_testing.h"
#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/safego/safego.h"
#include "shell/bindings/bindings.h"
#include "shell/bindings/demo_testing.h"
#include "shell/dispatcher/dispatcher.h"
#include "shell/pagesink/page_sink_testing.h"
#include "shell/runtime/frontend_testing.h"

namespace zolt::modulewiring {
namespace {

using Marker = NotBuilt<"AnalyticsAPI">;

Step Noop(int at, std::string name) { return {at, std::move(name), [](Context&) {}}; }

class BootTest : public applog::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    safego::SetPanicHandler([this](const Error& value, std::string_view) { reported_.push_back(value.Text()); });
  }
  void TearDown() override {
    safego::SetPanicHandler(nullptr);
    CapturedLogTest::TearDown();
  }
  std::vector<std::string> reported_;
};

TEST_F(BootTest, StepsRunByKeyThenModulePositionThenTheirOwnOrder) {
  Modules modules;
  modules.push_back(std::make_unique<TestModule>("a", std::vector{Noop(30, "a1"), Noop(10, "a2"), Noop(30, "a3")}));
  modules.push_back(std::make_unique<TestModule>("b", std::vector{Noop(30, "b1"), Noop(5, "b2")}));
  modules.push_back(std::make_unique<TestModule>("c", std::vector{Noop(10, "c1")}));

  std::vector<std::string> order;
  for (const OrderedStep& ordered : OrderedSteps(modules)) order.push_back(ordered.module + "/" + ordered.step.name);
  EXPECT_EQ(order, (std::vector<std::string>{"b/b2", "a/a2", "c/c1", "a/a1", "a/a3", "b/b1"}));

  Runtime runtime;
  modulewiring::Run(runtime, modules, Deps{});
  std::vector<std::string> ran;
  for (const BootTrace::StepRecord& record : runtime.trace.Steps()) ran.push_back(record.step.Text());
  EXPECT_EQ(ran, (std::vector<std::string>{R"(5 b "b2")", R"(10 a "a2")", R"(10 c "c1")", R"(30 a "a1")",
                                           R"(30 a "a3")", R"(30 b "b1")"}));
}

TEST_F(BootTest, AStepThatThrowsIsContainedAndTheBootGoesOn) {
  const struct {
    const char* name;
    std::function<void()> fault;
    const char* reported;
  } cases[] = {
      {"panic", [] { ZOLT_CHECK(1 + 1 == 3); }, "check failed: 1 + 1 == 3"},
      {"other exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reported_.clear();
    Modules modules;
    modules.push_back(std::make_unique<TestModule>(
        "m", std::vector<Step>{{10, "before", [](Context& ctx) { ctx.runtime.analytics.Set(std::make_shared<Marker>()); }},
                               {20, "half way",
                                [&](Context& ctx) {
                                  ctx.runtime.analytics_consent.Set(
                                      std::make_shared<NotBuilt<"AnalyticsConsentAPI">>());
                                  c.fault();
                                  ctx.runtime.cloud_sync.Set(std::make_shared<NotBuilt<"CloudSyncAPI">>());
                                }},
                               {30, "after", [](Context& ctx) {
                                  ctx.runtime.remote_control.Set(std::make_shared<NotBuilt<"RemoteControlAPI">>());
                                }}}));
    Runtime runtime;
    modulewiring::Run(runtime, modules, Deps{});

    EXPECT_NE(runtime.analytics.Get(), nullptr);
    EXPECT_NE(runtime.analytics_consent.Get(), nullptr) << "what the step wrote before it failed stays";
    EXPECT_EQ(runtime.cloud_sync.Get(), nullptr);
    EXPECT_NE(runtime.remote_control.Get(), nullptr) << "the next step ran";
    EXPECT_NE(sink_.All().find("[be][warn] app: boot step failed; boot goes on step=\"half way\" module=m at=20"),
              std::string::npos)
        << sink_.All();
    ASSERT_EQ(reported_.size(), 1u);
    EXPECT_NE(reported_[0].find(c.reported), std::string::npos) << reported_[0];
  }
}

TEST_F(BootTest, ASecondWriteIsRefusedLoggedAndAFault) {
  auto first = std::make_shared<Marker>();
  auto second = std::make_shared<Marker>();
  Modules modules;
  modules.push_back(std::make_unique<TestModule>(
      "one", std::vector<Step>{{10, "first", [&](Context& ctx) { EXPECT_TRUE(ctx.runtime.analytics.Set(first)); }}}));
  modules.push_back(std::make_unique<TestModule>(
      "two", std::vector<Step>{{20, "second", [&](Context& ctx) { EXPECT_FALSE(ctx.runtime.analytics.Set(second)); }}}));
  Runtime runtime;
  modulewiring::Run(runtime, modules, Deps{});

  EXPECT_EQ(runtime.analytics.Get(), first);
  EXPECT_NE(sink_.All().find("[be][error] app: runtime field written twice; the first object stays field=Analytics "
                             "first=\"10 one \\\"first\\\"\" second=\"20 two \\\"second\\\"\""),
            std::string::npos)
      << sink_.All();
  const std::vector<BootTrace::Fault> faults = runtime.trace.Faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].text, R"(20 two "second" writes Analytics again after 10 one "first")");
}

TEST_F(BootTest, AReadIsAFaultOnlyWhenALaterStepWritesTheField) {
  const struct {
    const char* name;
    int reader_at;
    const char* reader_module;  // "w" sorts before "x" for equal keys.
    std::vector<std::string> faults;
  } cases[] = {
      {"read after the writer", 100, "x", {}},
      {"same key, later module", 92, "x", {}},
      {"same key, earlier module", 92, "a", {R"(92 a "read" reads Analytics before 92 w "write" writes it)"}},
      {"read before the writer", 50, "x", {R"(50 x "read" reads Analytics before 92 w "write" writes it)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Modules modules;
    if (std::string(c.reader_module) == "a") {
      modules.push_back(std::make_unique<TestModule>(
          "a", std::vector<Step>{{c.reader_at, "read", [](Context& ctx) { (void)ctx.runtime.analytics.Get(); }}}));
    }
    modules.push_back(std::make_unique<TestModule>(
        "w", std::vector<Step>{{92, "write", [](Context& ctx) { ctx.runtime.analytics.Set(std::make_shared<Marker>()); }},
                               {92, "own read", [](Context& ctx) { (void)ctx.runtime.analytics.Get(); }}}));
    if (std::string(c.reader_module) == "x") {
      modules.push_back(std::make_unique<TestModule>(
          "x", std::vector<Step>{{c.reader_at, "read", [](Context& ctx) { (void)ctx.runtime.analytics.Get(); }}}));
    }
    Runtime runtime;
    modulewiring::Run(runtime, modules, Deps{});
    std::vector<std::string> faults;
    for (const BootTrace::Fault& fault : runtime.trace.Faults()) faults.push_back(fault.text);
    EXPECT_EQ(faults, c.faults);
  }
}

TEST_F(BootTest, AFieldTheAppHostSeedsBeforeBootIsReadFreelyAndNotWrittenAgain) {
  Runtime runtime;
  auto seeded = std::make_shared<Marker>();
  ASSERT_TRUE(runtime.analytics.Set(seeded));
  Modules modules;
  modules.push_back(std::make_unique<TestModule>(
      "m", std::vector<Step>{{10, "read", [](Context& ctx) { (void)ctx.runtime.analytics.Get(); }},
                             {20, "write", [](Context& ctx) { ctx.runtime.analytics.Set(std::make_shared<Marker>()); }}}));
  modulewiring::Run(runtime, modules, Deps{});

  EXPECT_EQ(runtime.analytics.Get(), seeded);
  EXPECT_EQ(runtime.trace.Steps()[0].reads, std::vector<std::string>{"Analytics"});
  std::vector<std::string> faults;
  for (const BootTrace::Fault& fault : runtime.trace.Faults()) faults.push_back(fault.text);
  EXPECT_EQ(faults, std::vector<std::string>{R"(20 m "write" writes Analytics again after app host)"});
}

TEST_F(BootTest, ReadsOutsideTheBootThreadAreNotStepReads) {
  Runtime runtime;
  Modules modules;
  modules.push_back(std::make_unique<TestModule>(
      "m", std::vector<Step>{{10, "reads on another task", [](Context& ctx) {
                                std::promise<void> done;
                                safego::Go("read-elsewhere", [&] {
                                  (void)ctx.runtime.analytics.Get();
                                  done.set_value();
                                });
                                done.get_future().wait();
                              }},
                             {20, "write", [](Context& ctx) { ctx.runtime.analytics.Set(std::make_shared<Marker>()); }}}));
  modulewiring::Run(runtime, modules, Deps{});
  EXPECT_TRUE(runtime.trace.Faults().empty());
  EXPECT_TRUE(runtime.trace.Steps()[0].reads.empty());
}

TEST_F(BootTest, AnUnfilledObjectAnswersEveryCallThroughTheDispatcherAsUnavailable) {
  BootTrace trace;
  Slot<shell::bindings::demo::DemoAPI> demo("Demo", trace);
  Modules modules;
  modules.push_back(std::make_unique<TestModule>("demo", std::vector<Step>{},
                                                 [&](const Context&) { return std::vector{Bound(demo)}; }));
  shell::shelllog::AppLogOutput output;
  shell::shelllog::Logger log(output);
  shell::events::Events hub(log);
  shell::runtime::RecordingFrontend frontend;
  const shell::runtime::Context shell_ctx{&frontend, &hub, "production"};
  shell::pagesink::RecordingPage page;

  const struct {
    const char* name;
    bool filled;
    const char* message;
    const char* answer;
  } cases[] = {
      {"unfilled, value method", false, R"(C{"name":"bindings.DemoAPI.Add","args":[1,2],"callbackID":"a"})",
       R"(c{"result":null,"error":"DemoAPI is not available in this build","callbackid":"a"})"},
      {"unfilled, method without results", false, R"(C{"name":"bindings.DemoAPI.Touch","args":[],"callbackID":"t"})",
       R"(c{"result":null,"error":"DemoAPI is not available in this build","callbackid":"t"})"},
      {"unfilled, by id", false, R"(c{"id":0,"args":[1,2],"callbackID":"i"})",
       R"(c{"result":null,"error":"DemoAPI is not available in this build","callbackid":"i"})"},
      {"filled", true, R"(C{"name":"bindings.DemoAPI.Add","args":[1,2],"callbackID":"f"})",
       R"(c{"result":3,"error":null,"callbackid":"f"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.filled && demo.Get() == nullptr) demo.Set(std::make_shared<shell::bindings::demo::DemoAPI>());
    Runtime runtime;
    std::vector<BoundEntry> entries = Bindings(runtime, modules);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, "DemoAPI");
    EXPECT_EQ(entries[0].filled, c.filled);
    std::vector<shell::bindings::BoundObject> objects;
    for (const BoundEntry& entry : entries) objects.push_back(entry.object);
    const shell::bindings::Bindings registry(log, std::move(objects), {});
    shell::dispatcher::Dispatcher dispatcher(log, registry, hub, shell_ctx);
    EXPECT_EQ(dispatcher.ProcessMessage(c.message, page).result, c.answer);
  }
}

}  // namespace
}  // namespace zolt::modulewiring
