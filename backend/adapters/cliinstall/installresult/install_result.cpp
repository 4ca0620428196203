#include "backend/adapters/cliinstall/installresult/install_result.h"

#include <nlohmann/json.hpp>

#include "backend/primitives/canonjson/encode.h"

namespace zolt::cliinstall::installresult {

std::string FormatTime(const Time& time) {
  if (!time) return std::string(kZeroTimeText);
  return timetext::FormatRFC3339(*time, timetext::Precision::kTrimmed);
}

zolt::Result<Time> ParseTime(std::string_view text) {
  if (text == kZeroTimeText) return Time{};
  auto parsed = timetext::ParseRFC3339(text);
  if (!parsed) return Fail(parsed.error());
  return Time{parsed->time};
}

bool Installed(const Result* result) {
  if (result == nullptr) return false;
  return result->committed || result->state == kTaskDone ||
         result->state == kTaskDonePostCommitError;
}

zolt::Result<std::string> EncodeStageEvent(const StageEvent& event) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["stage"] = event.stage;
  out["tier"] = event.tier;
  out["message"] = event.message;
  out["percent"] = event.percent;
  if (event.bytes != 0) out["bytes"] = event.bytes;
  if (event.total != 0) out["total"] = event.total;
  if (event.eta_ms != 0) out["eta_ms"] = event.eta_ms;
  if (!event.code.empty()) out["code"] = event.code;
  out["at"] = FormatTime(event.at);
  return canonjson::Encode(out);
}

zolt::Result<std::string> EncodeResult(const Result& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const auto text_unless_empty = [&](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  out["state"] = result.state;
  text_unless_empty("generation_id", result.generation_id);
  text_unless_empty("generation_root", result.generation_root);
  if (result.placement_seq != 0) out["placement_seq"] = result.placement_seq;
  out["profile_id"] = result.profile_id;
  out["version"] = result.version;
  out["bin_path"] = result.bin_path;
  out["dest_dir"] = result.dest_dir;
  text_unless_empty("source_used", result.source_used);
  text_unless_empty("strategy", result.strategy);
  if (result.force_update) out["force_update"] = true;
  if (result.committed) out["committed"] = true;
  text_unless_empty("post_commit_code", result.post_commit_code);
  text_unless_empty("code", result.code);
  text_unless_empty("stage", result.stage);
  text_unless_empty("err", result.err);
  out["ledger"] = result.ledger;
  out["adopted_at"] = FormatTime(result.adopted_at);
  return canonjson::Encode(out);
}

}  // namespace zolt::cliinstall::installresult
