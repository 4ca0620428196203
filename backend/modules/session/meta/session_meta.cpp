#include "backend/modules/session/meta/session_meta.h"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "backend/adapters/fsio/atomic_write.h"
#include "backend/adapters/fsio/budgets.h"
#include "backend/adapters/fsio/state_file.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/sys/file.h"

namespace zolt::sessionmeta {
namespace {

using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

constexpr std::string_view kLabel = "session_meta.json";

const applog::Logger& Log() {
  static const applog::Logger log = applog::For("session_meta");
  return log;
}

template <typename J>
void PutText(J& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}
template <typename J>
void PutOptText(J& out, const char* key, const std::optional<std::string>& value) {
  if (value.has_value()) out[key] = *value;
}
template <typename J>
void PutInt(J& out, const char* key, std::int64_t value) {
  if (value != 0) out[key] = value;
}

template <typename J>
J EncodePullRequest(const SessionPullRequest& pr) {
  J out = J::object();
  PutText(out, "repository", pr.repository);
  PutInt(out, "number", pr.number);
  PutText(out, "url", pr.url);
  PutText(out, "branch", pr.branch);
  PutText(out, "lifecycle", pr.lifecycle);
  PutText(out, "ci_bucket", pr.ci_bucket);
  PutInt(out, "ci_checks_total", pr.ci_checks_total);
  PutInt(out, "ci_checks_failing", pr.ci_checks_failing);
  PutText(out, "merge_queue_state", pr.merge_queue_state);
  PutInt(out, "merge_queue_position", pr.merge_queue_position);
  PutText(out, "sync_state", pr.sync_state);
  if (pr.manual) out["manual"] = true;
  PutInt(out, "bound_at", pr.bound_at);
  PutInt(out, "synced_at", pr.synced_at);
  return out;
}

template <typename J>
J EncodeRow(const SessionMeta& row) {
  J out = J::object();
  PutText(out, "purpose", row.purpose);
  PutInt(out, "pinned_at", row.pinned_at);
  PutInt(out, "archived_at", row.archived_at);
  PutInt(out, "unread_at", row.unread_at);
  PutInt(out, "interrupted_at", row.interrupted_at);
  PutInt(out, "pinned_rank", row.pinned_rank);
  PutInt(out, "memory_shared_off_at", row.memory_shared_off_at);
  PutOptText(out, "custom_name", row.custom_name);
  PutOptText(out, "icon", row.icon);
  PutOptText(out, "surface", row.surface);
  if (row.pull_request.has_value()) out["pr"] = EncodePullRequest<J>(*row.pull_request);
  if (row.git_status.has_value()) {
    J git = J::object();
    PutText(git, "system_branch", row.git_status->system_branch);
    PutText(git, "system_ci", row.git_status->system_ci);
    PutOptText(git, "branch_override", row.git_status->branch_override);
    PutOptText(git, "ci_override", row.git_status->ci_override);
    out["git_status"] = std::move(git);
  }
  PutOptText(out, "transcript_view", row.transcript_view);
  PutInt(out, "completed_at", row.completed_at);
  PutInt(out, "hidden_at", row.hidden_at);
  return out;
}

// Field readers: a missing or null key leaves the field zero; a value of the
// wrong type refuses the document.
Result<void> GetText(const Json& obj, const char* key, std::string& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return std::unexpected(errors::New(fmt::format("{}: not a string", key)));
  out = it->get<std::string>();
  return Ok();
}
Result<void> GetOptText(const Json& obj, const char* key, std::optional<std::string>& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return std::unexpected(errors::New(fmt::format("{}: not a string", key)));
  out = it->get<std::string>();
  return Ok();
}
Result<void> GetInt(const Json& obj, const char* key, std::int64_t& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(errors::New(fmt::format("{}: out of range", key)));
  }
  if (!it->is_number_integer()) return std::unexpected(errors::New(fmt::format("{}: not an integer", key)));
  out = it->get<std::int64_t>();
  return Ok();
}
Result<void> GetBool(const Json& obj, const char* key, bool& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) return std::unexpected(errors::New(fmt::format("{}: not a boolean", key)));
  out = it->get<bool>();
  return Ok();
}
Result<void> RequireObject(const Json& value, std::string_view what) {
  if (!value.is_object()) return std::unexpected(errors::New(fmt::format("{}: not an object", what)));
  return Ok();
}

Result<SessionPullRequest> DecodePullRequest(const Json& obj) {
  TRY(RequireObject(obj, "pr"));
  SessionPullRequest pr;
  TRY(GetText(obj, "repository", pr.repository));
  TRY(GetInt(obj, "number", pr.number));
  TRY(GetText(obj, "url", pr.url));
  TRY(GetText(obj, "branch", pr.branch));
  TRY(GetText(obj, "lifecycle", pr.lifecycle));
  TRY(GetText(obj, "ci_bucket", pr.ci_bucket));
  TRY(GetInt(obj, "ci_checks_total", pr.ci_checks_total));
  TRY(GetInt(obj, "ci_checks_failing", pr.ci_checks_failing));
  TRY(GetText(obj, "merge_queue_state", pr.merge_queue_state));
  TRY(GetInt(obj, "merge_queue_position", pr.merge_queue_position));
  TRY(GetText(obj, "sync_state", pr.sync_state));
  TRY(GetBool(obj, "manual", pr.manual));
  TRY(GetInt(obj, "bound_at", pr.bound_at));
  TRY(GetInt(obj, "synced_at", pr.synced_at));
  return pr;
}

Result<SessionMeta> DecodeRow(const Json& obj) {
  SessionMeta row;
  if (obj.is_null()) return row;
  TRY(RequireObject(obj, "entry"));
  TRY(GetText(obj, "purpose", row.purpose));
  TRY(GetInt(obj, "pinned_at", row.pinned_at));
  TRY(GetInt(obj, "archived_at", row.archived_at));
  TRY(GetInt(obj, "unread_at", row.unread_at));
  TRY(GetInt(obj, "interrupted_at", row.interrupted_at));
  TRY(GetInt(obj, "pinned_rank", row.pinned_rank));
  TRY(GetInt(obj, "memory_shared_off_at", row.memory_shared_off_at));
  TRY(GetOptText(obj, "custom_name", row.custom_name));
  TRY(GetOptText(obj, "icon", row.icon));
  TRY(GetOptText(obj, "surface", row.surface));
  if (const auto it = obj.find("pr"); it != obj.end() && !it->is_null()) row.pull_request = TRY(DecodePullRequest(*it));
  if (const auto it = obj.find("git_status"); it != obj.end() && !it->is_null()) {
    TRY(RequireObject(*it, "git_status"));
    SessionGitStatus git;
    TRY(GetText(*it, "system_branch", git.system_branch));
    TRY(GetText(*it, "system_ci", git.system_ci));
    TRY(GetOptText(*it, "branch_override", git.branch_override));
    TRY(GetOptText(*it, "ci_override", git.ci_override));
    row.git_status = std::move(git);
  }
  TRY(GetOptText(obj, "transcript_view", row.transcript_view));
  TRY(GetInt(obj, "completed_at", row.completed_at));
  TRY(GetInt(obj, "hidden_at", row.hidden_at));
  return row;
}

// Refuses a change that would give the document more rows than a load takes
// in, so that every document written can be read back.
Error TooManyRows(std::size_t count) {
  return errors::Wrap(fsio::ErrTooManyEntries(kLabel, static_cast<std::int64_t>(count), kMaxEntries),
                      "[session_meta] refused");
}

// A one-shot timer on a task of its own.
class TaskTimer final : public FlushTimer {
 public:
  TaskTimer(std::chrono::milliseconds delay, std::function<void()> callback)
      : stop_(ctx::AfterDelay(delay, std::move(callback))) {}
  ~TaskTimer() override { stop_(); }
  void Stop() override { stop_(); }

 private:
  std::function<void()> stop_;
};

class FileStore final : public SessionMetaStore, public std::enable_shared_from_this<FileStore> {
 public:
  FileStore(std::filesystem::path path, std::chrono::milliseconds debounce, StoreOptions options)
      : path_(std::move(path)), debounce_(debounce), options_(std::move(options)) {
    if (!options_.timer) {
      options_.timer = [](std::chrono::milliseconds delay, std::function<void()> callback) {
        return std::make_unique<TaskTimer>(delay, std::move(callback));
      };
    }
    if (!options_.writer) {
      options_.writer = [](const std::filesystem::path& path, std::string_view data) {
        return fsio::AtomicWrite(path, data, {.perm = 0644});
      };
    }
  }

  ~FileStore() override {
    if (timer_) timer_->Stop();
  }

  void Load() {
    const std::lock_guard write(write_mu_);
    const fsio::StateFileLoad outcome =
        guard_.Load(path_, kMaxFileBytes, kLabel, [this](std::string_view data) -> Result<void> {
          rows_ = TRY(DecodeDocument(data));
          return Ok();
        });
    outcome.Log([](std::string_view message, std::span<const std::string> kv) {
      applog::Logger log = Log();
      for (std::size_t i = 0; i + 1 < kv.size(); i += 2) log = log.With({{kv[i], kv[i + 1]}});
      log.Warn(message);
    });
  }

  Result<void> Clear() override {
    const std::lock_guard mutation(mutation_mu_);
    const std::lock_guard write(write_mu_);
    {
      const std::shared_lock rows(row_mu_);
      if (rows_.empty() && dirty_.empty() && guard_.Writable().has_value()) return Ok();
    }
    TRY(guard_.Reset([&] { return WriteDocument({}); }));
    const std::lock_guard rows(row_mu_);
    rows_.clear();
    ForgetPendingLocked();
    return Ok();
  }

  MetaRows Entries() const override {
    const std::shared_lock rows(row_mu_);
    return rows_;
  }

  MetaRows Rows(std::span<const std::string> ids) const override {
    const std::shared_lock rows(row_mu_);
    MetaRows out;
    for (const std::string& id : ids) {
      if (const auto it = rows_.find(id); it != rows_.end()) out.emplace(id, it->second);
    }
    return out;
  }

  Result<void> Flush() override {
    const auto start = std::chrono::steady_clock::now();
    const std::lock_guard mutation(mutation_mu_);
    const std::lock_guard write(write_mu_);
    MetaRows copy;
    std::chrono::steady_clock::duration lock_wait{};
    {
      const std::lock_guard rows(row_mu_);
      lock_wait = std::chrono::steady_clock::now() - start;
      ForgetPendingLocked();
      closed_ = true;
      copy = rows_;
    }
    Result<void> result = WriteDocument(copy);
    const auto millis = [](std::chrono::steady_clock::duration d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    Log().Info("flushed for shutdown",
               {{"lock_ms", millis(lock_wait)}, {"total_ms", millis(std::chrono::steady_clock::now() - start)}});
    return result;
  }

  Result<void> MutateAll(const MutateFunc& fn) override {
    const std::lock_guard mutation(mutation_mu_);
    MetaRows copy = Entries();
    const bool changed = TRY(fn(copy));
    if (!changed) return Ok();
    if (static_cast<std::int64_t>(copy.size()) > kMaxEntries) return std::unexpected(TooManyRows(copy.size()));
    return Commit(std::move(copy));
  }

  Result<void> MutateRow(const std::string& id, bool write_now, const MutateFunc& fn) override {
    const std::lock_guard mutation(mutation_mu_);
    MetaRows copy;
    {
      const std::lock_guard rows(row_mu_);
      std::optional<SessionMeta> before;
      if (const auto it = rows_.find(id); it != rows_.end()) before = it->second;
      const auto put_back = [&] {
        if (before.has_value()) {
          rows_[id] = *before;
        } else {
          rows_.erase(id);
        }
      };
      Result<bool> changed = fn(rows_);
      if (!changed.has_value()) {
        put_back();
        return std::unexpected(std::move(changed).error());
      }
      if (!*changed) return Ok();
      if (static_cast<std::int64_t>(rows_.size()) > kMaxEntries) {
        const std::size_t count = rows_.size();
        put_back();
        return std::unexpected(TooManyRows(count));
      }
      if (!write_now && debounce_.count() > 0 && !closed_) {
        dirty_.insert(id);
        retries_ = 0;
        StartTimerLocked();
        return Ok();
      }
      copy = rows_;
      put_back();
    }
    return Commit(std::move(copy));
  }

 private:
  Result<void> WriteDocument(const MetaRows& rows) {
    TRY_CTX(sys::MkdirAll(path_.parent_path(), 0700), "[session_meta] mkdir parent");
    const std::string data = TRY_CTX(EncodeDocument(rows), "[session_meta] marshal");
    if (static_cast<std::int64_t>(data.size()) > kMaxFileBytes) {
      return std::unexpected(errors::New(fmt::format(
          "[session_meta] marshal: document of {} bytes exceeds the {} byte limit", data.size(), kMaxFileBytes)));
    }
    Result<void> written = guard_.Writable();
    if (written.has_value()) written = options_.writer(path_, data);
    if (!written.has_value()) {
      Log().Error("session meta persist failed (pin/rename/order/archive/delete may be lost)",
                  {{"path", path_.string()}, {"err", written.error()}});
      return std::unexpected(errors::Wrap(written.error(), "[session_meta] atomic write"));
    }
    return Ok();
  }

  Result<void> Commit(MetaRows rows) {
    const std::lock_guard write(write_mu_);
    TRY(WriteDocument(rows));
    const std::lock_guard lock(row_mu_);
    rows_ = std::move(rows);
    ForgetPendingLocked();
    return Ok();
  }

  void ForgetPendingLocked() {
    if (timer_) timer_->Stop();
    timer_.reset();
    dirty_.clear();
    retries_ = 0;
  }

  void StartTimerLocked() {
    if (timer_) return;
    std::weak_ptr<FileStore> weak = weak_from_this();
    timer_ = options_.timer(debounce_, [weak] {
      if (const std::shared_ptr<FileStore> self = weak.lock()) self->DebouncedWrite();
    });
  }

  void DebouncedWrite() {
    const std::lock_guard write(write_mu_);
    std::set<std::string> taken;
    MetaRows copy;
    {
      const std::lock_guard rows(row_mu_);
      if (timer_) timer_->Stop();
      timer_.reset();
      if (dirty_.empty()) return;
      taken.swap(dirty_);
      copy = rows_;
    }
    const Result<void> written = WriteDocument(copy);
    const std::lock_guard rows(row_mu_);
    if (written.has_value()) {
      retries_ = 0;
      return;
    }
    const int attempt = retries_ + 1;
    const std::int64_t sessions = static_cast<std::int64_t>(taken.size());
    if (attempt >= 3 || closed_) {
      Log().Error("debounced flush failed; giving up after retries (change may be lost until next unrelated flush)",
                  {{"sessions", sessions}, {"attempt", attempt}, {"err", written.error()}});
      retries_ = 0;
      return;
    }
    Log().Warn("debounced flush failed; retrying",
               {{"sessions", sessions}, {"attempt", attempt}, {"err", written.error()}});
    retries_ = attempt;
    dirty_.merge(taken);
    StartTimerLocked();
  }

  const std::filesystem::path path_;
  const std::chrono::milliseconds debounce_;
  StoreOptions options_;

  // Lock order: mutation_mu_, write_mu_, row_mu_.
  std::mutex mutation_mu_;
  std::mutex write_mu_;  // Every write of the document; guards guard_.
  mutable std::shared_mutex row_mu_;

  fsio::StateFileGuard guard_;
  MetaRows rows_;
  std::set<std::string> dirty_;
  std::unique_ptr<FlushTimer> timer_;
  bool closed_ = false;
  int retries_ = 0;
};

}  // namespace

bool RowEmpty(const SessionMeta& row) {
  const bool git_empty = !row.git_status.has_value() ||
                         (row.git_status->system_branch.empty() && row.git_status->system_ci.empty() &&
                          !row.git_status->branch_override.has_value() && !row.git_status->ci_override.has_value());
  return row.purpose.empty() && row.pinned_at == 0 && row.archived_at == 0 && row.unread_at == 0 &&
         row.interrupted_at == 0 && row.pinned_rank == 0 && row.memory_shared_off_at == 0 &&
         row.completed_at == 0 && row.hidden_at == 0 && !row.custom_name.has_value() && !row.icon.has_value() &&
         !row.surface.has_value() && !row.transcript_view.has_value() && !row.pull_request.has_value() && git_empty;
}

Result<std::string> EncodeDocument(const MetaRows& rows) {
  // Assembled by hand: an ordered JSON object looks keys up linearly, which
  // would make a large document quadratic. Text that is not valid UTF-8 is
  // written with replacement characters rather than failing the document.
  constexpr auto kReplace = OrderedJson::error_handler_t::replace;
  if (rows.empty()) return std::string("{\n  \"version\": 1,\n  \"entries\": {}\n}");
  std::string out = "{\n  \"version\": 1,\n  \"entries\": {";
  bool first = true;
  for (const auto& [id, row] : rows) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    out += OrderedJson(id).dump(-1, ' ', false, kReplace);
    out += ": ";
    const std::string body = EncodeRow<OrderedJson>(row).dump(2, ' ', false, kReplace);
    for (const char c : body) {
      out += c;
      if (c == '\n') out += "    ";
    }
  }
  out += "\n  }\n}";
  return out;
}

Result<MetaRows> DecodeDocument(std::string_view data) {
  Json doc = Json::parse(data, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(errors::New(fmt::format("{}: invalid JSON", kLabel)));
  TRY(RequireObject(doc, kLabel));
  MetaRows rows;
  const auto entries = doc.find("entries");
  if (entries == doc.end() || entries->is_null()) return rows;
  TRY(RequireObject(*entries, "entries"));
  if (static_cast<std::int64_t>(entries->size()) > kMaxEntries) {
    return std::unexpected(fsio::ErrTooManyEntries(kLabel, static_cast<std::int64_t>(entries->size()), kMaxEntries));
  }
  for (const auto& [id, value] : entries->items()) {
    rows.emplace(id, TRY_CTX(DecodeRow(value), "{}: entry {}", kLabel, id));
  }
  return rows;
}

void to_json(nlohmann::json& out, const SessionMeta& row) { out = EncodeRow<nlohmann::json>(row); }

std::shared_ptr<SessionMetaStore> NewSessionMetaStore(const std::filesystem::path& path,
                                                      std::chrono::milliseconds debounce, StoreOptions options) {
  auto store = std::make_shared<FileStore>(path, debounce, std::move(options));
  store->Load();
  return store;
}

}  // namespace zolt::sessionmeta
