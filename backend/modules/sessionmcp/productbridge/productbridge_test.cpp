#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/modules/sessionmcp/productbridge/confirm.h"
#include "backend/modules/sessionmcp/productbridge/gate.h"
#include "backend/modules/sessionmcp/productbridge/grant_file.h"
#include "backend/modules/sessionmcp/productbridge/page_testing.h"
#include "testsupport/temp_home.h"
#include "testsupport/unprivileged.h"

namespace zolt::sessionmcp::productbridge {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string ErrText(const Result<void>& r) { return r ? "" : r.error().Text(); }

TEST(ProductBridgeGate, NoncesAreAcceptedOnceWithinFiveMinutes) {
  std::atomic<std::int64_t> now{1'000'000};
  Gate gate([&] { return now.load(); });
  ASSERT_TRUE(gate.ResetBoot());
  const struct {
    std::string nonce;
    const char* error;
  } cases[] = {
      {"0123456789abcdef", ""},
      {"0123456789abcdef", "product-bridge nonce replayed"},
      {"0123456789ABCDEF", "product-bridge nonce required"},
      {"0123456789abcde", "product-bridge nonce required"},
      {"0123456789abcdef0", "product-bridge nonce required"},
      {"0123456789abcdef01", ""},
      {"0123456789abcdeg", "product-bridge nonce required"},
      {"", "product-bridge nonce required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nonce);
    EXPECT_EQ(ErrText(gate.ConsumeNonce(c.nonce)), c.error);
  }
  now += kNonceWindowMs;
  EXPECT_EQ(ErrText(gate.ConsumeNonce("0123456789abcdef")), "product-bridge nonce replayed");
  now += 1;
  EXPECT_EQ(ErrText(gate.ConsumeNonce("0123456789abcdef")), "");
}

TEST(ProductBridgeGate, TheNonceCacheSaturatesAtItsCapAndFreesWithTime) {
  std::atomic<std::int64_t> now{5'000'000};
  Gate gate([&] { return now.load(); });
  ASSERT_TRUE(gate.ResetBoot());
  char nonce[32];
  for (std::size_t i = 0; i < kNonceCache; ++i) {
    std::snprintf(nonce, sizeof nonce, "%016zx", i);
    ASSERT_TRUE(gate.ConsumeNonce(nonce)) << i;
  }
  EXPECT_EQ(ErrText(gate.ConsumeNonce("ffffffffffffffff")), "product-bridge nonce cache is full");
  EXPECT_EQ(ErrText(gate.ConsumeNonce("0000000000000000")), "product-bridge nonce replayed");
  now += kNonceWindowMs + 1;
  EXPECT_EQ(ErrText(gate.ConsumeNonce("ffffffffffffffff")), "");
  // A new boot forgets every nonce.
  ASSERT_TRUE(gate.ResetBoot());
  EXPECT_EQ(ErrText(gate.ConsumeNonce("ffffffffffffffff")), "");
}

TEST(ProductBridgeGate, GrantsHoldForTheirBootOnly) {
  Gate gate;
  EXPECT_EQ(gate.Issue("/w").error().Text(), "product-bridge is not serving");
  ASSERT_TRUE(gate.ResetBoot());
  auto grant = gate.Issue("/w");
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(grant->id.size(), 32u);
  EXPECT_EQ(grant->boot_id, 1u);
  EXPECT_EQ(ErrText(gate.VerifyGrant(grant->id)), "");
  EXPECT_EQ(ErrText(gate.VerifyGrant("")), "product-bridge grant required");
  EXPECT_EQ(ErrText(gate.VerifyGrant(std::string(32, 'a'))), "product-bridge grant is not valid for this desktop boot");
  ASSERT_TRUE(gate.ResetBoot());
  EXPECT_EQ(gate.BootID(), 2u);
  EXPECT_EQ(ErrText(gate.VerifyGrant(grant->id)), "product-bridge grant is not valid for this desktop boot");
  // The MAC binds root, boot and id.
  const std::string key(64, 'k');
  const std::string mac = GrantMAC(key, "/w", 1, "g");
  EXPECT_EQ(mac.size(), 64u);
  EXPECT_NE(mac, GrantMAC(key, "/w2", 1, "g"));
  EXPECT_NE(mac, GrantMAC(key, "/w", 2, "g"));
  EXPECT_NE(mac, GrantMAC(key, "/w", 1, "h"));
}

json ReadJson(const fs::path& path) {
  return json::parse(testsupport::TempHome::Read(path).value_or(""), nullptr, false);
}

TEST(ProductBridgeGrantFile, EachBootRewritesAnOwnerOnlyFileWithTheSameURL) {
  testsupport::TempHome home;
  const fs::path agent = home.agent_home();
  const fs::path path = GrantFilePath(agent);
  ASSERT_FALSE(path.empty());
  Gate gate;
  const std::string url = "http://127.0.0.1:4100/mcp/product-bridge/0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(gate.ResetBoot());
  ASSERT_TRUE(PublishGrantFile(gate, url, agent));
  const json first = ReadJson(path);
  EXPECT_EQ(first["schema"], "zolt.product_bridge.grant.v1");
  EXPECT_EQ(first["url"], url);
  EXPECT_EQ(first["boot_id"], 1);
  EXPECT_EQ(first["workspace"], fs::absolute(agent).string());
  EXPECT_EQ(ErrText(gate.VerifyGrant(first["grant"].get<std::string>())), "");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A restart of the listener: a new boot, the old grant refused.
  ASSERT_TRUE(gate.ResetBoot());
  ASSERT_TRUE(PublishGrantFile(gate, url, agent));
  const json second = ReadJson(path);
  EXPECT_EQ(second["url"], url);
  EXPECT_EQ(second["boot_id"], 2);
  EXPECT_EQ(ErrText(gate.VerifyGrant(first["grant"].get<std::string>())),
            "product-bridge grant is not valid for this desktop boot");
  EXPECT_EQ(ErrText(gate.VerifyGrant(second["grant"].get<std::string>())), "");
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Another user cannot read it, even with every directory on the way open.
  for (fs::path dir = path.parent_path(); dir != home.root().parent_path(); dir = dir.parent_path()) {
    ::chmod(dir.c_str(), 0711);
  }
  auto opened = testsupport::OpenErrnoAsUnprivileged(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(*opened, EACCES);

  RetractGrantFile(agent);
  EXPECT_FALSE(fs::exists(path));
}

TEST(ProductBridgeGrantFile, NeverWritesThroughALinkAndRetractsOnlyRegularFiles) {
  testsupport::TempHome home;
  const fs::path agent = home.agent_home();
  const fs::path path = GrantFilePath(agent);
  Gate gate;
  ASSERT_TRUE(gate.ResetBoot());
  const fs::path elsewhere = home.root() / "elsewhere";
  fs::create_symlink(elsewhere, path);
  EXPECT_FALSE(PublishGrantFile(gate, "http://127.0.0.1:1/x", agent));
  EXPECT_FALSE(fs::exists(elsewhere));
  RetractGrantFile(agent);
  EXPECT_TRUE(fs::is_symlink(path));
  fs::remove(path);
  fs::create_directory(path);
  RetractGrantFile(agent);
  EXPECT_TRUE(fs::is_directory(path));
}

TEST(ProductBridgeConfirm, SummaryAndTables) {
  EXPECT_EQ(ConfirmSummary("send_message", "  {} "), "send_message");
  EXPECT_EQ(ConfirmSummary("send_message", "null"), "send_message");
  const std::string exact(280, 'x');
  EXPECT_EQ(ConfirmSummary("t", exact), "t " + exact);
  EXPECT_EQ(ConfirmSummary("t", exact + "y"), "t " + std::string(277, 'x') + "...");
  EXPECT_EQ(Privilege("list_sessions"), "auto");
  EXPECT_EQ(Privilege("send_message"), "confirm");
  EXPECT_EQ(Privilege("no_such_tool"), "confirm");
  EXPECT_EQ(ProfileOf("generate_image"), "image-generation");
  EXPECT_EQ(ProfileOf("computer_use_open_permissions"), "computer-use");
  EXPECT_EQ(ProfileOf("send_message"), "sessions");
}

TEST(ProductBridgeConfirm, TheUserAnswersOneConfirmationAtATime) {
  RecordingPage page;
  Confirmations confirmations(page.Window());
  auto first = std::async(std::launch::async, [&] {
    return ErrText(confirmations.Confirm(ctx::Context::Background(), "send_message", R"({"text":"hi"})"));
  });
  const std::string id = page.WaitRequest(1);
  ASSERT_EQ(id.size(), 32u);
  {
    std::lock_guard lock(page.mu);
    EXPECT_EQ(page.requests[0]["tool_name"], "send_message");
    EXPECT_EQ(page.requests[0]["summary"], R"(send_message {"text":"hi"})");
    EXPECT_EQ(page.requests[0]["expires_in_ms"], 120000);
  }
  EXPECT_EQ(ErrText(confirmations.Confirm(ctx::Context::Background(), "slack_send", "{}")),
            "another product-bridge confirmation is already waiting");
  EXPECT_TRUE(confirmations.ResolveProductBridgeConfirmation(" " + id + " ", true));
  EXPECT_EQ(first.get(), "");
  EXPECT_FALSE(confirmations.ResolveProductBridgeConfirmation(id, false));

  auto declined = std::async(std::launch::async, [&] {
    return ErrText(confirmations.Confirm(ctx::Context::Background(), "send_message", "{}"));
  });
  EXPECT_TRUE(confirmations.ResolveProductBridgeConfirmation(page.WaitRequest(2), false));
  EXPECT_EQ(declined.get(), "the user declined this product-bridge action");

  auto call = ctx::WithCancel(ctx::Context::Background());
  auto abandoned = std::async(std::launch::async, [&] {
    return ErrText(confirmations.Confirm(call.context, "send_message", "{}"));
  });
  page.WaitRequest(3);
  call.cancel();
  EXPECT_TRUE(abandoned.get().starts_with("product-bridge confirmation ended before dispatch: "));

  page.attached = false;
  EXPECT_FALSE(confirmations.HasSurface());
  EXPECT_EQ(ErrText(confirmations.Confirm(ctx::Context::Background(), "send_message", "{}")), kNoSurface);
}

TEST(ProductBridgeConfirm, AnAnswerAfterTheWaitIsRefused) {
  RecordingPage page;
  Confirmations confirmations(page.Window(), 200ms);  // 120 s, shortened.
  EXPECT_EQ(ErrText(confirmations.Confirm(ctx::Context::Background(), "send_message", "{}")),
            "product-bridge confirmation timed out");
  EXPECT_FALSE(confirmations.ResolveProductBridgeConfirmation(page.WaitRequest(1), true));
}

}  // namespace
}  // namespace zolt::sessionmcp::productbridge
