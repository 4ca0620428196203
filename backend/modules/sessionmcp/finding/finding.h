#pragma once
// Who may use the proactive finding tools, and what their manifests may say:
// the admission check of a call (verified identity and context envelopes from
// an ordinary local desktop conversation), the resolution of the calling
// session to its manifest system fields and verified worktree root, and the
// resolution of a path the caller names to a workspace-relative, hashed
// reference with match tokens, refusing anything outside the worktree.
// Workspace and path identifiers are domain-separated SHA-256 hashes; only
// the display name and the workspace-relative display path are plain.
//
// Thread-safety: pure functions over the call, the file system and the
// providers; any thread.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/modules/sessionmcp/envelope/verifier.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sessionmetaapi {
class SessionMetaAPI;
}

namespace zolt::sessionmcp::finding {

inline constexpr std::string_view kRepositoryIDDomain = "zolt.proactive_finding.repository_id.v1";
inline constexpr std::string_view kWorktreeIDDomain = "zolt.proactive_finding.worktree_id.v1";
inline constexpr std::string_view kPathRefDomain = "zolt.proactive_finding.path_ref.v1";
inline constexpr std::string_view kPathTokenDomain = "zolt.proactive_finding.path_token.v1";

// The verified caller context of a call that may use the finding tools.
Result<envelope::VerifiedCallerContext> RequireVerifiedFindingCaller(const ctx::Context& call,
                                                                    bool source_turn_required);

// SHA-256 of the domain, then a zero byte and each part trimmed; lower-case hex.
std::string FindingDomainHash(std::string_view domain, const std::vector<std::string>& parts);
// 64 lower-case hexadecimal digits.
bool ValidFindingSHA256(std::string_view text);
// The path is the root or inside it, compared after lexical cleaning.
bool PathWithinFindingRoot(const std::filesystem::path& root, const std::filesystem::path& path);
// The canonical form of `candidate` (which need not exist yet) under `root`
// (links already resolved): the deepest existing ancestor must be a regular
// file or directory and resolve inside the root.
Result<std::filesystem::path> CanonicalFindingCandidate(const std::filesystem::path& root,
                                                        const std::filesystem::path& candidate);

struct WorkspaceFacts {
  std::string workspace_ref{};
  std::string repository_key{};
  std::string worktree_root{};
  std::string display_name{};
  std::string revision{};
  bool is_git = false;
};

struct WorkspaceScope {
  std::string repository_id{};
  std::string worktree_id{};
  std::string display_name{};
  std::string revision{};
};
Result<WorkspaceScope> FindingWorkspaceScopeFromFacts(const WorkspaceFacts& facts);

struct PathScope {
  std::string workspace_id{};
  std::string canonical_ref{};
  std::string display_relative{};
  std::string access{};
};
struct ResolvedPathScope {
  PathScope scope{};
  std::vector<std::string> match_tokens{};  // The item's own first, then each ancestor's below the root.
};
Result<ResolvedPathScope> ResolveFindingPathScope(const WorkspaceScope& workspace, std::string_view root,
                                                  std::string_view path, std::string_view access);

// The system fields of a session manifest.
struct ManifestSystemFields {
  std::string session_id{};
  std::string surface{};
  std::string device_scope_hash{};
  std::string user_scope_hash{};
  std::string trust_domain = "desktop_local";
  WorkspaceScope workspace{};
  std::string im_channel{};
  bool human_target = false;
};
struct ResolvedCaller {
  ManifestSystemFields fields{};
  std::filesystem::path worktree_root{};  // Links resolved.
};

using HashProvider = std::function<Result<std::string>()>;
using FactsProvider = std::function<Result<WorkspaceFacts>(const std::string& path)>;

class SystemResolver {
 public:
  struct Deps {
    std::filesystem::path agent_dir{};
    sessionmetaapi::SessionMetaAPI* session_meta = nullptr;  // Optional.
    HashProvider device_scope_hash{};
    HashProvider user_scope_hash{};
    FactsProvider workspace_facts{};  // Absent while no workspace API is wired.
  };
  explicit SystemResolver(Deps deps) : deps_(std::move(deps)) {}
  Result<ResolvedCaller> ResolveCaller(std::string_view session_id) const;

 private:
  Deps deps_;
};

}  // namespace zolt::sessionmcp::finding
