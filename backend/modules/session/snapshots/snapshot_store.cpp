#include "backend/modules/session/snapshots/snapshot_store.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "backend/adapters/fsio/atomic_write.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::session::snapshots {

namespace {

constexpr std::string_view kDomain = "[session_state_snapshot] ";
constexpr int kFileVersion = 1;

constexpr std::array<std::string_view, 19> kForbiddenKeys = {
    "transcript", "messages",   "tool_output",  "tool_args",     "raw_output",
    "secret",     "credential", "approval_grant", "file_body",   "attachment_body",
    "memory_body", "access_token", "refresh_token", "api_key",   "password",
    "authorization", "cookie",  "bearer",       "token",
};

template <typename Json>
std::string Encode(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A stored snapshot as a JSON value: its raw text parsed, null when empty.
nlohmann::json RawValue(const std::string& raw) {
  if (raw.empty()) return nullptr;
  nlohmann::json value = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  return value.is_discarded() ? nlohmann::json(nullptr) : value;
}

template <typename Json>
std::string RawText(const Json& value) {
  return value.is_null() ? std::string() : Encode(value);
}

// Reads a set from a decoded document of either object flavour; the ordered
// one keeps each snapshot's members in the order they were written.
template <typename Json>
void ReadSet(const Json& in, SessionStateSnapshotStoreDto& set) {
  set = {};
  if (const auto it = in.find("enabled"); it != in.end() && !it->is_null()) set.enabled = it->template get<bool>();
  if (const auto it = in.find("sessions"); it != in.end() && !it->is_null()) {
    for (const auto& [id, raw_bucket] : it->template get_ref<const typename Json::object_t&>()) {
      SessionSnapshotBucket& bucket = set.sessions[id];
      if (raw_bucket.is_null()) continue;
      if (const auto latest = raw_bucket.find("latest"); latest != raw_bucket.end()) bucket.latest = RawText(*latest);
      if (const auto history = raw_bucket.find("history"); history != raw_bucket.end() && !history->is_null()) {
        for (const auto& item : history->template get_ref<const typename Json::array_t&>()) {
          bucket.history.push_back(Encode(item));
        }
      }
    }
  }
  if (const auto it = in.find("conversation_index"); it != in.end() && !it->is_null()) {
    set.conversation_index = it->template get<std::map<std::string, std::string>>();
  }
}

// `raw`, valid JSON, without the white space between its tokens.
std::string Compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_text = false;
  bool escaped = false;
  for (const char c : raw) {
    if (in_text) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_text = false;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    } else if (c == '"') {
      in_text = true;
    }
    out.push_back(c);
  }
  return out;
}

// The compact document; each snapshot is written as the page gave it.
std::string FileDocument(const SessionStateSnapshotStoreDto& set) {
  std::string out = R"({"version":)" + std::to_string(kFileVersion) + R"(,"enabled":)" +
                    (set.enabled ? "true" : "false") + R"(,"sessions":{)";
  bool first = true;
  for (const auto& [id, bucket] : set.sessions) {
    if (!first) out += ',';
    first = false;
    out += Encode(nlohmann::json(id));
    out += R"(:{"latest":)";
    out += bucket.latest.empty() ? std::string("null") : Compact(bucket.latest);
    out += R"(,"history":[)";
    for (std::size_t i = 0; i < bucket.history.size(); ++i) {
      if (i > 0) out += ',';
      out += bucket.history[i].empty() ? std::string("null") : Compact(bucket.history[i]);
    }
    out += "]}";
  }
  out += R"(},"conversation_index":)";
  out += Encode(nlohmann::json(set.conversation_index));
  out += '}';
  return out;
}

void LogLoad(const fsio::StateFileLoad& outcome) {
  outcome.Log([](std::string_view message, std::span<const std::string> key_values) {
    applog::Logger log = applog::For("session_state_snapshot");
    for (std::size_t i = 0; i + 1 < key_values.size(); i += 2) log = log.With({{key_values[i], key_values[i + 1]}});
    log.Warn(message);
  });
}

}  // namespace

void to_json(nlohmann::json& out, const SessionSnapshotBucket& bucket) {
  nlohmann::json history = nlohmann::json::array();
  for (const std::string& item : bucket.history) history.push_back(RawValue(item));
  out = {{"latest", RawValue(bucket.latest)}, {"history", std::move(history)}};
}

void to_json(nlohmann::json& out, const SessionStateSnapshotStoreDto& set) {
  out = {{"enabled", set.enabled},
         {"sessions", nlohmann::json(set.sessions)},
         {"conversation_index", nlohmann::json(set.conversation_index)}};
}

void from_json(const nlohmann::json& in, SessionStateSnapshotStoreDto& set) { ReadSet(in, set); }

bool IsForbiddenSnapshotKey(std::string_view key) {
  std::string folded(key);
  for (char& c : folded) {
    if (c == '-') c = '_';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kForbiddenKeys.begin(), kForbiddenKeys.end(), folded) != kForbiddenKeys.end();
}

Result<void> ValidatePointerOnlyJson(std::string_view raw) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(raw);
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(std::string("invalid json: ") + e.what());
  }
  // An explicit stack: the page decides how deep the value nests.
  std::vector<const nlohmann::json*> pending{&doc};
  while (!pending.empty()) {
    const nlohmann::json* value = pending.back();
    pending.pop_back();
    if (value->is_object()) {
      for (const auto& [key, member] : value->items()) {
        if (IsForbiddenSnapshotKey(key)) return Fail("forbidden body key " + quote::Quote(key));
        if (member.is_string() && utf8::CharCount(member.get_ref<const std::string&>()) > kSnapshotTextLimit) {
          return Fail("string field " + quote::Quote(key) + " exceeds " + std::to_string(kSnapshotTextLimit) +
                      " runes");
        }
        pending.push_back(&member);
      }
    } else if (value->is_array()) {
      for (const nlohmann::json& item : *value) pending.push_back(&item);
    }
  }
  return Ok();
}

Result<void> ValidateSessionStateSnapshotStore(const SessionStateSnapshotStoreDto& set) {
  for (const auto& [id, bucket] : set.sessions) {
    if (utf8::TrimUnicodeSpace(id).empty()) return Fail(std::string(kDomain) + "empty source session id");
    if (!bucket.latest.empty()) {
      if (auto checked = ValidatePointerOnlyJson(bucket.latest); !checked) {
        return Fail(errors::WrapText(
            std::string(kDomain) + "latest for " + quote::Quote(id) + ": " + checked.error().Text(), checked.error()));
      }
    }
    for (std::size_t i = 0; i < bucket.history.size(); ++i) {
      if (auto checked = ValidatePointerOnlyJson(bucket.history[i]); !checked) {
        return Fail(errors::WrapText(std::string(kDomain) + "history[" + std::to_string(i) + "] for " +
                                         quote::Quote(id) + ": " + checked.error().Text(),
                                     checked.error()));
      }
    }
  }
  return Ok();
}

SessionStateSnapshotStoreDto MemorySnapshotStore::Load() const {
  const std::shared_lock lock(mu_);
  return set_;
}

Result<void> MemorySnapshotStore::Replace(const SessionStateSnapshotStoreDto& set) {
  TRY(ValidateSessionStateSnapshotStore(set));
  const std::unique_lock lock(mu_);
  set_ = set;
  return Ok();
}

Result<void> MemorySnapshotStore::ClearAll() {
  const std::unique_lock lock(mu_);
  set_ = {};
  return Ok();
}

std::unique_ptr<FileSnapshotStore> FileSnapshotStore::Open(const std::filesystem::path& agent_home) {
  std::unique_ptr<FileSnapshotStore> store(new FileSnapshotStore(agent_home / "desktop" / kSnapshotFileName));
  const std::unique_lock lock(store->mu_);
  const fsio::StateFileLoad outcome = store->guard_.Load(
      store->path_, kSnapshotFileLimit, kSnapshotFileName, [&](std::string_view data) -> Result<void> {
        nlohmann::ordered_json doc = nlohmann::ordered_json::parse(data, nullptr, /*allow_exceptions=*/false);
        if (!doc.is_object()) return Fail(std::string(kSnapshotFileName) + ": not a JSON object");
        const nlohmann::ordered_json version = doc.value("version", nlohmann::ordered_json(0));
        if (!version.is_number_integer()) return Fail(std::string(kSnapshotFileName) + ": version is not an integer");
        if (version.get<std::int64_t>() > kFileVersion) {
          return Fail(errors::WrapText(std::string(kSnapshotFileName) + ": version " + Encode(version) + " " +
                                           fsio::ErrStateFileNewer.Text(),
                                       fsio::ErrStateFileNewer));
        }
        try {
          ReadSet(doc, store->set_);
        } catch (const nlohmann::json::exception& e) {
          return Fail(std::string(kSnapshotFileName) + ": " + e.what());
        }
        return Ok();
      });
  LogLoad(outcome);
  return store;
}

SessionStateSnapshotStoreDto FileSnapshotStore::Load() const {
  const std::shared_lock lock(mu_);
  return set_;
}

Result<void> FileSnapshotStore::Replace(const SessionStateSnapshotStoreDto& set) {
  TRY(ValidateSessionStateSnapshotStore(set));
  const std::unique_lock lock(mu_);
  return fsio::RestoreOnError(
      set_, [](const SessionStateSnapshotStoreDto& s) { return s; },
      [&] {
        set_ = set;
        return PersistLocked();
      });
}

Result<void> FileSnapshotStore::ClearAll() {
  const std::unique_lock lock(mu_);
  return fsio::RestoreOnError(
      set_, [](const SessionStateSnapshotStoreDto& s) { return s; },
      [&] {
        set_ = {};
        return guard_.Reset([&] { return PersistLocked(); });
      });
}

Result<void> FileSnapshotStore::PersistLocked() {
  const std::string data = FileDocument(set_);
  if (data.size() > kSnapshotFileLimit) {
    return Fail(std::string(kDomain) + "store exceeds " + std::to_string(kSnapshotFileLimit) + " byte budget");
  }
  const std::filesystem::path dir = path_.parent_path();
  if (auto made = sys::MkdirAll(dir, 0700); !made) {
    return Fail(errors::WrapText(std::string(kDomain) + "mkdir " + dir.string() + ": " + made.error().Text(),
                                 made.error()));
  }
  if (auto written = guard_.AtomicWrite(path_, data, {.perm = 0600, .private_file = true}); !written) {
    return Fail(errors::WrapText(std::string(kDomain) + "write " + path_.string() + ": " + written.error().Text(),
                                 written.error()));
  }
  return Ok();
}

}  // namespace zolt::session::snapshots
