// The permit exchange's records and refusal classification, and a
// consumer's window scope with a recording port.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/computeruse/contract.h"
#include "backend/adapters/sidecar/computeruse/windows.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sidecar::computeruse {
namespace {

using nlohmann::json;

TEST(ComputerUseRefusal, KindFromBody) {
  struct Case {
    std::string body;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {R"({"code":"computer-use.stale_owner","message":"x"})", "refused_stale_owner"},
      {R"({"code":"computer-use.busy"})", "refused_busy"},
      {R"({"code":"computer-use.expired"})", "refused_expired"},
      {R"({"code":"computer-use.unsupported"})", "refused_unsupported"},
      {R"({"code":"computer-use.unauthorized"})", "refused_unauthorized"},
      {R"({"code":"computer-use.invalid_request"})", "refused_invalid_request"},
      // An unmapped namespaced code names its legacy code in the details.
      {R"({"code":"computer-use.later","details":{"legacyCode":"busy"}})", "refused_busy"},
      {R"({"code":"computer-use.later","details":"busy"})", "refused"},
      {R"({"code":"computer-use.later"})", "refused"},
      {R"("unauthorized")", "refused_unauthorized"},
      {R"("stale_owner")", "refused_stale_owner"},
      {R"({"code":"teapot"})", "refused"},
      {R"({"code":"busy"})", "refused_busy"},
      {"null", "refused"},
      {"", "refused"},
      {"<html>gateway</html>", "refused"},
      // One value is read; what follows it is not.
      {R"("expired" trailing)", "refused_expired"},
      // A value that does not end within the first 4096 bytes is not read.
      {R"({"pad":")" + std::string(5000, 'x') + R"(","code":"computer-use.busy"})", "refused"},
  };
  for (const Case& c : cases) EXPECT_EQ(RefusalKind(c.body), c.kind) << c.body.substr(0, 80);
}

TEST(ComputerUseWire, MembersPerCommand) {
  WireRecord wire{.producer_id = "P", .owner_key = "o", .session_id = "s", .operation_id = "op",
                  .mode = "host", .revision = "r1", .activation = "", .expected_activation = "",
                  .workstation_id = ""};
  wire.command = "exchange";
  const json exchange = json::parse(EncodeWire(wire));
  EXPECT_EQ(exchange["activation"], "");
  EXPECT_EQ(exchange["renewal_sequence"], 0);
  EXPECT_EQ(exchange["ack_sequence"], 0);
  EXPECT_FALSE(exchange.contains("mode"));

  wire.command = "revoke";
  const json revoke = json::parse(EncodeWire(wire));
  for (const char* key : {"activation", "renewal_sequence", "ack_sequence", "mode", "revision"}) {
    EXPECT_FALSE(revoke.contains(key)) << key;
  }
  EXPECT_EQ(revoke["producer_id"], "P");
  EXPECT_EQ(revoke["command"], "revoke");

  wire.command = "prepare";
  const json first = json::parse(EncodeWire(wire));
  EXPECT_EQ(first["mode"], "host");
  EXPECT_EQ(first["revision"], "r1");
  EXPECT_FALSE(first.contains("expected_activation"));
  EXPECT_FALSE(first.contains("workstation_id"));
  EXPECT_FALSE(first.contains("activation"));
  wire.expected_activation = "act-1";
  EXPECT_EQ(json::parse(EncodeWire(wire))["expected_activation"], "act-1");
}

TEST(ComputerUseReply, ActivationNullOrText) {
  auto empty = DecodeReply(R"({"producer_id":"P","activation":"","active":true})");
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->activation.has_value());
  EXPECT_EQ(*empty->activation, "");
  for (const char* body : {R"({"producer_id":"P","activation":null})", R"({"producer_id":"P"})"}) {
    auto none = DecodeReply(body);
    ASSERT_TRUE(none.has_value()) << body;
    EXPECT_FALSE(none->activation.has_value()) << body;
  }
  auto facts = DecodeReply(
      R"({"producer_id":"P","facts":[{"sequence":18446744073709551615,"session_id":"s","operation_id":"o","activation":"a","mode":"host","kind":"started"}]})");
  ASSERT_TRUE(facts.has_value());
  ASSERT_EQ(facts->facts.size(), 1u);
  EXPECT_EQ(facts->facts[0].sequence, 18446744073709551615ull);
  // One value is read, as the engine writes it; what follows is not.
  EXPECT_TRUE(DecodeReply(R"({"producer_id":"P"} )" "\n").has_value());
  for (const char* bad : {"[]", R"({"active":"yes"})", R"({"facts":[{"sequence":-1}]})", R"({"activation":5})", "{", ""}) {
    EXPECT_FALSE(DecodeReply(bad).has_value()) << bad;
  }
}

TEST(ComputerUseErrors, HeldTextsAndFailureKinds) {
  EXPECT_EQ(errors::Make<ComputerUseHeldError>(std::string(kReleasing)).Text(),
            "computer_use_releasing: this conversation's previous computer control is still finishing; allow again "
            "shortly");
  EXPECT_EQ(errors::Make<ComputerUseHeldError>(std::string(kBusy)).Text(),
            "computer_use_busy: another conversation still holds computer control; stop it there, then allow again");

  const Error uncertain = UncertainChannelError(Error("managed Computer Use channel failed (HTTP 502)"), "server", 502);
  EXPECT_TRUE(ComputerUseUnresponsive(uncertain));
  EXPECT_EQ(uncertain.Text(), "managed Computer Use channel failed (HTTP 502)");
  EXPECT_EQ(ComputerUseFailureKind(uncertain).kind, "server");
  EXPECT_EQ(ComputerUseFailureKind(uncertain).status, 502);

  const Error certain = ChannelError(Error("refused"), "refused_busy", 409);
  EXPECT_FALSE(ComputerUseUnresponsive(certain));
  EXPECT_EQ(ComputerUseFailureKind(certain).kind, "refused_busy");
  EXPECT_EQ(ComputerUseFailureKind(Error("plain")).kind, "local");

  const Error late = UncertainChannelError(errors::Wrap(ctx::ErrDeadlineExceeded, "post"), "transport", 0);
  EXPECT_EQ(ComputerUseFailureKind(late).kind, "deadline");
}

TEST(ComputerUseApps, Bounded) {
  std::string e_acute_64;
  for (int i = 0; i < 64; ++i) e_acute_64 += "\xC3\xA9";
  const std::string e_acute_65 = e_acute_64 + "\xC3\xA9";
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, {"a", "b", "c", "d", "e", "f", "g", "h"}},
      {{"   ", " Files ", "\t"}, {"Files"}},
      {{std::string(65, 'x'), std::string(64, 'y')}, {std::string(64, 'y')}},
      {{e_acute_65, e_acute_64}, {e_acute_64}},
      {{"ok", "bad\xFF", "also"}, {"ok", "also"}},
      // Dropped names do not count towards the eight.
      {{"", "1", "2", "3", "4", "5", "6", "7", " ", "8", "9"}, {"1", "2", "3", "4", "5", "6", "7", "8"}},
  };
  for (const Case& c : cases) EXPECT_EQ(BoundedComputerUseApps(c.in), c.out);
}

class WindowScope : public ::testing::Test {
 protected:
  ComputerUseWindowScopePort Port() {
    return {.activated =
                [this](const std::vector<std::string>& apps) {
                  std::string joined;
                  for (const std::string& app : apps) joined += (joined.empty() ? "" : ",") + app;
                  calls.push_back("hide:" + joined);
                },
            .ended = [this] { calls.push_back("restore"); }};
  }
  static ComputerUsePrepare Request(bool scoped) {
    return ComputerUsePrepare{.apps = {" Files ", "Terminal"}, .window_scope = scoped};
  }
  std::vector<std::string> calls;
};

TEST_F(WindowScope, HideParkUnparkRetire) {
  ComputerUseWindows windows(Port());
  windows.Requested(Request(true));
  windows.Observed(false, false);
  EXPECT_TRUE(calls.empty());
  windows.Observed(true, false);
  windows.Observed(true, false);  // Once per hiding.
  EXPECT_EQ(calls, (std::vector<std::string>{"hide:Files,Terminal"}));

  EXPECT_TRUE(windows.Parked(true, false));
  EXPECT_FALSE(windows.Parked(true, false));
  windows.Observed(true, false);  // Parked: only recorded.
  EXPECT_EQ(calls, (std::vector<std::string>{"hide:Files,Terminal", "restore"}));

  EXPECT_TRUE(windows.Parked(false, false));
  EXPECT_EQ(calls.back(), "hide:Files,Terminal");

  windows.Retired();
  windows.Retired();
  EXPECT_FALSE(windows.Parked(true, false));
  EXPECT_FALSE(windows.Parked(false, false));
  EXPECT_EQ(calls, (std::vector<std::string>{"hide:Files,Terminal", "restore", "hide:Files,Terminal", "restore"}));
}

TEST_F(WindowScope, UnscopedRevokingAndEmptyPort) {
  ComputerUseWindows unscoped(Port());
  unscoped.Requested(Request(false));
  for (int i = 0; i < 3; ++i) unscoped.Observed(true, false);
  EXPECT_TRUE(calls.empty());

  ComputerUseWindows revoking(Port());
  revoking.Requested(Request(true));
  EXPECT_TRUE(revoking.Parked(true, false));
  revoking.Observed(true, false);
  EXPECT_TRUE(revoking.Parked(false, true));  // Unparked while revoked: not hidden again.
  EXPECT_TRUE(calls.empty());
  revoking.Retired();
  EXPECT_TRUE(calls.empty());

  // Without a port every window action is a no-op.
  ComputerUseWindows none;
  none.Requested(Request(true));
  none.Observed(true, false);
  EXPECT_TRUE(none.Parked(true, false));
  EXPECT_TRUE(none.Parked(false, false));
  none.Retired();
  EXPECT_FALSE(none.Parked(true, false));
}

}  // namespace
}  // namespace zolt::sidecar::computeruse
