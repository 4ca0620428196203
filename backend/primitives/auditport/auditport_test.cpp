#include "backend/primitives/auditport/auditport.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::auditport {
namespace {

class AuditPort : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    SetEmitter([this](const Event& e) { seen_.push_back(e); });
  }
  void TearDown() override {
    SetEmitter({});
    ResetForTest();
  }
  std::vector<Event> seen_;
};

TEST_F(AuditPort, EmitReachesTheInstalledEmitterAndNothingWithoutOne) {
  Emit("policy_refused", "im", {Plain("leg", "imModuleGate"), Field{.key = "proxy_hash", .value = "u", .hash = true}});
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].name, "policy_refused");
  EXPECT_EQ(seen_[0].module, "im");
  ASSERT_EQ(seen_[0].fields.size(), 2u);
  EXPECT_EQ(std::get<std::string>(seen_[0].fields[0].value), "imModuleGate");
  EXPECT_FALSE(seen_[0].fields[0].hash);
  EXPECT_TRUE(seen_[0].fields[1].hash);

  SetEmitter({});
  Emit("policy_refused", "im", {});
  EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(AuditPort, EmitOnChangeEmitsOnlyWhenTheChangeValueOfItsKeyMoves) {
  const struct {
    const char* key;
    const char* change;
    bool emitted;
  } steps[] = {
      {"memoryEmbedder", "refused", true},  {"memoryEmbedder", "refused", false}, {"proxyLocked", "refused", true},
      {"memoryEmbedder", "hub", true},      {"memoryEmbedder", "hub", false},     {"memoryEmbedder", "refused", true},
  };
  std::size_t expected = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.key) + "=" + s.change);
    EmitOnChange("policy_refused", "memory", s.key, s.change, {Plain("key", s.key)});
    expected += s.emitted ? 1 : 0;
    ASSERT_EQ(seen_.size(), expected);
  }
}

TEST_F(AuditPort, APanickingEmitterIsContainedAndReported) {
  std::vector<std::string> reported;
  safego::SetPanicHandler([&](const Error& value, std::string_view) { reported.push_back(value.Text()); });
  SetEmitter([](const Event&) { throw Panic(std::string("sink broke")); });
  Emit("daemon_env_injected", "core", {Plain("leg", "x")});
  safego::SetPanicHandler({});
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], "sink broke");
}

TEST_F(AuditPort, EmitConfirmedAnswersTheEmittersConfirmation) {
  std::vector<std::string> reported;
  safego::SetPanicHandler([&](const Error& value, std::string_view) { reported.push_back(value.Text()); });
  const struct {
    const char* name;
    ConfirmedEmitter emitter;
    bool confirmed;
  } cases[] = {
      {"no emitter", {}, false},
      {"confirms", [](const Event& e) { return e.name == "policy_applied" && e.module == "core"; }, true},
      {"withholds", [](const Event&) { return false; }, false},
      {"panics", [](const Event&) -> bool { throw Panic(std::string("sink broke")); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetConfirmedEmitter(c.emitter);
    EXPECT_EQ(EmitConfirmed("policy_applied", "core", {Plain("generation", std::int64_t{3})}), c.confirmed);
  }
  SetConfirmedEmitter({});
  safego::SetPanicHandler({});
  EXPECT_EQ(reported, std::vector<std::string>{"sink broke"});
  EXPECT_TRUE(seen_.empty());  // The plain emitter is a separate slot.
}

}  // namespace
}  // namespace zolt::auditport
