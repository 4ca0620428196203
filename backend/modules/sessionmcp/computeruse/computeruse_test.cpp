// The computer-use control round trip against a page answering through the
// real dispatcher; calls carry envelopes signed and verified as on the wire.

#include "backend/modules/sessionmcp/computeruse/computeruse.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "backend/modules/sessionmcp/envelope/verifier.h"
#include "backend/modules/sessionmcp/pagebridge/page_testing.h"
#include "backend/primitives/auditport/auditport.h"
#include "testsupport/mcpclient/mcpclient.h"

namespace zolt::sessionmcp::computeruse {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kSecret[] = "secret-for-tests";
constexpr char kAudience[] = "http://127.0.0.1:1/mcp/token";
const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'000));

// The call context of a "computer-use" tool call with the given envelopes
// verified (none: unverified).
ctx::Context CallFor(const std::string& tool, const testsupport::CallerOrigin* origin, bool identity = true,
                     const ctx::Context& parent = ctx::Context::Background()) {
  if (!identity) return parent;
  envelope::IdentityVerifier identity_verifier(kSecret, kAudience);
  envelope::ContextVerifier context_verifier(kSecret, kAudience);
  const testsupport::CallerSigner signer{.secret = kSecret, .audience = kAudience, .session_id = "s-1"};
  const std::string meta = testsupport::SignedCallerMeta(signer, tool, "", origin);
  auto verified = envelope::ContextWithVerifiedCallerIdentity(parent, "computer-use", tool, "", meta,
                                                              &identity_verifier, &context_verifier);
  EXPECT_TRUE(verified.has_value()) << verified.error().Text();
  return verified ? *verified : parent;
}

class AuditLog {
 public:
  AuditLog() {
    auditport::SetEmitter([this](const auditport::Event& e) {
      const std::lock_guard lock(mu_);
      names_.push_back(e.name);
      fields_.push_back(e.fields.size());
    });
  }
  ~AuditLog() { auditport::SetEmitter(nullptr); }
  std::vector<std::string> Names() {
    const std::lock_guard lock(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<std::size_t> fields_;
};

struct Fixture {
  explicit Fixture(std::chrono::nanoseconds wait = 30s)
      : bridge({.emit = pagebridge::EmitToPage, .reply_wait = wait, .now = [] { return kNow; }}),
        page({shell::bindings::Bind(&bridge)}, {"computer_use_mcp:control"}) {
    bridge.SetContext(page.window());
  }
  // The page answers the next request with `ok`, `err` and `released`.
  std::thread Answer(bool ok, std::string err, std::string released) {
    return std::thread([this, ok, err, released] {
      const auto events = page.WaitEvents(1);
      if (events.empty()) return;
      page.Call("ComputerUseMcpBridge.ReportControlResult",
                json::array({events[0].payload["req_id"], ok, err, released}));
    });
  }
  ComputerUseMcpBridge bridge;
  pagebridge::testing::TestPage page;
};

TEST(ComputerUseBridge, AStopWithoutAVerifiedLocalTurnEmitsNothing) {
  const testsupport::CallerOrigin im{.origin_kind = "im", .im_channel = "feishu", .source_turn_id = "t-1"};
  const testsupport::CallerOrigin no_turn{.origin_kind = "desktop_local"};
  struct Case {
    const char* name;
    ctx::Context call;
  };
  const std::vector<Case> cases = {
      {"no envelopes", CallFor("computer_use_stop", nullptr, false)},
      {"identity only", CallFor("computer_use_stop", nullptr)},
      {"im origin", CallFor("computer_use_stop", &im)},
      {"no source turn", CallFor("computer_use_stop", &no_turn)},
  };
  Fixture f;
  for (const Case& c : cases) {
    auto result = f.bridge.Control(c.call, "r1", "stop", "", "");
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().Text(),
              "Computer Use stop requires a verified local caller and source turn. Update the bundled kernel or use "
              "Zolt Stop or the emergency shortcut")
        << c.name;
  }
  EXPECT_TRUE(f.page.Events().empty());
}

TEST(ComputerUseBridge, AVerifiedStopEmitsOneControlRequest) {
  AuditLog audit;
  const testsupport::CallerOrigin local{.source_turn_id = "turn-7"};
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> own_deadline;
    std::string released;
    std::int64_t want_deadline_ms;
    std::vector<std::string> want_audit;
  };
  const std::int64_t now_ms = 1'800'000'000'000;
  const std::vector<Case> cases = {
      {"browser released", std::nullopt, "browser", now_ms + 15'000, {"computer_use_stopped"}},
      {"host released, own deadline earlier", 5s, "host", now_ms + 5'000, {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    const std::size_t audited = audit.Names().size();
    std::optional<ctx::Cancelable> deadline;
    ctx::Context parent = ctx::Context::Background();
    if (c.own_deadline) {
      deadline = ctx::WithTimeout(parent, *c.own_deadline);
      parent = deadline->context;
    }
    std::thread page = f.Answer(true, "", c.released);
    auto result = f.bridge.Control(CallFor("computer_use_stop", &local, true, parent), "req-stop", "stop", "", "");
    page.join();
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().Text();
    const auto events = f.page.Events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].name, "computer_use_mcp:control");
    const json& payload = events[0].payload;
    EXPECT_EQ(payload["req_id"], "req-stop");
    EXPECT_EQ(payload["op"], "stop");
    EXPECT_EQ(payload["caller_session_id"], "s-1");
    EXPECT_EQ(payload["source_turn_id"], "turn-7");
    EXPECT_FALSE(payload.contains("mode"));
    EXPECT_FALSE(payload.contains("confirmation"));
    // The own deadline is read against a moving clock: a generous bound.
    EXPECT_LE(payload["deadline_ms"].get<std::int64_t>(), c.want_deadline_ms) << c.name;
    EXPECT_GT(payload["deadline_ms"].get<std::int64_t>(), c.want_deadline_ms - 3'000) << c.name;
    const auto names = audit.Names();
    EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(audited), names.end()),
              c.want_audit)
        << c.name;
  }
}

TEST(ComputerUseBridge, StartOutcomes) {
  AuditLog audit;
  struct Case {
    const char* name;
    bool ok;
    std::string err;
    std::string want;  // "" for success.
    std::vector<std::string> want_audit;
  };
  const std::vector<Case> cases = {
      {"ok", true, "", "", {"computer_use_started"}},
      {"blank error", false, "  ", "Computer Use control request failed", {}},
      {"error as reported", false, " busy ", " busy ", {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    const std::size_t audited = audit.Names().size();
    std::thread page = f.Answer(c.ok, c.err, "");
    auto result = f.bridge.Control(ctx::Context::Background(), "req-start", "start", "browser", "tool_kind");
    page.join();
    EXPECT_EQ(result ? "" : result.error().Text(), c.want) << c.name;
    const auto events = f.page.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, (json{{"req_id", "req-start"}, {"op", "start"}, {"mode", "browser"},
                                       {"confirmation", "tool_kind"}}));
    const auto names = audit.Names();
    EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(audited), names.end()),
              c.want_audit)
        << c.name;
  }
}

TEST(ComputerUseBridge, NoWindowTimeoutAndCancellation) {
  ComputerUseMcpBridge windowless({.emit = nullptr});
  EXPECT_EQ(windowless.Control(ctx::Context::Background(), "r", "start", "browser", "").error().Text(),
            "desktop UI is not ready to control Computer Use");

  Fixture timed(200ms);
  EXPECT_EQ(timed.bridge.Control(ctx::Context::Background(), "r", "start", "browser", "").error().Text(),
            "timed out waiting for the desktop UI to control Computer Use");
  // The late report is dropped.
  timed.page.Call("ComputerUseMcpBridge.ReportControlResult", json::array({"r", true, "", ""}));

  Fixture cancelled;
  ctx::Cancelable call = ctx::WithCancel(ctx::Context::Background());
  auto pending = std::async(std::launch::async,
                            [&] { return cancelled.bridge.Control(call.context, "r", "start", "browser", ""); });
  cancelled.page.WaitEvents(1);
  call.cancel();
  auto result = pending.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(errors::Is(result.error(), ctx::ErrCanceled));
  call.cancel();
  EXPECT_TRUE(errors::Is(cancelled.bridge.Control(call.context, "r2", "start", "browser", "").error(),
                         ctx::ErrCanceled));
}

}  // namespace
}  // namespace zolt::sessionmcp::computeruse
