#include "backend/adapters/sidecar/checkpointrestore/contract.h"

#include <algorithm>
#include <any>
#include <array>

#include "backend/primitives/canonjson/decode.h"
#include "backend/primitives/canonjson/encode.h"

namespace zolt::sidecar::checkpointrestore {

const char kReadOnlyRecoveryKey = 0;

namespace {

using Json = nlohmann::ordered_json;

constexpr std::array kRefusalCodes = {
    "busy",           "capacity",          "not_found",           "too_large",
    "stale_scope",    "unsupported",       "policy_denied",       "invalid_target",
    "invalid_request", "storage_failure",  "recovery_required",   "persistence_failure",
    "trusted_host_required", "operation_query_required"};

bool Hex(char c, bool upper_too) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upper_too && c >= 'A' && c <= 'F');
}
bool Uuid(const std::optional<std::string>& id) {
  if (!id || id->size() != 36) return false;
  for (std::size_t i = 0; i < id->size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? (*id)[i] != '-' : !Hex((*id)[i], true)) return false;
  }
  return true;
}
bool PreviewId(const std::optional<std::string>& id) {
  return id && id->size() == 64 && std::ranges::all_of(*id, [](char c) { return Hex(c, false); });
}

Json ScopeJson(const Scope& s) {
  return Json{{"runtimeKey", s.runtime_key},
              {"runtimeInstanceId", s.runtime_instance_id},
              {"sessionId", s.session_id},
              {"workspace", s.workspace},
              {"workspaceIdentity", s.workspace_identity},
              {"generation", s.generation},
              {"runtimeGeneration", s.runtime_generation}};
}

const canonjson::Schema& ScopeSchema() {
  static const canonjson::Schema schema = canonjson::Schema::Object(
      {{"runtimeKey"}, {"runtimeInstanceId"}, {"sessionId"}, {"workspace"}, {"workspaceIdentity"}, {"generation"},
       {"runtimeGeneration"}});
  return schema;
}

// Reads `key` of `doc` when it is there and not null; false on a wrong type.
bool Text(const Json& doc, const char* key, std::optional<std::string>& out) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool Number(const Json& doc, const char* key, std::uint64_t& out) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_number_unsigned()) return false;
  out = it->get<std::uint64_t>();
  return true;
}

std::optional<Scope> ReadScope(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  Scope s;
  std::optional<std::string> key, instance, session, workspace, identity;
  if (!Text(doc, "runtimeKey", key) || !Text(doc, "runtimeInstanceId", instance) ||
      !Text(doc, "sessionId", session) || !Text(doc, "workspace", workspace) ||
      !Text(doc, "workspaceIdentity", identity) || !Number(doc, "generation", s.generation) ||
      !Number(doc, "runtimeGeneration", s.runtime_generation)) {
    return std::nullopt;
  }
  s.runtime_key = key.value_or("");
  s.runtime_instance_id = instance.value_or("");
  s.session_id = session.value_or("");
  s.workspace = workspace.value_or("");
  s.workspace_identity = identity.value_or("");
  return s;
}

// The engine's operation record names the request's operation when the
// request has one.
bool OperationFor(const Json& operation, const Request& request) {
  if (!operation.is_object()) return false;
  if (!request.operation_id) return true;
  const auto it = operation.find("operationId");
  return it != operation.end() && it->is_string() && it->get<std::string>() == *request.operation_id;
}

}  // namespace

bool Request::Valid() const {
  if (version != 1) return false;
  if (mode != "code" && mode != "conversation" && mode != "both") return false;
  if (scope.runtime_key.empty() || scope.runtime_key.size() > 2048) return false;
  if (scope.session_id.empty() || scope.session_id.size() > 128) return false;
  bool known = true;
  if (action == "preview") {
    known = target_entry_id && !target_entry_id->empty();
  } else if (action == "cancel" || action == "operation" || action == "undo-preview") {
    known = Uuid(operation_id);
  } else if (action == "apply" || action == "undo-apply" || action == "cleanup-apply") {
    known = Uuid(operation_id) && PreviewId(preview_id);
  } else if (action != "capabilities" && action != "history" && action != "storage" &&
             action != "cleanup-preview") {
    known = false;
  }
  if (!known) return false;
  return action == "capabilities" ||
         (!scope.runtime_instance_id.empty() && !scope.workspace.empty() && !scope.workspace_identity.empty());
}

bool Request::ReadLane() const {
  return action == "cancel" || action == "history" || action == "storage" || action == "capabilities";
}

ctx::Context WithReadOnlyRecovery(const ctx::Context& parent) {
  return ctx::WithValue(parent, &kReadOnlyRecoveryKey, true);
}

bool ReadOnlyRecovery(const ctx::Context& context) {
  const std::any* value = context.Value(&kReadOnlyRecoveryKey);
  const bool* flag = value != nullptr ? std::any_cast<bool>(value) : nullptr;
  return flag != nullptr && *flag;
}

std::string EncodeRequest(const Request& r) {
  Json out = Json{{"version", r.version}, {"scope", ScopeJson(r.scope)}, {"action", r.action}, {"mode", r.mode}};
  if (r.target_entry_id) out["targetEntryId"] = *r.target_entry_id;
  if (r.preview_id) out["previewId"] = *r.preview_id;
  if (r.operation_id) out["operationId"] = *r.operation_id;
  // Nothing a request holds lacks a JSON form.
  return canonjson::Encode(out).value_or("");
}

Reply LocalRefusal(const Request& request, std::string code) {
  Reply reply;
  reply.version = 1;
  reply.scope = request.scope;
  reply.error_code = std::move(code);
  reply.operation_id = request.operation_id;
  return reply;
}

std::optional<Reply> DecodeReply(std::string_view body, const Request& request) {
  if (!request.Valid()) return std::nullopt;
  static const canonjson::Schema schema = canonjson::Schema::Object(
      {{"version"}, {"scope", ScopeSchema()}, {"supportedModes", canonjson::Schema::Array({})}, {"operation"},
       {"history", canonjson::Schema::Array({})}, {"storage"}, {"cleanup"}, {"errorCode"}, {"operationId"}});
  const auto decoded = canonjson::DecodeStrict(body, {.schema = schema});
  if (!decoded || !decoded->is_object()) return std::nullopt;
  const Json& doc = *decoded;

  Reply reply;
  std::uint64_t version = 0;
  if (!Number(doc, "version", version) || version != 1) return std::nullopt;
  reply.version = 1;
  const auto scope = doc.find("scope");
  if (scope == doc.end()) return std::nullopt;
  const std::optional<Scope> decoded_scope = ReadScope(*scope);
  if (!decoded_scope) return std::nullopt;
  // Capabilities are a property of the runtime and session, not of one
  // workspace state.
  const bool belongs = request.action == "capabilities"
                           ? decoded_scope->runtime_key == request.scope.runtime_key &&
                                 decoded_scope->session_id == request.scope.session_id
                           : *decoded_scope == request.scope;
  if (!belongs) return std::nullopt;
  reply.scope = *decoded_scope;

  const auto modes = doc.find("supportedModes");
  const auto history = doc.find("history");
  if (modes == doc.end() || !modes->is_array() || history == doc.end() || !history->is_array()) return std::nullopt;
  for (const Json& mode : *modes) {
    if (!mode.is_string()) return std::nullopt;
    reply.supported_modes.push_back(mode.get<std::string>());
  }
  reply.history = nlohmann::json::parse(history->dump());

  std::optional<std::string> error_code;
  if (!Text(doc, "errorCode", error_code) || (error_code && !error_code->empty())) return std::nullopt;
  if (!Text(doc, "operationId", reply.operation_id)) return std::nullopt;
  if (reply.operation_id && request.operation_id && *reply.operation_id != *request.operation_id) return std::nullopt;

  const auto member = [&](const char* key) {
    const auto it = doc.find(key);
    return it == doc.end() ? nlohmann::json(nullptr) : nlohmann::json::parse(it->dump());
  };
  reply.operation = member("operation");
  reply.storage = member("storage");
  reply.cleanup = member("cleanup");
  const std::string& action = request.action;
  if (action == "storage") return reply.storage.is_object() ? std::optional(reply) : std::nullopt;
  if (action == "cleanup-preview" || action == "cleanup-apply") {
    return reply.cleanup.is_object() ? std::optional(reply) : std::nullopt;
  }
  if (action == "capabilities" || action == "history") return reply;
  const auto it = doc.find("operation");
  if (it == doc.end() || !OperationFor(*it, request)) return std::nullopt;
  return reply;
}

std::optional<Reply> DecodeRefusal(std::string_view body, const Request& request) {
  static const canonjson::Schema schema =
      canonjson::Schema::Object({{"version"}, {"code"}, {"operationId"}, {"operation"}});
  const auto decoded = canonjson::DecodeStrict(body, {.schema = schema});
  if (!decoded || !decoded->is_object()) return std::nullopt;
  const Json& doc = *decoded;
  std::uint64_t version = 0;
  std::optional<std::string> code;
  std::optional<std::string> operation_id;
  if (!Number(doc, "version", version) || version != 1) return std::nullopt;
  if (!Text(doc, "code", code) || !code || std::ranges::find(kRefusalCodes, *code) == kRefusalCodes.end()) {
    return std::nullopt;
  }
  if (!Text(doc, "operationId", operation_id)) return std::nullopt;
  if (operation_id && !operation_id->empty() && operation_id != request.operation_id) return std::nullopt;
  Reply reply = LocalRefusal(request, *code);
  if (const auto it = doc.find("operation"); it != doc.end() && !it->is_null()) {
    if (!OperationFor(*it, request)) return std::nullopt;
    if (const auto scope = it->find("scope"); scope != it->end() && ReadScope(*scope) != request.scope) {
      return std::nullopt;
    }
    reply.operation = nlohmann::json::parse(it->dump());
  }
  return reply;
}

}  // namespace zolt::sidecar::checkpointrestore
