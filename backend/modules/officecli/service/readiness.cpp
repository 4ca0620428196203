#include "backend/modules/officecli/service/readiness.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "backend/primitives/applog/logger.h"
#include "backend/primitives/timetext/timetext.h"

namespace zolt::officecli::service {
namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string TimeText(const Time& time) {
  if (!time) return std::string(kZeroTime);
  return timetext::FormatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(*time));
}

Time ParseTimeText(const nlohmann::json& in, const char* key) {
  const auto it = in.find(key);
  if (it == in.end() || !it->is_string() || it->get<std::string>() == kZeroTime) return std::nullopt;
  Result<timetext::ParsedTime> parsed = timetext::ParseRFC3339(it->get<std::string>());
  if (!parsed) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(parsed->time);
}

std::optional<std::chrono::system_clock::time_point> Now() { return std::chrono::system_clock::now(); }

}  // namespace

void to_json(nlohmann::json& out, const ManagedOfficeReadiness& r) {
  out = nlohmann::json::object();
  out["sequence"] = r.Sequence;
  if (!r.OperationID.empty()) out["operationId"] = r.OperationID;
  out["operationEpoch"] = r.OperationEpoch;
  out["updatedAt"] = TimeText(r.UpdatedAt);
  out["ready"] = r.Ready;
  out["generationId"] = r.GenerationID;
  out["version"] = r.Version;
  out["sourceUsed"] = r.SourceUsed;
  out["receiptVerified"] = r.ReceiptVerified;
  out["smokeCheckedAt"] = TimeText(r.SmokeCheckedAt);
  out["registeredGeneration"] = r.RegisteredGeneration;
  out["configGeneration"] = r.ConfigGeneration;
  out["appliedGeneration"] = r.AppliedGeneration;
  out["liveCheckedAt"] = TimeText(r.LiveCheckedAt);
  if (!r.Reason.empty()) out["reason"] = r.Reason;
  if (!r.Warning.empty()) out["warning"] = r.Warning;
  if (!r.LastAttemptCode.empty()) out["lastAttemptCode"] = r.LastAttemptCode;
  out["fresh"] = r.Fresh;
  out["updateCheckFailed"] = r.UpdateCheckFailed;
  out["checking"] = r.Checking;
  if (r.ForceUpdate) out["forceUpdate"] = true;
}

void from_json(const nlohmann::json& in, ManagedOfficeReadiness& r) {
  r = {};
  r.Sequence = in.value("sequence", uint64_t{0});
  r.OperationID = in.value("operationId", "");
  r.OperationEpoch = in.value("operationEpoch", uint64_t{0});
  r.UpdatedAt = ParseTimeText(in, "updatedAt");
  r.Ready = in.value("ready", false);
  r.GenerationID = in.value("generationId", "");
  r.Version = in.value("version", "");
  r.SourceUsed = in.value("sourceUsed", "");
  r.ReceiptVerified = in.value("receiptVerified", false);
  r.SmokeCheckedAt = ParseTimeText(in, "smokeCheckedAt");
  r.RegisteredGeneration = in.value("registeredGeneration", "");
  r.ConfigGeneration = in.value("configGeneration", uint64_t{0});
  r.AppliedGeneration = in.value("appliedGeneration", uint64_t{0});
  r.LiveCheckedAt = ParseTimeText(in, "liveCheckedAt");
  r.Reason = in.value("reason", "");
  r.Warning = in.value("warning", "");
  r.LastAttemptCode = in.value("lastAttemptCode", "");
  r.Fresh = in.value("fresh", false);
  r.UpdateCheckFailed = in.value("updateCheckFailed", false);
  r.Checking = in.value("checking", false);
  r.ForceUpdate = in.value("forceUpdate", false);
}

ManagedOfficeReadiness Failure(std::string reason, std::string code) {
  ManagedOfficeReadiness f;
  f.Reason = std::move(reason);
  f.LastAttemptCode = std::move(code);
  return f;
}

bool Installed(const std::optional<InstallOutcome>& outcome) {
  return outcome && (outcome->Committed || outcome->State == "done" || outcome->State == "done_post_commit_error");
}

Publication::Publication(std::function<ctx::Context()> lifetime, std::function<OperationRef()> latest)
    : lifetime_(std::move(lifetime)), latest_(std::move(latest)) {}

void Publication::SetEmitter(Emitter emit) {
  const std::unique_lock lock(mu_);
  emit_ = std::move(emit);
}

ManagedOfficeReadiness Publication::Current() const {
  const std::shared_lock lock(mu_);
  return readiness_;
}

std::optional<ManagedOfficeReadiness> Publication::LastGood() const {
  const std::shared_lock lock(mu_);
  return last_good_;
}

ManagedOfficeReadiness Publication::PublishLocked(ManagedOfficeReadiness r) {
  if (r.OperationID.empty() || r.OperationEpoch == 0) {
    const OperationRef latest = latest_ ? latest_() : OperationRef{};
    if (r.OperationID.empty()) r.OperationID = latest.id;
    if (r.OperationEpoch == 0) r.OperationEpoch = latest.epoch;
  }
  r.Sequence = ++seq_;
  r.UpdatedAt = Now();
  const bool concluded = readiness_.Checking && !r.Checking;
  readiness_ = r;
  if (concluded) {
    applog::For("officecli").Info("readiness check concluded", {{"ready", r.Ready},
                                                                {"reason", r.Reason},
                                                                {"lastAttemptCode", r.LastAttemptCode},
                                                                {"sequence", r.Sequence}});
  }
  if (emit_) emit_(r);
  return r;
}

ManagedOfficeReadiness Publication::PublishSnapshot(bool good, ManagedOfficeReadiness r) {
  const std::unique_lock lock(mu_);
  if (good) last_good_ = r;
  return PublishLocked(std::move(r));
}

ManagedOfficeReadiness Publication::PublishChecking(const OperationRef& operation) {
  const std::unique_lock lock(mu_);
  ManagedOfficeReadiness r = readiness_;
  r.OperationID = operation.id;
  r.OperationEpoch = operation.epoch;
  r.Checking = true;
  r.Fresh = false;
  return PublishLocked(std::move(r));
}

ManagedOfficeReadiness Publication::PublishInterimReadiness(ManagedOfficeReadiness r) {
  const std::unique_lock lock(mu_);
  if (r.Ready && r.Fresh) last_good_ = r;
  r.Checking = true;
  r.UpdateCheckFailed = readiness_.UpdateCheckFailed;
  return PublishLocked(std::move(r));
}

ManagedOfficeReadiness Publication::PublishAttemptFailure(const Error& e, ManagedOfficeReadiness f) {
  const std::unique_lock lock(mu_);
  if (lifetime_ && lifetime_().Done()) return readiness_;
  const auto* registration = errors::As<RegistrationError>(e);
  const bool transient = registration != nullptr && registration->Transient;
  const bool disconnected = registration != nullptr && registration->Disconnected;
  if (!last_good_) {
    f.Fresh = false;
    return PublishLocked(std::move(f));
  }
  if (disconnected && f.GenerationID == last_good_->GenerationID) {
    last_good_.reset();
    if (f.LastAttemptCode.empty()) f.LastAttemptCode = "MCP_DISCONNECTED";
    f.Fresh = false;
    return PublishLocked(std::move(f));
  }
  ManagedOfficeReadiness kept = *last_good_;
  kept.Warning = f.Reason;
  kept.LastAttemptCode = f.LastAttemptCode;
  kept.UpdateCheckFailed = true;
  if (f.GenerationID == last_good_->GenerationID && registration != nullptr) kept.Fresh = false;
  if (transient) kept.LastAttemptCode = "MCP_TRANSIENT";
  return PublishLocked(std::move(kept));
}

ManagedOfficeReadiness Publication::PublishCliinstallFailure(const OperationSnapshot& s,
                                                             const std::optional<InstallOutcome>& o, const Error& e) {
  std::string code = s.Code;
  std::string stage = s.Stage;
  if (o) {
    if (!o->Code.empty()) code = o->Code;
    if (!o->Stage.empty()) stage = o->Stage;
  }
  ManagedOfficeReadiness f = Failure("install:" + stage, code);
  if (o) f.GenerationID = o->GenerationID;
  bool broke_good = false;
  if ((code == "ROLLBACK_FAILED" || code == "SMOKE_FAIL" || code == "VERIFY_CHECKSUM_MISMATCH") &&
      !f.GenerationID.empty()) {
    const std::shared_lock lock(mu_);
    broke_good = last_good_ && last_good_->GenerationID == f.GenerationID;
  }
  if (broke_good) {
    return PublishAttemptFailure(errors::Make<RegistrationError>(stage, false, true, e), std::move(f));
  }
  return PublishAttemptFailure(e, std::move(f));
}

}  // namespace zolt::officecli::service
