#include "backend/modules/session/title/title_mutation.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/gatewayauth/kernel_error.h"
#include "backend/contract/integration/integration_error.h"
#include "backend/modules/session/metaapi/session_meta_api.h"
#include "backend/modules/sidecar/relay/relay_errors.h"
#include "backend/modules/sidecar/relay/scope_fence.h"
#include "backend/modules/sidecar/sessionrelay/route.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/bindingsafe/boundary.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::session::title {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxIDBytes = 128;
constexpr std::size_t kMaxNameChars = 200;

Error Failure(TitleRenameErrorKind kind, std::string message, std::optional<Error> cause = std::nullopt) {
  return errors::Make<TitleRenameError>(kind, std::move(message), std::move(cause));
}

bool ValidIdentity(std::string_view session_id, std::string_view request_id) {
  if (session_id.empty() || session_id.size() > kMaxIDBytes) return false;
  if (session_id.find_first_of("/\\?#") != std::string_view::npos) return false;
  return !utf8::TrimUnicodeSpace(request_id).empty() && request_id.size() <= kMaxIDBytes;
}

// The members of a successful answer that the mutation reads. A member of the
// wrong type makes the whole answer invalid.
struct EngineReply {
  std::string id{};
  std::optional<std::string> name{};
  std::optional<std::string> previous_name{};
  std::string previous_name_availability{};
  std::string name_availability{};
  std::string upstream_result{};
  bool replayed = false;
  std::optional<std::string> current_name{};
  std::string current_name_availability{};
};

bool ReadText(const json& body, const char* key, std::string& out) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool ReadNullableText(const json& body, const char* key, std::optional<std::string>& out) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<EngineReply> DecodeReply(std::string_view body) {
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  EngineReply out;
  bool ok = ReadText(doc, "id", out.id) && ReadNullableText(doc, "name", out.name) &&
            ReadNullableText(doc, "previous_name", out.previous_name) &&
            ReadText(doc, "previous_name_availability", out.previous_name_availability) &&
            ReadText(doc, "name_availability", out.name_availability) &&
            ReadText(doc, "upstream_result", out.upstream_result) &&
            ReadNullableText(doc, "current_name", out.current_name) &&
            ReadText(doc, "current_name_availability", out.current_name_availability);
  if (const auto it = doc.find("replayed"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    out.replayed = it->get<bool>();
  }
  if (!ok) return std::nullopt;
  return out;
}

bool Known(std::string_view availability) { return availability == "available" || availability == "missing"; }

bool Rejection(int status) {
  switch (status) {
    case 400: case 401: case 403: case 404: case 405: case 409: case 413: case 415: case 422: case 429:
      return true;
    default:
      return false;
  }
}

// The audited operation of one rename, when a recorder opened one.
struct Audit {
  std::shared_ptr<AgentAuditRecorder> recorder{};
  AgentAuditOperationRef ref{};
  bool opened = false;

  void Finish(const std::string& outcome, const std::string& reason) const {
    if (opened) recorder->FinishOperation(ref, outcome, reason);
  }
};

}  // namespace

std::string_view KindName(TitleRenameErrorKind kind) {
  switch (kind) {
    case TitleRenameErrorKind::kInvalid: return "invalid";
    case TitleRenameErrorKind::kCapacity: return "capacity";
    case TitleRenameErrorKind::kGateway: return "gateway";
    case TitleRenameErrorKind::kUnknown: return "unknown";
    case TitleRenameErrorKind::kNotFound: return "not_found";
  }
  return "";
}

Error TitleRenameFailure(const Error& err, std::string_view request_id) {
  integration::IntegrationError out;
  out.message = err.Text();
  out.request_id = std::string(ascii::TrimSpace(request_id));
  out.code = integration::kInternal;
  if (const auto* failed = errors::As<TitleRenameError>(err)) {
    switch (failed->kind) {
      case TitleRenameErrorKind::kGateway:
      case TitleRenameErrorKind::kUnknown:
      case TitleRenameErrorKind::kCapacity:
        out.code = integration::kUnavailable;
        out.retryable = true;
        break;
      case TitleRenameErrorKind::kInvalid:
        out.code = integration::kInvalidArgument;
        break;
      case TitleRenameErrorKind::kNotFound:
        out.code = integration::kNotFound;
        break;
    }
  }
  return integration::MakeIntegrationError(std::move(out));
}

// Holds one session's turn from construction to destruction: counted in the
// session's slot while waiting and while holding its lock.
class SessionTitleMutationAPI::Turn {
 public:
  Turn(SessionTitleMutationAPI& owner, std::string key) : owner_(owner), key_(std::move(key)) {
    {
      std::lock_guard lock(owner_.mu_);
      auto& slot = owner_.sessions_[key_];
      if (!slot) slot = std::make_shared<Slot>();
      ++slot->waiters;
      slot_ = slot;
    }
    slot_->mu.lock();
  }
  ~Turn() {
    slot_->mu.unlock();
    std::lock_guard lock(owner_.mu_);
    if (--slot_->waiters == 0) owner_.sessions_.erase(key_);
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  SessionTitleMutationAPI& owner_;
  std::string key_;
  std::shared_ptr<Slot> slot_;
};

int SessionTitleMutationAPI::Waiting(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(ascii::Lower(utf8::TrimUnicodeSpace(session_id)));
  return it == sessions_.end() ? 0 : it->second->waiters;
}

Result<TitleRenameResult> SessionTitleMutationAPI::Rename(const TitleRenameInput& input) {
  auto renamed = Attempt(input);
  if (!renamed) return Fail(TitleRenameFailure(renamed.error(), input.request_id));
  return renamed;
}

Result<TitleRenameResult> SessionTitleMutationAPI::Attempt(const TitleRenameInput& input) {
  return bindingsafe::Guarded<TitleRenameResult>("SessionTitleMutationAPI.Rename",
                                                 [&]() -> Result<TitleRenameResult> { return Run(input); });
}

Result<TitleRenameResult> SessionTitleMutationAPI::Run(const TitleRenameInput& input) {
  if (running_.fetch_add(1) >= kCapacity) {
    running_.fetch_sub(1);
    return Fail(Failure(TitleRenameErrorKind::kCapacity, "session title mutation capacity reached"));
  }
  struct Release {
    std::atomic<int>& running;
    ~Release() { running.fetch_sub(1); }
  } release{running_};

  const std::string session_id(utf8::TrimUnicodeSpace(input.session_id));
  if (!ValidIdentity(session_id, input.request_id)) {
    return Fail(Failure(TitleRenameErrorKind::kInvalid, "invalid session title mutation identity"));
  }
  Turn turn(*this, ascii::Lower(session_id));

  std::optional<std::string> name;
  if (input.name) {
    const std::string_view trimmed = utf8::TrimUnicodeSpace(*input.name);
    if (utf8::CharCount(trimmed) > kMaxNameChars) {
      return Fail(Failure(TitleRenameErrorKind::kInvalid, "session name exceeds 200 chars"));
    }
    if (!trimmed.empty()) name = std::string(trimmed);
  }
  if (ports_.admit) {
    TRY(ports_.admit(session_id));
  }
  if (!ports_.patch) {
    return Fail(Failure(TitleRenameErrorKind::kGateway, "session title rename requires a connected gateway"));
  }
  return Send(session_id, input, name);
}

Result<TitleRenameResult> SessionTitleMutationAPI::Send(const std::string& session_id, const TitleRenameInput& input,
                                                        const std::optional<std::string>& name) {
  Audit audit;
  if (ports_.audit) audit.recorder = ports_.audit();
  if (audit.recorder) {
    const StartedOperation started = audit.recorder->StartOperation({
        .action = "session.rename",
        .business_target = "session:" + session_id,
        .trigger = "user_submit",
        .request_id = input.request_id,
        .target_type = "session",
        .target_id = session_id,
    });
    audit.ref = started.ref;
    audit.opened = started.opened;
    if (audit.opened) {
      if (auto* targets = dynamic_cast<AgentAuditSessionTargetRecorder*>(audit.recorder.get())) {
        targets->AssociateSessionTarget(audit.ref, session_id);
      }
    }
  }

  ctx::Context context = ctx::Context::Background();
  if (audit.recorder && (audit.opened || audit.ref.scope.held)) {
    if (auto* verifier = dynamic_cast<AgentAuditOperationScopeVerifier*>(audit.recorder.get())) {
      // The fence keeps the recorder alive for as long as the context lives.
      context = sidecar::relay::WithOperationScopeFence(
          context, [recorder = audit.recorder, verifier, ref = audit.ref] { return verifier->OperationScopeCurrent(ref); });
    }
  }
  if (!sidecar::relay::OperationScopeFenceCurrent(context)) {
    audit.recorder->FinishOperation(audit.ref, "failed", "source_scope_changed_before_dispatch");
    return Fail(Failure(TitleRenameErrorKind::kUnknown, "session title mutation owner changed before dispatch"));
  }

  json body = json::object();
  body["name"] = name ? json(*name) : json(nullptr);
  TitleRenameResult result;
  if (audit.opened) {
    body["request_id"] = input.request_id;
    body["include_transition"] = true;
    result.operation_id = audit.ref.operation_id;
  }
  auto sent = ports_.patch(context, "/api/sessions/" + sidecar::sessionrelay::PathSegment(session_id), body.dump());
  if (!sent) {
    if (errors::Is(sent.error(), sidecar::relay::ErrScopeChangedBeforeDispatch)) {
      audit.Finish("failed", "source_scope_changed_before_dispatch");
    } else {
      audit.Finish("unknown", "upstream_response_unavailable");
    }
    return Fail(Failure(TitleRenameErrorKind::kUnknown, "session title rename outcome is unknown", sent.error()));
  }

  const int status = sent->status;
  if (status < 200 || status > 299) {
    const Error engine = errors::Make<gatewayauth::KernelError>(gatewayauth::ParseKernelError(status, sent->body));
    if (!Rejection(status)) {
      audit.Finish("unknown", "upstream_response_uncertain");
      return Fail(Failure(TitleRenameErrorKind::kUnknown,
                          fmt::format("session title rename outcome is unknown ({})", status), engine));
    }
    audit.Finish("failed", "upstream_rejected");
    const TitleRenameErrorKind kind = status == 404   ? TitleRenameErrorKind::kNotFound
                                      : status == 429 ? TitleRenameErrorKind::kCapacity
                                                      : TitleRenameErrorKind::kInvalid;
    return Fail(Failure(kind, fmt::format("session title rename rejected ({})", status), engine));
  }

  const std::optional<EngineReply> reply = DecodeReply(sent->body);
  if (!reply || !ascii::EqualFold(reply->id, session_id)) {
    audit.Finish("unknown", "upstream_response_invalid");
    return Fail(Failure(TitleRenameErrorKind::kInvalid, "session title rename returned an invalid source result"));
  }

  result.id = reply->id;
  result.name = reply->name;
  result.upstream_result = "success";
  result.replayed = reply->replayed || audit.ref.replayed;
  result.current_title_availability = reply->name ? "available" : "missing";
  result.title_transition_availability = "unavailable";
  const std::string& current = reply->current_name_availability;
  if (Known(current)) {
    result.name = reply->current_name;
    result.current_title_availability = current;
  } else if (current == "unavailable" || result.replayed) {
    result.name = std::nullopt;
    result.current_title_availability = "unavailable";
  }
  if (reply->upstream_result == "success" || reply->upstream_result == "nochange") {
    result.upstream_result = reply->upstream_result;
  }

  if (audit.opened) {
    if (Known(reply->previous_name_availability) && Known(reply->name_availability) &&
        !reply->upstream_result.empty()) {
      audit.recorder->RecordFieldChanges(
          audit.ref, {{
                         .field_path = "name",
                         .value_kind = "string",
                         .availability = reply->name_availability == "available" ? "recorded" : "unavailable",
                         .value = reply->name.value_or(""),
                         .before_availability =
                             reply->previous_name_availability == "available" ? "recorded" : "unavailable",
                         .before_value = reply->previous_name.value_or(""),
                     }});
      result.title_transition_availability = "available";
    }
    audit.Finish(result.upstream_result, "");
  }

  if (!sidecar::relay::OperationScopeFenceCurrent(context)) {
    result.local_mirror_pending = true;
    result.local_mirror_error = std::string(kMirrorOwnerChanged);
  } else if (result.current_title_availability == "unavailable") {
    result.local_mirror_pending = true;
    result.local_mirror_error = std::string(kMirrorTitleUnavailable);
  } else {
    Result<void> mirrored = Ok();
    if (ports_.mirror_scoped) {
      mirrored = ports_.mirror_scoped(context, reply->id, result.name.value_or(""));
    } else if (ports_.mirror) {
      mirrored = ports_.mirror(reply->id, result.name.value_or(""));
    }
    if (!mirrored) {
      result.local_mirror_pending = true;
      result.local_mirror_error = std::string(kMirrorNeedsRetry);
    }
  }
  return result;
}

BuiltTitleMutation NewSessionTitleMutation(sidecar::Supervisor* supervisor, SessionTitleMutationPorts ports) {
  BuiltTitleMutation built;
  built.relay = sidecar::relay::NewGatewayHTTPRelay(supervisor, {});
  ports.patch = [relay = built.relay.get()](const ctx::Context& context, const std::string& path,
                                            const std::string& body) -> Result<PatchReply> {
    const sidecar::relay::RelayResponse answer =
        TRY(relay->Do(context, "PATCH", path, {{"Content-Type", {"application/json"}}}, body));
    return PatchReply{.status = answer.status, .body = answer.body};
  };
  ports.mirror = nullptr;
  built.mutation = std::make_unique<SessionTitleMutationAPI>(std::move(ports));
  return built;
}

SessionTitleMutationPorts SessionTitleMutationPortsFor(std::shared_ptr<sessionmetaapi::SessionMetaAPI> api) {
  return {
      .mirror_scoped = [api](const ctx::Context& context, const std::string& session_id,
                             const std::string& name) { return api->MirrorSessionTitle(context, session_id, name); },
      .admit = [api](const std::string& session_id) { return api->AdmitSessionTitleMutation(session_id); },
  };
}

}  // namespace zolt::session::title
