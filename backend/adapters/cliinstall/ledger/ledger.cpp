#include "backend/adapters/cliinstall/ledger/ledger.h"

#include <fcntl.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "backend/primitives/canonjson/encode.h"

namespace zolt::cliinstall::ledger {

using installresult::CodedError;

Ledger::~Ledger() { (void)Close(); }

void Ledger::Append(std::string_view stage, std::string_view tier, std::string_view message) {
  std::lock_guard lock(mu_);
  AppendLocked(stage, tier, message, {}, nullptr);
}

void Ledger::Append(std::string_view stage, std::string_view tier, std::string_view message,
                    const nlohmann::json& extra) {
  std::lock_guard lock(mu_);
  AppendLocked(stage, tier, message, {}, &extra);
}

void Ledger::Cancelled(std::string_view stage, const CodedError& err) {
  std::lock_guard lock(mu_);
  AppendLocked(stage, installresult::kTierInfo, "cancelled: " + err.err.Text(), installresult::kCodeCancelled,
               nullptr);
}

void Ledger::Fail(std::string_view stage, const CodedError& err) {
  std::lock_guard lock(mu_);
  AppendLocked(stage, installresult::kTierError, err.err.Text(), err.code, nullptr);
}

void Ledger::AppendLocked(std::string_view stage, std::string_view tier, std::string_view message,
                          std::string_view code, const nlohmann::json* extra) {
  if (!file_.valid()) return;
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["at"] = installresult::FormatTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(now_.Now()));
  line["stage"] = std::string(stage);
  line["tier"] = std::string(tier);
  line["message"] = std::string(message);
  if (!code.empty()) line["code"] = std::string(code);
  if (extra != nullptr && !extra->empty()) line["extra"] = nlohmann::ordered_json(*extra);
  Result<std::string> encoded = canonjson::Encode(line);
  if (!encoded) return;
  encoded->push_back('\n');
  // A lost ledger line costs the task nothing: the ledger is a log.
  (void)file_.Write(*encoded);
}

Result<void> Ledger::Close() {
  std::lock_guard lock(mu_);
  if (!file_.valid()) return Ok();
  return file_.Close();
}

Result<std::unique_ptr<Ledger>> OpenLedger(const std::filesystem::path& work_dir, const clock::Clock* clock) {
  const std::filesystem::path path = work_dir / kLedgerFileName;
  sys::File file = TRY_CTX(sys::Open(path, O_WRONLY | O_CREAT | O_APPEND, 0644), "open ledger");
  return std::unique_ptr<Ledger>(
      new Ledger(path, std::move(file), clock != nullptr ? *clock : clock::System()));
}

namespace {

Error ParseAdoptError(const std::string& cause) { return errors::Wrap(Error(cause), "parse adopt"); }

// Takes a string member; absent or null leaves `out` empty.
Result<void> TakeString(const nlohmann::json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(ParseAdoptError(fmt::format("{} is not a string", key)));
  out = it->get<std::string>();
  return Ok();
}

}  // namespace

Result<AdoptInfo> ReadAdopt(const std::filesystem::path& path) {
  sys::File file = TRY(sys::Open(path, O_RDONLY));
  const std::string text = TRY(file.ReadAll());
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail(ParseAdoptError("invalid JSON"));
  if (!doc.is_object()) return Fail(ParseAdoptError("adopt record is not an object"));

  AdoptInfo info;
  TRY(TakeString(doc, "profile_id", info.profile_id));
  TRY(TakeString(doc, "version", info.version));
  TRY(TakeString(doc, "dest_dir", info.dest_dir));
  TRY(TakeString(doc, "bin_path", info.bin_path));
  TRY(TakeString(doc, "bin_link", info.bin_link));
  TRY(TakeString(doc, "strategy", info.strategy));
  TRY(TakeString(doc, "source_used", info.source_used));
  std::string adopted_at;
  TRY(TakeString(doc, "adopted_at", adopted_at));
  if (!adopted_at.empty()) {
    Result<installresult::Time> parsed = installresult::ParseTime(adopted_at);
    if (!parsed) return Fail(errors::Wrap(parsed.error(), "parse adopt"));
    info.adopted_at = *parsed;
  }
  if (auto it = doc.find("env_applied"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(ParseAdoptError("env_applied is not an object"));
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) return Fail(ParseAdoptError("env_applied value is not a string"));
      info.env_applied[name] = value.get<std::string>();
    }
  }
  if (auto it = doc.find("injected_paths"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(ParseAdoptError("injected_paths is not an array"));
    for (const auto& entry : *it) {
      if (!entry.is_string()) return Fail(ParseAdoptError("injected_paths entry is not a string"));
      info.injected_paths.push_back(entry.get<std::string>());
    }
  }
  return info;
}

}  // namespace zolt::cliinstall::ledger
