#include "backend/modules/sessionmcp/finding/finding.h"

#include <system_error>

#include "backend/modules/session/metaapi/session_meta_api.h"
#include "backend/modules/sessionmcp/transcript/transcript.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/sha256/sha256.h"

namespace zolt::sessionmcp::finding {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutside = "path is outside the verified workspace";

std::string Trim(std::string_view text) { return std::string(ascii::TrimSpace(text)); }

bool EscapesUpward(const fs::path& relative) {
  const std::string text = relative.generic_string();
  return text == ".." || text.starts_with("../");
}

// Links resolved; nullopt when that fails.
std::optional<fs::path> Resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

std::string Slashed(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

Result<std::string> ScopeHash(const HashProvider& provider, std::string_view unavailable) {
  auto hash = provider();
  if (!hash || !ValidFindingSHA256(*hash)) return Fail(std::string(unavailable));
  return *hash;
}

}  // namespace

Result<envelope::VerifiedCallerContext> RequireVerifiedFindingCaller(const ctx::Context& call,
                                                                    bool source_turn_required) {
  const std::optional<std::string> session = envelope::VerifiedCallerSessionID(call);
  if (!session) return Fail("this tool requires a verified per-call session identity; update the bundled zolt-cli");
  const std::optional<envelope::VerifiedCallerContext> context = envelope::VerifiedCallerContextOf(call);
  if (!context || context->session_id != *session) {
    return Fail("this tool requires verified caller origin context; update the bundled zolt-cli");
  }
  if (context->origin_kind != "desktop_local" || !context->im_channel.empty()) {
    return Fail("proactive findings are available only to an ordinary local desktop session");
  }
  if (source_turn_required && context->source_turn_id.empty()) {
    return Fail("send_finding requires a verified source turn id; update the bundled zolt-cli");
  }
  return *context;
}

std::string FindingDomainHash(std::string_view domain, const std::vector<std::string>& parts) {
  std::string input(domain);
  for (const std::string& part : parts) {
    input += '\0';
    input += ascii::TrimSpace(part);
  }
  return sha256::Sha256Hex(input);
}

bool ValidFindingSHA256(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool PathWithinFindingRoot(const fs::path& root, const fs::path& path) {
  const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  return !relative.empty() && !EscapesUpward(relative) && !relative.is_absolute();
}

Result<fs::path> CanonicalFindingCandidate(const fs::path& root, const fs::path& candidate) {
  fs::path current = candidate.lexically_normal();
  if (current.has_filename() == false && current != current.root_path()) current = current.parent_path();
  std::vector<fs::path> missing;  // Outermost last.
  fs::file_status status;
  for (;;) {
    std::error_code ec;
    status = fs::symlink_status(current, ec);
    if (status.type() == fs::file_type::not_found) {
      const fs::path parent = current.parent_path();
      if (parent == current) return Fail(std::string(kOutside));
      missing.push_back(current.filename());
      current = parent;
      continue;
    }
    if (ec) return Fail("path is unavailable");
    break;
  }
  if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
    return Fail("path ancestor is not a regular file or directory");
  }
  if (!missing.empty() && !fs::is_directory(status)) return Fail("new path must descend from an existing directory");
  std::optional<fs::path> resolved = Resolved(current);
  if (!resolved || !PathWithinFindingRoot(root, *resolved)) return Fail(std::string(kOutside));
  fs::path out = *resolved;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
  out = out.lexically_normal();
  if (!PathWithinFindingRoot(root, out)) return Fail(std::string(kOutside));
  return out;
}

Result<WorkspaceScope> FindingWorkspaceScopeFromFacts(const WorkspaceFacts& facts) {
  const std::string root = Trim(facts.worktree_root);
  const std::string ref = Trim(facts.workspace_ref);
  if (!facts.is_git || root.empty() || ref.empty()) return Fail("verified git workspace is unavailable");
  const std::optional<fs::path> resolved_root = Resolved(root);
  if (!resolved_root) return Fail("verified worktree root is unavailable");
  const std::optional<fs::path> resolved_ref = Resolved(ref);
  if (!resolved_ref || !PathWithinFindingRoot(*resolved_root, *resolved_ref)) {
    return Fail("session cwd escapes the verified worktree");
  }
  const std::string key = Trim(facts.repository_key);
  if (key.empty()) return Fail("repository identity is unavailable");
  std::string display = Trim(facts.display_name);
  if (display.empty()) display = resolved_root->filename().string();
  return WorkspaceScope{.repository_id = FindingDomainHash(kRepositoryIDDomain, {key}),
                        .worktree_id = FindingDomainHash(kWorktreeIDDomain, {resolved_root->string()}),
                        .display_name = display,
                        .revision = Trim(facts.revision)};
}

Result<ResolvedPathScope> ResolveFindingPathScope(const WorkspaceScope& workspace, std::string_view root,
                                                  std::string_view path, std::string_view access) {
  if (!ValidFindingSHA256(workspace.worktree_id)) return Fail("workspace identity is unavailable");
  if (path.find_first_of("*?[") != std::string_view::npos) return Fail("path globs are not allowed");
  const std::optional<fs::path> resolved_root = Resolved(Trim(root));
  if (Trim(root).empty() || !resolved_root) return Fail("workspace root is unavailable");
  fs::path requested = Trim(path);
  if (requested.is_relative()) requested = *resolved_root / requested;
  const fs::path candidate = TRY(CanonicalFindingCandidate(*resolved_root, requested));
  const fs::path relative = candidate.lexically_relative(*resolved_root);
  const std::string relative_text = relative.generic_string();
  if (relative.empty() || relative_text == "." || EscapesUpward(relative)) {
    return Fail("path must name an item inside the workspace");
  }
  const std::string mode = Trim(access);
  if (mode != "read" && mode != "write" && mode != "dependency") return Fail("path access is invalid");
  const std::string display = Slashed(relative_text);
  ResolvedPathScope out{.scope = {.workspace_id = workspace.worktree_id,
                                  .canonical_ref = "path_ref_" + FindingDomainHash(kPathRefDomain,
                                                                                   {workspace.worktree_id, display}),
                                  .display_relative = display,
                                  .access = mode}};
  for (fs::path at = candidate; PathWithinFindingRoot(*resolved_root, at) && at != *resolved_root;
       at = at.parent_path()) {
    const fs::path step = at.lexically_relative(*resolved_root);
    if (step.empty()) break;
    out.match_tokens.push_back(
        FindingDomainHash(kPathTokenDomain, {workspace.worktree_id, Slashed(step.generic_string())}));
  }
  return out;
}

Result<ResolvedCaller> SystemResolver::ResolveCaller(std::string_view session_id) const {
  const std::string id = Trim(session_id);
  if (!transcript::SafeSessionID(id)) return Fail("session identity is unavailable");
  if (!deps_.device_scope_hash || !deps_.user_scope_hash || !deps_.workspace_facts) {
    return Fail("finding system resolver is unavailable");
  }
  ResolvedCaller out;
  out.fields.session_id = id;
  out.fields.device_scope_hash = TRY(ScopeHash(deps_.device_scope_hash, "device scope is unavailable"));
  out.fields.user_scope_hash = TRY(ScopeHash(deps_.user_scope_hash, "user scope is unavailable"));
  const transcript::SessionHeader header =
      TRY(transcript::ReadSessionHeader(deps_.agent_dir / "sessions" / (id + ".jsonl"), id));
  std::string surface = Trim(header.surface);
  if (surface.empty() && deps_.session_meta != nullptr) {
    if (auto rows = deps_.session_meta->GetMeta({id})) {
      if (const auto it = rows->find(id); it != rows->end() && it->second.surface) surface = Trim(*it->second.surface);
    }
  }
  if (surface != "chat" && surface != "code" && surface != "vuruva") return Fail("session surface is unavailable");
  out.fields.surface = surface;
  const WorkspaceFacts facts = TRY(deps_.workspace_facts(header.cwd));
  out.fields.workspace = TRY(FindingWorkspaceScopeFromFacts(facts));
  const std::optional<fs::path> root = Resolved(Trim(facts.worktree_root));
  if (!root) return Fail("verified worktree root is unavailable");
  out.worktree_root = *root;
  return out;
}

}  // namespace zolt::sessionmcp::finding
