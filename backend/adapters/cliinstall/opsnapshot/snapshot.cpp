#include "backend/adapters/cliinstall/opsnapshot/snapshot.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/canonjson/decode.h"
#include "backend/primitives/canonjson/encode.h"

namespace zolt::cliinstall::opsnapshot {
namespace {

using Json = nlohmann::ordered_json;

void PutTextList(Json& out, const char* key, const std::vector<std::string>& values) {
  if (values.empty()) return;
  Json list = Json::array();
  for (const std::string& value : values) list.push_back(value);
  out[key] = std::move(list);
}

void PutTextUnlessEmpty(Json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

Json TargetJson(const OperationTargetSnapshot& target) {
  Json out = Json::object();
  out["target_id"] = target.target_id;
  PutTextUnlessEmpty(out, "target_ref", target.target_ref);
  out["state"] = target.state;
  PutTextUnlessEmpty(out, "outcome", target.outcome);
  PutTextUnlessEmpty(out, "code", target.code);
  PutTextUnlessEmpty(out, "recovery", target.recovery);
  out["committed"] = target.committed;
  out["verified"] = target.verified;
  out["updated_at"] = installresult::FormatTime(target.updated_at);
  return out;
}

// Reads the members of one decoded object into fields, checking JSON types. A
// null member counts as absent; unknown members are ignored.
class Reader {
 public:
  explicit Reader(const Json& object, std::string where) : object_(object), where_(std::move(where)) {}

  Result<void> Text(const char* key, std::string& out) const {
    const Json* value = Find(key);
    if (value == nullptr) return Ok();
    if (!value->is_string()) return WrongType(key, "a string");
    out = value->get<std::string>();
    return Ok();
  }

  Result<void> Flag(const char* key, bool& out) const {
    const Json* value = Find(key);
    if (value == nullptr) return Ok();
    if (!value->is_boolean()) return WrongType(key, "a boolean");
    out = value->get<bool>();
    return Ok();
  }

  Result<void> Signed(const char* key, int64_t min, int64_t max, int64_t& out) const {
    const Json* value = Find(key);
    if (value == nullptr) return Ok();
    if (value->is_number_unsigned()) {
      const uint64_t v = value->get<uint64_t>();
      if (v > static_cast<uint64_t>(max)) return WrongType(key, "an integer in range");
      out = static_cast<int64_t>(v);
      return Ok();
    }
    if (!value->is_number_integer()) return WrongType(key, "an integer");
    const int64_t v = value->get<int64_t>();
    if (v < min || v > max) return WrongType(key, "an integer in range");
    out = v;
    return Ok();
  }

  Result<void> Int(const char* key, int& out) const {
    int64_t wide = out;
    TRY(Signed(key, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), wide));
    out = static_cast<int>(wide);
    return Ok();
  }

  Result<void> Unsigned(const char* key, uint64_t& out) const {
    const Json* value = Find(key);
    if (value == nullptr) return Ok();
    if (!value->is_number_unsigned()) return WrongType(key, "an unsigned integer");
    out = value->get<uint64_t>();
    return Ok();
  }

  Result<void> Time(const char* key, opsnapshot::Time& out) const {
    std::string text;
    const Json* value = Find(key);
    if (value == nullptr) return Ok();
    TRY(Text(key, text));
    auto parsed = installresult::ParseTime(text);
    if (!parsed) return Fail(errors::Wrap(parsed.error(), fmt::format("{}.{}", where_, key)));
    out = *parsed;
    return Ok();
  }

  Result<void> TextList(const char* key, std::vector<std::string>& out) const {
    const Json* value = Find(key);
    if (value == nullptr) return Ok();
    if (!value->is_array()) return WrongType(key, "an array");
    out.clear();
    for (const Json& element : *value) {
      if (!element.is_string()) return WrongType(key, "an array of strings");
      out.push_back(element.get<std::string>());
    }
    return Ok();
  }

  Result<void> TextMap(const char* key, std::map<std::string, std::string>& out) const {
    const Json* value = Find(key);
    if (value == nullptr) return Ok();
    if (!value->is_object()) return WrongType(key, "an object");
    out.clear();
    for (const auto& [name, element] : value->items()) {
      if (!element.is_string()) return WrongType(key, "an object of strings");
      out[name] = element.get<std::string>();
    }
    return Ok();
  }

  const Json* Find(const char* key) const {
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  Result<void> WrongType(const char* key, const char* want) const {
    return Fail(fmt::format("operation snapshot: {}.{} is not {}", where_, key, want));
  }

 private:
  const Json& object_;
  std::string where_;
};

Result<OperationTargetSnapshot> ReadTarget(const Json& value, std::string where) {
  if (!value.is_object()) return Fail(fmt::format("operation snapshot: {} is not an object", where));
  const Reader in(value, std::move(where));
  OperationTargetSnapshot target;
  TRY(in.Text("target_id", target.target_id));
  TRY(in.Text("target_ref", target.target_ref));
  TRY(in.Text("state", target.state));
  TRY(in.Text("outcome", target.outcome));
  TRY(in.Text("code", target.code));
  TRY(in.Text("recovery", target.recovery));
  TRY(in.Flag("committed", target.committed));
  TRY(in.Flag("verified", target.verified));
  TRY(in.Time("updated_at", target.updated_at));
  return target;
}

}  // namespace

bool IsFinalState(std::string_view state) {
  return state == kStateDone || state == kStateFailed || state == kStateCancelled ||
         state == kStateInterrupted;
}

Result<std::string> EncodeOperationSnapshot(const OperationSnapshot& snapshot) {
  Json out = Json::object();
  out["operation_id"] = snapshot.operation_id;
  PutTextUnlessEmpty(out, "kind", snapshot.kind);
  PutTextUnlessEmpty(out, "plan_id", snapshot.plan_id);
  PutTextUnlessEmpty(out, "plan_generation", snapshot.plan_generation);
  PutTextUnlessEmpty(out, "target_set_digest", snapshot.target_set_digest);
  PutTextUnlessEmpty(out, "scope_id", snapshot.scope_id);
  PutTextUnlessEmpty(out, "runtime_id", snapshot.runtime_id);
  PutTextUnlessEmpty(out, "scope", snapshot.scope);
  PutTextUnlessEmpty(out, "action", snapshot.action);
  PutTextList(out, "pending_audits", snapshot.pending_audits);
  PutTextList(out, "emitted_audits", snapshot.emitted_audits);
  PutTextList(out, "skipped_audits", snapshot.skipped_audits);
  if (!snapshot.audit_provenance.empty()) {
    // std::map iterates in byte order, which is the order this map is written in.
    Json provenance = Json::object();
    for (const auto& [key, value] : snapshot.audit_provenance) provenance[key] = value;
    out["audit_provenance"] = std::move(provenance);
  }
  PutTextList(out, "complete_outcomes", snapshot.complete_outcomes);
  if (!snapshot.targets.empty()) {
    Json targets = Json::array();
    for (const OperationTargetSnapshot& target : snapshot.targets) targets.push_back(TargetJson(target));
    out["targets"] = std::move(targets);
  }
  out["seq"] = snapshot.seq;
  out["state"] = snapshot.state;
  out["stage"] = snapshot.stage;
  out["tier"] = snapshot.tier;
  out["percent"] = snapshot.percent;
  out["bytes"] = snapshot.bytes;
  out["total"] = snapshot.total;
  out["eta_ms"] = snapshot.eta_ms;
  PutTextUnlessEmpty(out, "code", snapshot.code);
  PutTextUnlessEmpty(out, "source_used", snapshot.source_used);
  PutTextUnlessEmpty(out, "version", snapshot.version);
  out["rollback_restored"] = snapshot.rollback_restored;
  out["committed"] = snapshot.committed;
  if (snapshot.reconciled) out["reconciled"] = true;
  out["updated_at"] = installresult::FormatTime(snapshot.updated_at);
  return canonjson::Encode(out);
}

Result<OperationSnapshot> DecodeOperationSnapshot(std::string_view json) {
  const Json value = TRY(canonjson::DecodeStrict(json));
  if (!value.is_object()) return Fail("operation snapshot: not a JSON object");
  const Reader in(value, "$");
  OperationSnapshot snapshot;
  TRY(in.Text("operation_id", snapshot.operation_id));
  TRY(in.Text("kind", snapshot.kind));
  TRY(in.Text("plan_id", snapshot.plan_id));
  TRY(in.Text("plan_generation", snapshot.plan_generation));
  TRY(in.Text("target_set_digest", snapshot.target_set_digest));
  TRY(in.Text("scope_id", snapshot.scope_id));
  TRY(in.Text("runtime_id", snapshot.runtime_id));
  TRY(in.Text("scope", snapshot.scope));
  TRY(in.Text("action", snapshot.action));
  TRY(in.TextList("pending_audits", snapshot.pending_audits));
  TRY(in.TextList("emitted_audits", snapshot.emitted_audits));
  TRY(in.TextList("skipped_audits", snapshot.skipped_audits));
  TRY(in.TextMap("audit_provenance", snapshot.audit_provenance));
  TRY(in.TextList("complete_outcomes", snapshot.complete_outcomes));
  if (const Json* targets = in.Find("targets")) {
    if (!targets->is_array()) return Fail(in.WrongType("targets", "an array").error());
    for (std::size_t i = 0; i < targets->size(); ++i) {
      snapshot.targets.push_back(TRY(ReadTarget((*targets)[i], fmt::format("$.targets[{}]", i))));
    }
  }
  TRY(in.Unsigned("seq", snapshot.seq));
  TRY(in.Text("state", snapshot.state));
  TRY(in.Text("stage", snapshot.stage));
  TRY(in.Text("tier", snapshot.tier));
  TRY(in.Int("percent", snapshot.percent));
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  TRY(in.Signed("bytes", kMin, kMax, snapshot.bytes));
  TRY(in.Signed("total", kMin, kMax, snapshot.total));
  TRY(in.Signed("eta_ms", kMin, kMax, snapshot.eta_ms));
  TRY(in.Text("code", snapshot.code));
  TRY(in.Text("source_used", snapshot.source_used));
  TRY(in.Text("version", snapshot.version));
  TRY(in.Flag("rollback_restored", snapshot.rollback_restored));
  TRY(in.Flag("committed", snapshot.committed));
  TRY(in.Flag("reconciled", snapshot.reconciled));
  TRY(in.Time("updated_at", snapshot.updated_at));
  return snapshot;
}

}  // namespace zolt::cliinstall::opsnapshot
