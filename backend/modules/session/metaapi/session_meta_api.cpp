#include "backend/modules/session/metaapi/session_meta_api.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "backend/modules/session/gitstatus/gitstatus.h"
#include "backend/modules/sidecar/relay/scope_fence.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/icontoken/icontoken.h"
#include "backend/primitives/utf8/utf8.h"

void nlohmann::adl_serializer<zolt::sessionmeta::SessionPullRequest>::to_json(
    nlohmann::json& out, const zolt::sessionmeta::SessionPullRequest& pr) {
  // The row's own encoding, so the page reads what the document holds.
  zolt::sessionmeta::SessionMeta row;
  row.pull_request = pr;
  out = nlohmann::json(row).at("pr");
}

void nlohmann::adl_serializer<zolt::sessionmeta::SessionPullRequest>::from_json(
    const nlohmann::json& in, zolt::sessionmeta::SessionPullRequest& pr) {
  pr = {};
  if (!in.is_object()) throw nlohmann::json::type_error::create(302, "pull request: not an object", &in);
  const auto read = [&in](const char* key, auto& field) {
    if (const auto it = in.find(key); it != in.end() && !it->is_null()) it->get_to(field);
  };
  read("repository", pr.repository);
  read("number", pr.number);
  read("url", pr.url);
  read("branch", pr.branch);
  read("lifecycle", pr.lifecycle);
  read("ci_bucket", pr.ci_bucket);
  read("ci_checks_total", pr.ci_checks_total);
  read("ci_checks_failing", pr.ci_checks_failing);
  read("merge_queue_state", pr.merge_queue_state);
  read("merge_queue_position", pr.merge_queue_position);
  read("sync_state", pr.sync_state);
  read("manual", pr.manual);
  read("bound_at", pr.bound_at);
  read("synced_at", pr.synced_at);
}

namespace zolt::sessionmetaapi {
namespace {

namespace gitstatus = session::gitstatus;
using sessionmeta::MetaRows;
using sessionmeta::SessionMeta;

constexpr std::size_t kMaxNameChars = 200;
constexpr std::array<std::string_view, 3> kSurfaces = {"chat", "code", "vuruva"};
constexpr std::array<std::string_view, 3> kViews = {"normal", "summary", "verbose"};
constexpr std::string_view kGroupChatRun = "groupchat_run";

Error Fail(std::string_view text) { return errors::New(std::string(text)); }

template <std::size_t N>
bool OneOf(std::string_view value, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

std::optional<std::string> PresentUnlessEmpty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Stores `row` under `id`, or deletes it when it holds nothing.
void Put(MetaRows& rows, const std::string& id, SessionMeta row) {
  if (sessionmeta::RowEmpty(row)) {
    rows.erase(id);
  } else {
    rows[id] = std::move(row);
  }
}

SessionMeta RowOf(const MetaRows& rows, const std::string& id) {
  const auto it = rows.find(id);
  return it == rows.end() ? SessionMeta{} : it->second;
}

}  // namespace

SessionMetaAPI::SessionMetaAPI(Options options)
    : clock_(options.clock),
      assistant_loader_(std::move(options.assistant)),
      store_(sessionmeta::NewSessionMetaStore(options.agent_home / "desktop" / "session_meta.json", kDebounce,
                                              std::move(options.store))) {}

std::int64_t SessionMetaAPI::Now() const { return clock::UnixMillis(clock_->Now()); }

Result<const std::map<std::string, bool>*> SessionMetaAPI::AssistantLoadLocked() {
  if (!assistant_.has_value()) {
    // Kept only once loaded, so a failed load is tried again next time.
    assistant_ = assistant_loader_ ? TRY(assistant_loader_()) : std::map<std::string, bool>{};
  }
  return &*assistant_;
}

Result<bool> SessionMetaAPI::IsAssistantSession(const std::string& id) {
  const std::unique_lock lock(mu_);
  const std::map<std::string, bool>* record = TRY(AssistantLoadLocked());
  const auto it = record->find(id);
  return it != record->end() && it->second;
}

Result<void> SessionMetaAPI::AssistantMutationLocked(const std::string& id) {
  const std::map<std::string, bool>* record = TRY(AssistantLoadLocked());
  if (const auto it = record->find(id); it != record->end() && it->second) {
    return std::unexpected(Fail("assistant_history_read_only"));
  }
  return Ok();
}

SessionMeta SessionMetaAPI::ProjectionLocked(const std::string& id, SessionMeta row) {
  auto record = AssistantLoadLocked();
  if (!record.has_value()) {
    row.purpose = "assistant-identity-unavailable";
  } else if (const auto it = (*record)->find(id); it != (*record)->end() && it->second) {
    row.purpose = "global-assistant";
    row.custom_name = "Zolt";
    row.surface = "chat";
  }
  return row;
}

Result<void> SessionMetaAPI::SetRow(const std::string& id, bool write_now, const Change& change) {
  if (id.empty()) return std::unexpected(Fail("[session_meta] missing session id"));
  const std::unique_lock lock(mu_);
  TRY(AssistantMutationLocked(id));
  return store_->MutateRow(id, write_now, [&](MetaRows& rows) -> Result<bool> {
    SessionMeta row = RowOf(rows, id);
    change(row);
    Put(rows, id, std::move(row));
    return true;
  });
}

Result<SessionMetaAPI::Rows> SessionMetaAPI::All() {
  const std::unique_lock lock(mu_);
  Rows out;
  for (auto& [id, row] : store_->Entries()) out.emplace(id, ProjectionLocked(id, row));
  if (auto record = AssistantLoadLocked(); record.has_value()) {
    for (const auto& [id, flag] : **record) {
      if (!out.contains(id)) out.emplace(id, ProjectionLocked(id, SessionMeta{}));
    }
  }
  return out;
}

Result<SessionMetaAPI::Rows> SessionMetaAPI::GetMeta(const std::vector<std::string>& ids) {
  const std::unique_lock lock(mu_);
  const MetaRows rows = store_->Rows(ids);
  Rows out;
  for (const std::string& id : ids) {
    if (!id.empty()) out[id] = ProjectionLocked(id, RowOf(rows, id));
  }
  return out;
}

Result<void> SessionMetaAPI::SetPinned(const std::string& id, bool pinned) {
  const std::int64_t now = Now();
  return SetRow(id, false, [&](SessionMeta& row) {
    row.pinned_at = pinned ? now : 0;
    if (!pinned) row.pinned_rank = 0;
  });
}

Result<void> SessionMetaAPI::SetArchived(const std::string& id, bool on) {
  const std::int64_t at = on ? Now() : 0;
  return SetRow(id, false, [&](SessionMeta& row) { row.archived_at = at; });
}

Result<void> SessionMetaAPI::SetUnread(const std::string& id, bool on) {
  if (id.empty()) return std::unexpected(Fail("[session_meta] missing session id"));
  const std::int64_t at = on ? Now() : 0;
  const std::unique_lock lock(mu_);
  // Unread marks follow the conversation, the assistant's included.
  return store_->MutateRow(id, false, [&](MetaRows& rows) -> Result<bool> {
    SessionMeta row = RowOf(rows, id);
    row.unread_at = at;
    Put(rows, id, std::move(row));
    return true;
  });
}

Result<void> SessionMetaAPI::SetInterrupted(const std::string& id, bool on) {
  if (id.empty()) return std::unexpected(Fail("[session_meta] missing session id"));
  const std::int64_t at = on ? Now() : 0;
  const std::unique_lock lock(mu_);
  return store_->MutateRow(id, false, [&](MetaRows& rows) -> Result<bool> {
    SessionMeta row = RowOf(rows, id);
    row.interrupted_at = at;
    Put(rows, id, std::move(row));
    return true;
  });
}

Result<void> SessionMetaAPI::SetCompleted(const std::string& id, bool on) {
  const std::int64_t at = on ? Now() : 0;
  return SetRow(id, false, [&](SessionMeta& row) { row.completed_at = at; });
}

Result<void> SessionMetaAPI::SetHidden(const std::string& id, bool on) {
  const std::int64_t at = on ? Now() : 0;
  return SetRow(id, false, [&](SessionMeta& row) { row.hidden_at = at; });
}

Result<void> SessionMetaAPI::SetMemoryShared(const std::string& id, bool shared) {
  const std::int64_t at = shared ? 0 : Now();
  return SetRow(id, false, [&](SessionMeta& row) { row.memory_shared_off_at = at; });
}

Result<void> SessionMetaAPI::SetCustomName(const std::string& id, const std::string& name) {
  return SetCustomNameContext(ctx::Context::Background(), id, name);
}

Result<void> SessionMetaAPI::SetCustomNameContext(const ctx::Context& context, const std::string& id,
                                                  const std::string& name) {
  if (id.empty()) return std::unexpected(Fail("[session_meta] missing session id"));
  const std::string_view trimmed = ascii::TrimSpace(name);
  if (utf8::CharCount(trimmed) > kMaxNameChars) return std::unexpected(Fail("[session_meta] name exceeds 200 chars"));
  const std::unique_lock lock(mu_);
  TRY(AssistantMutationLocked(id));
  if (!sidecar::relay::OperationScopeFenceCurrent(context)) {
    return std::unexpected(Fail("session title mirror owner changed"));
  }
  return store_->MutateRow(id, false, [&](MetaRows& rows) -> Result<bool> {
    SessionMeta row = RowOf(rows, id);
    row.custom_name = PresentUnlessEmpty(trimmed);
    Put(rows, id, std::move(row));
    return true;
  });
}

Result<void> SessionMetaAPI::MirrorSessionTitle(const ctx::Context& context, const std::string& id,
                                                const std::string& title) {
  return SetCustomNameContext(context, id, title);
}

Result<void> SessionMetaAPI::AdmitSessionTitleMutation(const std::string& id) {
  const std::unique_lock lock(mu_);
  return AssistantMutationLocked(id);
}

Result<void> SessionMetaAPI::SetIcon(const std::string& id, const std::string& icon) {
  if (id.empty()) return std::unexpected(Fail("[session_meta] missing session id"));
  const std::string_view trimmed = ascii::TrimSpace(icon);
  if (!icontoken::Valid(trimmed)) return std::unexpected(Fail("[session_meta] invalid icon key"));
  return SetRow(id, false, [&](SessionMeta& row) { row.icon = PresentUnlessEmpty(trimmed); });
}

Result<bool> SessionMetaAPI::ClaimSurface(const std::string& id, const std::string& surface) {
  if (ascii::TrimSpace(id).empty()) return std::unexpected(Fail("[session_meta] missing session id"));
  const std::string_view trimmed = ascii::TrimSpace(surface);
  if (!OneOf(trimmed, kSurfaces)) return std::unexpected(Fail("[session_meta] invalid surface"));
  const std::unique_lock lock(mu_);
  const std::map<std::string, bool>* record = TRY(AssistantLoadLocked());
  if (const auto it = record->find(id); it != record->end() && it->second) return false;
  bool claimed = false;
  TRY(store_->MutateRow(id, true, [&](MetaRows& rows) -> Result<bool> {
    SessionMeta row = RowOf(rows, id);
    if (row.surface.has_value() && !ascii::TrimSpace(*row.surface).empty()) return false;
    row.surface = std::string(trimmed);
    Put(rows, id, std::move(row));
    claimed = true;
    return true;
  }));
  return claimed;
}

Result<void> SessionMetaAPI::SetSurface(const std::string& id, const std::string& surface) {
  if (id.empty()) return std::unexpected(Fail("[session_meta] missing session id"));
  const std::string_view trimmed = ascii::TrimSpace(surface);
  if (!trimmed.empty() && !OneOf(trimmed, kSurfaces)) return std::unexpected(Fail("[session_meta] invalid surface"));
  return SetRow(id, true, [&](SessionMeta& row) { row.surface = PresentUnlessEmpty(trimmed); });
}

Result<std::int64_t> SessionMetaAPI::MigrateSurfaces(const std::map<std::string, std::string>& surfaces) {
  if (surfaces.empty()) return 0;
  const std::unique_lock lock(mu_);
  const std::map<std::string, bool>* record = TRY(AssistantLoadLocked());
  std::int64_t count = 0;
  TRY(store_->MutateAll([&](MetaRows& rows) -> Result<bool> {
    for (const auto& [id, surface] : surfaces) {
      if (id.empty()) continue;
      if (const auto it = record->find(id); it != record->end() && it->second) continue;
      const std::string_view trimmed = ascii::TrimSpace(surface);
      if (!OneOf(trimmed, kSurfaces)) continue;
      SessionMeta row = RowOf(rows, id);
      if (row.surface.has_value()) continue;
      row.surface = std::string(trimmed);
      Put(rows, id, std::move(row));
      ++count;
    }
    return count > 0;
  }));
  return count;
}

Result<void> SessionMetaAPI::SetTranscriptView(const std::string& id, const std::string& view) {
  if (id.empty()) return std::unexpected(Fail("[session_meta] missing session id"));
  const std::string_view trimmed = ascii::TrimSpace(view);
  if (!trimmed.empty() && !OneOf(trimmed, kViews)) {
    return std::unexpected(Fail("[session_meta] invalid transcript view"));
  }
  std::optional<std::string> stored;
  if (!trimmed.empty() && trimmed != "normal") stored = std::string(trimmed);
  return SetRow(id, true, [&](SessionMeta& row) { row.transcript_view = stored; });
}

Result<void> SessionMetaAPI::MarkGroupChatRun(const std::string& id) {
  if (ascii::TrimSpace(id).empty()) return std::unexpected(Fail("[session_meta] missing session id"));
  const std::unique_lock lock(mu_);
  TRY(AssistantMutationLocked(id));
  return store_->MutateRow(id, true, [&](MetaRows& rows) -> Result<bool> {
    SessionMeta row = RowOf(rows, id);
    if (row.purpose == kGroupChatRun) return false;
    row.purpose = std::string(kGroupChatRun);
    Put(rows, id, std::move(row));
    return true;
  });
}

Result<void> SessionMetaAPI::Forget(const std::string& id) {
  if (id.empty()) return std::unexpected(Fail("[session_meta] missing session id"));
  const std::unique_lock lock(mu_);
  TRY(AssistantMutationLocked(id));
  return store_->MutateRow(id, true, [&](MetaRows& rows) -> Result<bool> { return rows.erase(id) > 0; });
}

Result<void> SessionMetaAPI::SetPinnedOrder(const std::vector<std::string>& ids) {
  const std::unique_lock lock(mu_);
  for (const std::string& id : ids) TRY(AssistantMutationLocked(id));
  const std::int64_t now = Now();
  return store_->MutateAll([&](MetaRows& rows) -> Result<bool> {
    bool changed = false;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string& id = ids[i];
      if (id.empty()) continue;  // Its position still counts.
      const SessionMeta before = RowOf(rows, id);
      SessionMeta row = before;
      if (row.pinned_at == 0) row.pinned_at = now;
      row.pinned_rank = static_cast<std::int64_t>(i + 1);
      if (row == before) continue;
      rows[id] = std::move(row);
      changed = true;
    }
    return changed;
  });
}

Result<std::int64_t> SessionMetaAPI::MarkAllRead() {
  std::int64_t count = 0;
  TRY(store_->MutateAll([&](MetaRows& rows) -> Result<bool> {
    for (auto it = rows.begin(); it != rows.end();) {
      if (it->second.unread_at == 0) {
        ++it;
        continue;
      }
      it->second.unread_at = 0;
      ++count;
      it = sessionmeta::RowEmpty(it->second) ? rows.erase(it) : std::next(it);
    }
    return count > 0;
  }));
  return count;
}

Result<void> SessionMetaAPI::ChangeRowLocked(const std::string& id,
                                             const std::function<bool(SessionMeta& row)>& change) {
  return store_->MutateRow(id, false, [&](MetaRows& rows) -> Result<bool> {
    SessionMeta row = RowOf(rows, id);
    if (!change(row)) return false;
    Put(rows, id, std::move(row));
    return true;
  });
}

Result<void> SessionMetaAPI::SetGitStatusSystem(const std::string& id, const std::string& branch,
                                                const std::string& ci) {
  const auto values = TRY(gitstatus::CheckGitStatus(id, branch, ci, gitstatus::GitStatusSource::kSystem));
  if (values.branch.empty() && values.ci.empty()) return Ok();
  const std::unique_lock lock(mu_);
  return ChangeRowLocked(id, [&](SessionMeta& row) { return gitstatus::SetGitStatusSystem(row.git_status, values); });
}

Result<void> SessionMetaAPI::SetGitStatusOverride(const std::string& id, const std::string& branch,
                                                  const std::string& ci) {
  const auto values = TRY(gitstatus::CheckGitStatus(id, branch, ci, gitstatus::GitStatusSource::kOverride));
  const std::unique_lock lock(mu_);
  TRY(AssistantMutationLocked(id));
  return ChangeRowLocked(id,
                         [&](SessionMeta& row) { return gitstatus::ApplyGitStatusOverride(row.git_status, values); });
}

Result<void> SessionMetaAPI::ClearGitStatusSystem(const std::string& id, bool clear_branch, bool clear_ci) {
  TRY(gitstatus::CheckGitSessionId(id));
  if (!clear_branch && !clear_ci) return Ok();
  const std::unique_lock lock(mu_);
  return ChangeRowLocked(id, [&](SessionMeta& row) {
    return gitstatus::ClearGitStatusSystem(row.git_status, clear_branch, clear_ci);
  });
}

Result<sessionmeta::SessionPullRequest> SessionMetaAPI::SyncPullRequest(const std::string& id,
                                                                        const sessionmeta::SessionPullRequest& pr) {
  TRY(gitstatus::CheckPullRequestSessionId(id));
  const sessionmeta::SessionPullRequest incoming = gitstatus::NormalizePullRequest(pr);
  const std::int64_t now = Now();
  sessionmeta::SessionPullRequest merged;
  const std::unique_lock lock(mu_);
  TRY(ChangeRowLocked(id, [&](SessionMeta& row) {
    merged = gitstatus::SyncPullRequest(row.pull_request, now, incoming);
    row.pull_request = merged;
    return true;
  }));
  return merged;
}

Result<sessionmeta::SessionPullRequest> SessionMetaAPI::BindPullRequest(const std::string& id,
                                                                        const sessionmeta::SessionPullRequest& pr) {
  TRY(gitstatus::CheckPullRequestSessionId(id));
  const sessionmeta::SessionPullRequest bound = TRY(gitstatus::BindPullRequest(pr, Now()));
  const std::unique_lock lock(mu_);
  TRY(AssistantMutationLocked(id));
  TRY(ChangeRowLocked(id, [&](SessionMeta& row) {
    row.pull_request = bound;
    return true;
  }));
  return bound;
}

Result<void> SessionMetaAPI::ClearPullRequest(const std::string& id) {
  TRY(gitstatus::CheckPullRequestSessionId(id));
  const std::unique_lock lock(mu_);
  TRY(AssistantMutationLocked(id));
  return ChangeRowLocked(id, [](SessionMeta& row) {
    if (!row.pull_request.has_value()) return false;
    row.pull_request.reset();
    return true;
  });
}

Result<void> SessionMetaAPI::ClearAll() { return store_->Clear(); }

Result<void> SessionMetaAPI::Flush() { return store_->Flush(); }

shell::bindings::TypeDescription<SessionMetaAPI> SessionMetaAPI::Describe() {
  using shell::bindings::Method;
  return {"SessionMetaAPI",
          {Method<&SessionMetaAPI::All>("All"), Method<&SessionMetaAPI::GetMeta>("GetMeta"),
           Method<&SessionMetaAPI::SetPinned>("SetPinned"), Method<&SessionMetaAPI::SetPinnedOrder>("SetPinnedOrder"),
           Method<&SessionMetaAPI::SetArchived>("SetArchived"), Method<&SessionMetaAPI::SetUnread>("SetUnread"),
           Method<&SessionMetaAPI::SetInterrupted>("SetInterrupted"),
           Method<&SessionMetaAPI::SetCompleted>("SetCompleted"), Method<&SessionMetaAPI::SetHidden>("SetHidden"),
           Method<&SessionMetaAPI::SetMemoryShared>("SetMemoryShared"),
           Method<&SessionMetaAPI::SetCustomName>("SetCustomName"), Method<&SessionMetaAPI::SetIcon>("SetIcon"),
           Method<&SessionMetaAPI::ClaimSurface>("ClaimSurface"), Method<&SessionMetaAPI::SetSurface>("SetSurface"),
           Method<&SessionMetaAPI::MigrateSurfaces>("MigrateSurfaces"),
           Method<&SessionMetaAPI::SetTranscriptView>("SetTranscriptView"),
           Method<&SessionMetaAPI::MarkGroupChatRun>("MarkGroupChatRun"),
           Method<&SessionMetaAPI::MarkAllRead>("MarkAllRead"), Method<&SessionMetaAPI::Forget>("Forget"),
           Method<&SessionMetaAPI::ClearAll>("ClearAll"), Method<&SessionMetaAPI::Flush>("Flush"),
           Method<&SessionMetaAPI::SetGitStatusSystem>("SetGitStatusSystem"),
           Method<&SessionMetaAPI::SetGitStatusOverride>("SetGitStatusOverride"),
           Method<&SessionMetaAPI::ClearGitStatusSystem>("ClearGitStatusSystem"),
           Method<&SessionMetaAPI::SyncPullRequest>("SyncPullRequest"),
           Method<&SessionMetaAPI::BindPullRequest>("BindPullRequest"),
           Method<&SessionMetaAPI::ClearPullRequest>("ClearPullRequest")}};
}

}  // namespace zolt::sessionmetaapi
