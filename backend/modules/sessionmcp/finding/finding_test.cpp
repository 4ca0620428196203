// Finding admission over verified envelopes, and path scopes inside a real
// git worktree with real symbolic links.

#include "backend/modules/sessionmcp/finding/finding.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/ascii/ascii.h"
#include "testsupport/mcpclient/mcpclient.h"
#include "testsupport/temp_home.h"

namespace zolt::sessionmcp::finding {
namespace {

namespace fs = std::filesystem;

constexpr char kSecret[] = "finding-secret";
constexpr char kAudience[] = "http://127.0.0.1:1/mcp/t";

ctx::Context CallWith(const std::string& tool, const testsupport::CallerOrigin* origin, bool signed_call = true) {
  if (!signed_call) return ctx::Context::Background();
  envelope::IdentityVerifier identity(kSecret, kAudience);
  envelope::ContextVerifier context(kSecret, kAudience);
  const testsupport::CallerSigner signer{.secret = kSecret, .audience = kAudience, .session_id = "s-1"};
  auto verified = envelope::ContextWithVerifiedCallerIdentity(
      ctx::Context::Background(), "sessions", tool, "", testsupport::SignedCallerMeta(signer, tool, "", origin),
      &identity, &context);
  EXPECT_TRUE(verified.has_value()) << verified.error().Text();
  return verified ? *verified : ctx::Context::Background();
}

// SHA-256 through OpenSSL's digest interface, apart from the code under test.
std::string OpenSSLSha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

TEST(FindingAdmission, OnlyVerifiedLocalDesktopCallers) {
  const testsupport::CallerOrigin local{.source_turn_id = "turn-1"};
  const testsupport::CallerOrigin no_turn{};
  const testsupport::CallerOrigin im{.origin_kind = "im", .im_channel = "feishu"};
  const testsupport::CallerOrigin remote{.origin_kind = "unknown_or_remote"};
  struct Case {
    const char* name;
    ctx::Context call;
    bool turn_required;
    std::string want;  // "" when admitted.
  };
  const std::vector<Case> cases = {
      {"unsigned", CallWith("send_finding", nullptr, false), false,
       "this tool requires a verified per-call session identity; update the bundled zolt-cli"},
      {"identity without context", CallWith("upsert_session_manifest", nullptr), false,
       "this tool requires verified caller origin context; update the bundled zolt-cli"},
      {"im origin", CallWith("get_session_manifest", &im), false,
       "proactive findings are available only to an ordinary local desktop session"},
      {"remote origin", CallWith("get_session_manifest", &remote), false,
       "proactive findings are available only to an ordinary local desktop session"},
      {"send without a turn", CallWith("send_finding", &no_turn), true,
       "send_finding requires a verified source turn id; update the bundled zolt-cli"},
      {"other tool without a turn", CallWith("search_session_manifests", &no_turn), false, ""},
      {"send with a turn", CallWith("send_finding", &local), true, ""},
  };
  for (const Case& c : cases) {
    auto admitted = RequireVerifiedFindingCaller(c.call, c.turn_required);
    EXPECT_EQ(admitted ? "" : admitted.error().Text(), c.want) << c.name;
    if (admitted) {
      EXPECT_EQ(admitted->session_id, "s-1");
    }
  }
}

TEST(FindingHashes, DomainHashMatchesAnIndependentVector) {
  // Fixed vector: SHA-256 of "zolt.proactive_finding.repository_id.v1" "\0" "repo-key".
  EXPECT_EQ(FindingDomainHash(kRepositoryIDDomain, {"  repo-key \n"}),
            "9f1f29a76df142a28f6c47e2aca9d64a664538927edfce97cec7791bbb0caa10");
  const std::string worktree(64, 'a');
  EXPECT_EQ(FindingDomainHash(kPathTokenDomain, {worktree, "src/x"}),
            OpenSSLSha256Hex(std::string(kPathTokenDomain) + '\0' + worktree + '\0' + "src/x"));
  EXPECT_TRUE(ValidFindingSHA256(worktree));
  EXPECT_FALSE(ValidFindingSHA256(std::string(64, 'A')));
  EXPECT_FALSE(ValidFindingSHA256(std::string(63, 'a')));
  EXPECT_FALSE(ValidFindingSHA256(std::string(63, 'a') + "g"));
}

class Worktree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = home_.root() / "repo";
    fs::create_directories(root_ / "src");
    ASSERT_EQ(std::system(fmt::format("git init -q '{}'", root_.string()).c_str()), 0);
    std::ofstream(root_ / "file.txt") << "x";
    std::ofstream(root_ / "src" / "inner.txt") << "y";
    fs::create_directory_symlink(root_ / "src", root_ / "link");
    fs::create_symlink(root_ / "file.txt", root_ / "leaflink");
    fs::create_directory_symlink(home_.root(), root_ / "escape");
    std::ofstream(home_.root() / "outside.txt") << "z";
    auto scope = FindingWorkspaceScopeFromFacts({.workspace_ref = (root_ / "src").string(),
                                                 .repository_key = "repo-key",
                                                 .worktree_root = root_.string(),
                                                 .revision = " wr3_nogit ",
                                                 .is_git = true});
    ASSERT_TRUE(scope.has_value()) << scope.error().Text();
    scope_ = *scope;
  }
  testsupport::TempHome home_;
  fs::path root_;
  WorkspaceScope scope_;
};

TEST_F(Worktree, WorkspaceScopeIsHashed) {
  EXPECT_EQ(scope_.repository_id, FindingDomainHash(kRepositoryIDDomain, {"repo-key"}));
  EXPECT_EQ(scope_.worktree_id,
            OpenSSLSha256Hex(std::string(kWorktreeIDDomain) + '\0' + fs::canonical(root_).string()));
  EXPECT_EQ(scope_.display_name, "repo");
  EXPECT_EQ(scope_.revision, "wr3_nogit");
  struct Case {
    const char* name;
    WorkspaceFacts facts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not git", {.workspace_ref = root_.string(), .repository_key = "k", .worktree_root = root_.string()},
       "verified git workspace is unavailable"},
      {"cwd outside", {.workspace_ref = home_.root().string(), .repository_key = "k", .worktree_root = root_.string(),
                       .is_git = true},
       "session cwd escapes the verified worktree"},
      {"no key", {.workspace_ref = root_.string(), .worktree_root = root_.string(), .is_git = true},
       "repository identity is unavailable"},
      {"missing root", {.workspace_ref = "/nope", .repository_key = "k", .worktree_root = "/nope/x", .is_git = true},
       "verified worktree root is unavailable"},
  };
  for (const Case& c : cases) {
    auto scope = FindingWorkspaceScopeFromFacts(c.facts);
    ASSERT_FALSE(scope.has_value()) << c.name;
    EXPECT_EQ(scope.error().Text(), c.want) << c.name;
  }
}

TEST_F(Worktree, PathScopes) {
  struct Case {
    const char* name;
    std::string path;
    std::string access;
    std::string want;  // The display path, or "!" + the refusal.
    std::size_t tokens = 0;
  };
  const std::vector<Case> cases = {
      {"the root itself", ".", "read", "!path must name an item inside the workspace"},
      {"the root's parent", "..", "read", "!path is outside the verified workspace"},
      {"missing two levels", "new/deeper/file.txt", " write ", "new/deeper/file.txt", 3},
      {"existing file", (root_ / "src" / "inner.txt").string(), "read", "src/inner.txt", 2},
      {"link higher up inside", "link/inner.txt", "dependency", "src/inner.txt", 2},
      {"below a regular file", "file.txt/x/y", "read", "!new path must descend from an existing directory"},
      {"symlinked leaf", "leaflink", "read", "!path ancestor is not a regular file or directory"},
      {"missing under a link leaf", "escape/other", "read", "!path ancestor is not a regular file or directory"},
      {"link leading out", "escape/outside.txt", "read", "!path is outside the verified workspace"},
      {"glob star", "src/*.cc", "read", "!path globs are not allowed"},
      {"glob bracket", "src/[ab]", "read", "!path globs are not allowed"},
      {"capital access", "file.txt", "Write", "!path access is invalid"},
  };
  for (const Case& c : cases) {
    auto resolved = ResolveFindingPathScope(scope_, " " + root_.string() + " ", c.path, c.access);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(resolved.has_value()) << c.name;
      EXPECT_EQ("!" + resolved.error().Text(), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(resolved.has_value()) << c.name << ": " << resolved.error().Text();
    EXPECT_EQ(resolved->scope.display_relative, c.want) << c.name;
    EXPECT_EQ(resolved->scope.workspace_id, scope_.worktree_id);
    EXPECT_EQ(resolved->scope.access, std::string(ascii::TrimSpace(c.access)));
    EXPECT_EQ(resolved->scope.canonical_ref,
              "path_ref_" + OpenSSLSha256Hex(std::string(kPathRefDomain) + '\0' + scope_.worktree_id + '\0' + c.want))
        << c.name;
    ASSERT_EQ(resolved->match_tokens.size(), c.tokens) << c.name;
    EXPECT_EQ(resolved->match_tokens.front(),
              OpenSSLSha256Hex(std::string(kPathTokenDomain) + '\0' + scope_.worktree_id + '\0' + c.want));
  }
  EXPECT_EQ(ResolveFindingPathScope({.worktree_id = "short"}, root_.string(), "file.txt", "read").error().Text(),
            "workspace identity is unavailable");
  EXPECT_EQ(ResolveFindingPathScope(scope_, "/does/not/exist", "file.txt", "read").error().Text(),
            "workspace root is unavailable");
  // The same relative path in another worktree has another reference.
  WorkspaceScope other = scope_;
  other.worktree_id = std::string(64, 'b');
  EXPECT_NE(ResolveFindingPathScope(other, root_.string(), "file.txt", "read")->scope.canonical_ref,
            ResolveFindingPathScope(scope_, root_.string(), "file.txt", "read")->scope.canonical_ref);
}

TEST_F(Worktree, CallerResolution) {
  const std::string hash(64, 'c');
  const auto facts = [this](const std::string& cwd) -> Result<WorkspaceFacts> {
    return WorkspaceFacts{.workspace_ref = cwd, .repository_key = "repo-key", .worktree_root = root_.string(),
                          .revision = "wr3_0123456789abcdef", .is_git = true};
  };
  SystemResolver resolver({.agent_dir = home_.agent_home(),
                           .device_scope_hash = [&]() -> Result<std::string> { return hash; },
                           .user_scope_hash = [&]() -> Result<std::string> { return hash; },
                           .workspace_facts = facts});
  home_.Write("sessions/s-ok.jsonl",
              nlohmann::json{{"type", "session"}, {"id", "s-ok"}, {"cwd", (root_ / "src").string()}, {"surface", "code"}}
                      .dump() +
                  "\n");
  auto caller = resolver.ResolveCaller(" s-ok ");
  ASSERT_TRUE(caller.has_value()) << caller.error().Text();
  EXPECT_EQ(caller->fields.surface, "code");
  EXPECT_EQ(caller->fields.trust_domain, "desktop_local");
  EXPECT_EQ(caller->fields.workspace.worktree_id, scope_.worktree_id);
  EXPECT_EQ(caller->worktree_root, fs::canonical(root_));

  // Reserved device names stay refused as session ids on every platform.
  for (const char* id : {"CON", "com1", "lpt9", "a.b", ""}) {
    EXPECT_EQ(resolver.ResolveCaller(id).error().Text(), "session identity is unavailable") << id;
  }
  EXPECT_EQ(resolver.ResolveCaller(std::string(129, 'a')).error().Text(), "session identity is unavailable");
  for (const char* id : {"com0", "con1"}) {
    EXPECT_EQ(resolver.ResolveCaller(id).error().Text(), "session header is unavailable") << id;
  }
  SystemResolver bad_device({.agent_dir = home_.agent_home(),
                             .device_scope_hash = []() -> Result<std::string> { return std::string(64, 'C'); },
                             .user_scope_hash = [&]() -> Result<std::string> { return hash; },
                             .workspace_facts = facts});
  EXPECT_EQ(bad_device.ResolveCaller("s-ok").error().Text(), "device scope is unavailable");
  SystemResolver no_workspace({.agent_dir = home_.agent_home(),
                               .device_scope_hash = [&]() -> Result<std::string> { return hash; },
                               .user_scope_hash = [&]() -> Result<std::string> { return hash; }});
  EXPECT_EQ(no_workspace.ResolveCaller("s-ok").error().Text(), "finding system resolver is unavailable");
}

}  // namespace
}  // namespace zolt::sessionmcp::finding
