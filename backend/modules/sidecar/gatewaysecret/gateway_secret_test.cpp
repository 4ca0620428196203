// The gateway secret over real files: what the page gets from each member
// called through the binding registry, the owner-only file, entries that are
// no file of ours, and the status.

#include "backend/modules/sidecar/gatewaysecret/gateway_secret.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/sys/file_testing.h"
#include "shell/bindings/page_testing.h"
#include "testsupport/temp_home.h"
#include "testsupport/unprivileged.h"

namespace zolt::sidecar::gatewaysecret {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::TempHome;

using shell::bindings::PageAnswer;

// The page's side, with the secret's three calls.
class Page : public shell::bindings::BoundPage<GatewaySecretAPI> {
 public:
  using BoundPage::BoundPage;
  PageAnswer Get() { return Call("Get"); }
  PageAnswer Set(const std::string& secret) { return Call("Set", json::array({secret})); }
  PageAnswer Clear() { return Call("Clear"); }

};

std::string StatusJSON(const fs::path& agent_home) { return json(GatewaySecretStatus(agent_home)).dump(); }

fs::path SecretFile(const TempHome& home) { return home.agent_home() / "gateway-token"; }

TEST(GatewaySecret, SetStoresTheTrimmedSecretOwnerOnlyAndGetReturnsIt) {
  sys::ScopedUmaskForTest umask(0);  // The mode must not come from the umask.
  TempHome home;
  GatewaySecretAPI api(home.agent_home());
  Page page(api);
  EXPECT_EQ(page.Set(" s3cret \n"), (PageAnswer{"null", ""}));
  EXPECT_EQ(TempHome::Read(SecretFile(home)), "s3cret");
  EXPECT_EQ(sys::ModeOf(SecretFile(home)), 0600);
  EXPECT_EQ(page.Get(), (PageAnswer{R"("s3cret")", ""}));
  EXPECT_EQ(StatusJSON(home.agent_home()), R"({"kind":"available","store":"file"})");

  // A new secret replaces the old one whole and leaves no temporary file.
  EXPECT_EQ(page.Set("\tnext"), (PageAnswer{"null", ""}));
  EXPECT_EQ(page.Get(), (PageAnswer{R"("next")", ""}));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home.agent_home())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"gateway-token"});
}

TEST(GatewaySecret, BlankSecretOrClearRemovesTheFileAndNoFileIsNoFailure) {
  const struct {
    const char* name;
    bool stored_before;
    bool (*act)(Page& page);  // True when the answer was clean.
  } cases[] = {
      {"blank Set over a stored secret", true,
       [](Page& page) { return page.Set(" \n\t") == PageAnswer{"null", ""}; }},
      {"blank Set without a file", false,
       [](Page& page) { return page.Set("") == PageAnswer{"null", ""}; }},
      {"Clear twice over a stored secret", true,
       [](Page& page) {
         return page.Clear() == PageAnswer{"null", ""} && page.Clear() == PageAnswer{"null", ""};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    GatewaySecretAPI api(home.agent_home());
    Page page(api);
    if (c.stored_before) {
      ASSERT_EQ(page.Set("s3cret"), (PageAnswer{"null", ""}));
    }
    EXPECT_TRUE(c.act(page));
    EXPECT_FALSE(fs::exists(fs::symlink_status(SecretFile(home))));
    EXPECT_EQ(page.Get(), (PageAnswer{R"("")", ""}));
    EXPECT_EQ(StatusJSON(home.agent_home()), R"({"kind":"missing","store":"file"})");
  }
}

TEST(GatewaySecret, GetRestrictsAFileOthersCanReadToItsOwner) {
  TempHome home;
  home.Write("gateway-token", "from-before\n");
  fs::permissions(SecretFile(home), fs::perms(0644));
  GatewaySecretAPI api(home.agent_home());
  Page page(api);
  // The status only reads.
  EXPECT_EQ(StatusJSON(home.agent_home()), R"({"kind":"available","store":"file"})");
  EXPECT_EQ(sys::ModeOf(SecretFile(home)), 0644);
  EXPECT_EQ(page.Get(), (PageAnswer{R"("from-before")", ""}));
  EXPECT_EQ(sys::ModeOf(SecretFile(home)), 0600);
}

TEST(GatewaySecret, EntriesThatAreNoFileOfOursFailGetAndReadAsFileError) {
  const struct {
    const char* name;
    void (*make)(const TempHome& home);
    std::string error_part;
  } cases[] = {
      {"directory", [](const TempHome& home) { fs::create_directory(SecretFile(home)); },
       "gateway-token: not a file of data (d---------)"},
      {"link to a file", [](const TempHome& home) {
         home.Write("elsewhere", "linked-secret");
         fs::create_symlink(home.agent_home() / "elsewhere", SecretFile(home));
       },
       "too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    c.make(home);
    GatewaySecretAPI api(home.agent_home());
    Page page(api);
    const PageAnswer got = page.Get();
    EXPECT_EQ(got.result, R"("")");
    EXPECT_NE(got.error.find(c.error_part), std::string::npos) << got.error;
    EXPECT_EQ(StatusJSON(home.agent_home()), R"({"kind":"file_error","store":"file"})");
  }
}

TEST(GatewaySecret, FileOfAnotherUserIsRefused) {
  if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "only root can give a file to another user";
  TempHome home;
  home.Write("gateway-token", "theirs");
  ASSERT_EQ(::chown(SecretFile(home).c_str(), testsupport::kUnprivilegedUid, testsupport::kUnprivilegedGid), 0);
  ::chmod(SecretFile(home).c_str(), 0644);
  GatewaySecretAPI api(home.agent_home());
  Page page(api);
  const PageAnswer got = page.Get();
  EXPECT_EQ(got.result, R"("")");
  EXPECT_NE(got.error.find("file is not owned by the current user"), std::string::npos) << got.error;
  EXPECT_EQ(sys::ModeOf(SecretFile(home)), 0644) << "another user's file was changed";
  EXPECT_EQ(StatusJSON(home.agent_home()), R"({"kind":"file_error","store":"file"})");
}

TEST(GatewaySecret, SetReplacesALinkInsteadOfWritingThroughIt) {
  TempHome home;
  home.Write("elsewhere", "untouched");
  fs::create_symlink(home.agent_home() / "elsewhere", SecretFile(home));
  GatewaySecretAPI api(home.agent_home());
  Page page(api);
  EXPECT_EQ(page.Set("s3cret"), (PageAnswer{"null", ""}));
  EXPECT_EQ(TempHome::Read(home.agent_home() / "elsewhere"), "untouched");
  EXPECT_FALSE(fs::is_symlink(SecretFile(home)));
  EXPECT_EQ(page.Get(), (PageAnswer{R"("s3cret")", ""}));
}

TEST(GatewaySecret, SetOverADirectoryFailsAndLeavesNoTemporaryFile) {
  TempHome home;
  fs::create_directory(SecretFile(home));
  fs::create_directory(SecretFile(home) / "inside");
  GatewaySecretAPI api(home.agent_home());
  Page page(api);
  const PageAnswer got = page.Set("s3cret");
  EXPECT_EQ(got.result, "null");
  EXPECT_NE(got.error.find("rename temp"), std::string::npos) << got.error;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home.agent_home())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"gateway-token"});
  // Clear does not empty a directory someone put there.
  EXPECT_NE(page.Clear().error, "");
  EXPECT_TRUE(fs::is_directory(SecretFile(home) / "inside"));
}

TEST(GatewaySecret, StatusKinds) {
  const struct {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file.
    std::string json;
    std::string get;
  } cases[] = {
      {"no file", std::nullopt, R"({"kind":"missing","store":"file"})", R"("")"},
      {"only a line break", "\n", R"({"kind":"missing","store":"file"})", R"("")"},
      {"empty file", "", R"({"kind":"missing","store":"file"})", R"("")"},
      {"secret", "  abc \r\n", R"({"kind":"available","store":"file"})", R"("abc")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.content) home.Write("gateway-token", *c.content);
    EXPECT_EQ(StatusJSON(home.agent_home()), c.json);
    GatewaySecretAPI api(home.agent_home());
    Page page(api);
    EXPECT_EQ(page.Get(), (PageAnswer{c.get, ""}));
  }
}

TEST(GatewaySecret, StatusKeepsKindBeforeStoreInOrderedJSON) {
  const GatewaySecretStatusDto dto{.kind = "missing", .store = "file"};
  EXPECT_EQ(nlohmann::ordered_json(dto).dump(), R"({"kind":"missing","store":"file"})");
}

TEST(GatewaySecret, HardenRestrictsOnlyAnOpenSecretFile) {
  const struct {
    const char* name;
    std::optional<mode_t> mode;  // nullopt: no file.
    int repaired;
    std::optional<mode_t> after;
  } cases[] = {
      {"readable by others", 0644, 1, 0600},
      {"group writable", 0620, 1, 0600},
      {"already owner-only", 0600, 0, 0600},
      {"missing", std::nullopt, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.mode) {
      home.Write("gateway-token", "s3cret");
      fs::permissions(SecretFile(home), fs::perms(*c.mode));
    }
    const secretfile::SweepResult swept = HardenStoredGatewaySecret(home.agent_home());
    EXPECT_EQ(swept.repaired, c.repaired);
    EXPECT_FALSE(swept.err.has_value()) << swept.err->Text();
    EXPECT_EQ(sys::ModeOf(SecretFile(home)), c.after);
  }
}

TEST(GatewaySecret, HardenWithAnEmptyAgentHomeTouchesNothing) {
  TempHome home;
  home.Write("gateway-token", "s3cret");
  fs::permissions(SecretFile(home), fs::perms(0644));
  // A relative "gateway-token" would name a file in the working directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(home.agent_home());
  const secretfile::SweepResult swept = HardenStoredGatewaySecret("");
  fs::current_path(cwd);
  EXPECT_EQ(swept.repaired, 0);
  EXPECT_FALSE(swept.err.has_value());
  EXPECT_EQ(sys::ModeOf(SecretFile(home)), 0644);
}

}  // namespace
}  // namespace zolt::sidecar::gatewaysecret
