#include "backend/modules/sessionimport/port.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/modules/sessionimport/audit.h"
#include "backend/modules/sessionimport/internal.h"

namespace zolt::sessionimport {

using detail::Answer;
using detail::Binding;
using detail::Code;
using detail::Json;
using nativehost::ImportPeer;
using nativehost::ImportRequest;
using nativehost::ImportResponse;
using workspaceauthority::PersistentIdentity;

namespace {

constexpr std::size_t kMaxBindings = 64;
constexpr std::string_view kWorkspaceProtocol = "session-import-workspace.v2";

bool Answers(const std::function<bool()>& current) { return current && current(); }
// The launch's native arm is gone: its peer no longer speaks for the engine.
bool Lost(const ImportPeer& peer) { return peer.current && !peer.current(); }

bool SamePeer(const ImportPeer& a, const ImportPeer& b) {
  return a.launch_id == b.launch_id && a.listener_id == b.listener_id && a.origin_launch_id == b.origin_launch_id &&
         a.generation == b.generation && a.agent_dir == b.agent_dir && a.actor_id == b.actor_id &&
         a.identity_scope == b.identity_scope && a.identity_generation == b.identity_generation &&
         a.workspace_verified == b.workspace_verified;
}

bool OffersWorkspaceOnly(const Json& payload) {
  const auto it = payload.find("protocols");
  return it != payload.end() && it->is_array() && it->size() == 1 && (*it)[0] == kWorkspaceProtocol;
}

// The binding id a request names: the first present of its members.
std::string NamedBinding(const Json& payload) {
  for (const char* key : {"binding", "prepare", "committed", "receipt", "reconcile", "workspace"}) {
    const auto it = payload.find(key);
    if (it != payload.end() && it->is_object()) return it->value("bindingId", "");
  }
  return {};
}

Json IdentityJson(const PersistentIdentity& identity) {
  return Json{{"incarnation", identity.incarnation}, {"epoch", identity.epoch}};
}

workspaceauthority::Attempt DecodeAttempt(const Json& j) {
  return {.runtime_session_key = j.value("runtimeSessionKey", ""),
          .session_id = j.value("sessionId", ""),
          .publication_id = j.value("publicationId", ""),
          .request_id = j.value("requestId", ""),
          .request_generation = j.value("requestGeneration", std::uint64_t{0})};
}

workspaceauthority::ConfirmRequest DecodeConfirm(const Json& j) {
  const Json identity = j.value("directoryIdentity", Json::object());
  return {.attempt = DecodeAttempt(j.value("attempt", Json::object())),
          .candidate_cwd = j.value("candidateCwd", ""),
          .directory_identity = {.volume_id = identity.value("volumeId", ""),
                                 .file_id = identity.value("fileId", ""),
                                 .birth_time = identity.value("birthTime", ""),
                                 .filesystem_id = identity.value("filesystemId", "")}};
}

workspaceauthority::RuntimeStatement DecodeStatement(const Json& j) {
  return {.runtime_session_key = j.value("runtimeSessionKey", ""),
          .session_id = j.value("sessionId", ""),
          .request_id = j.value("requestId", ""),
          .request_generation = j.value("requestGeneration", std::uint64_t{0}),
          .cwd = j.value("cwd", "")};
}

Json ReferenceJson(const workspaceauthority::Reference& r) {
  return Json{{"runtimeSessionKey", r.runtime_session_key},
              {"sessionId", r.session_id},
              {"publicationId", r.publication_id},
              {"bindingId", r.binding_id},
              {"requestGeneration", r.request_generation}};
}

std::string WorkspaceCode(const Error& err) {
  for (const Error* known : {&workspaceauthority::ErrUnbound, &workspaceauthority::ErrOwnerChanged,
                             &workspaceauthority::ErrDirectoryChanged, &workspaceauthority::ErrAuthorityBusy,
                             &workspaceauthority::ErrConfirmationDenied}) {
    if (errors::Is(err, *known)) return known->Text();
  }
  return "workspace_authority_unavailable";
}

}  // namespace

void to_json(nlohmann::json& out, const ImportGovernanceSnapshot& s) {
  out = nlohmann::json{{"requested_epoch", s.requested_epoch}, {"applied_epoch", s.applied_epoch},
                       {"compatible", s.compatible},           {"base_allowed", s.base_allowed},
                       {"extended_allowed", s.extended_allowed}};
  if (!s.base_reason.empty()) out["base_reason"] = s.base_reason;
  if (!s.extended_reason.empty()) out["extended_reason"] = s.extended_reason;
  out["extended_restart_required"] = s.extended_restart_required;
}

namespace detail {

Json AuthorityJson(const AuthorityState& s) {
  Json scope{{"actorId", s.scope.actor_id},
             {"organizationId", s.scope.organization_id},
             {"installId", s.scope.install_id},
             {"revocationGeneration", s.scope.revocation_generation}};
  if (s.scope.persistent) scope["persistentIdentity"] = IdentityJson(*s.scope.persistent);
  Json out{{"epoch", s.epoch},
           {"baseRevocationSerial", s.base_serial},
           {"extendedRevocationSerial", s.extended_serial},
           {"baseAllowed", s.base_allowed},
           {"extendedAllowed", s.extended_allowed}};
  if (!s.base_reason.empty()) out["baseReason"] = s.base_reason;
  if (!s.extended_reason.empty()) out["extendedReason"] = s.extended_reason;
  out["actorScope"] = std::move(scope);
  out["auditRequired"] = s.audit_required;
  return out;
}

}  // namespace detail

struct SessionImportPort::State {
  std::shared_ptr<featureflags::FeatureFlagsAPI> flags;
  std::function<std::string()> install_id;

  std::mutex mu;
  bool closed = false;                                        // Guarded by mu.
  std::map<std::string, std::shared_ptr<Binding>> bindings;  // Guarded by mu.
  std::uint64_t epoch = 0, base_serial = 0, extended_serial = 0;  // Guarded by mu.
  std::shared_ptr<workspaceauthority::Port> workspace;            // Guarded by mu.
  WorkspaceIdentityReader identity;                               // Guarded by mu.
  WorkspaceCurrencyCheck current;                                 // Guarded by mu.

  // The admission of the "session-import" operation under `flag`, or none
  // and the refusal's reason.
  std::pair<admission::AdmissionHandle, std::string> ReadAdmission(const std::string& flag) {
    featureflags::FlagAdmissionFunc admit;
    if (flags) admit = flags->OperationAdmission(flag, "session-import");
    if (!admit) return {nullptr, "no-host"};
    auto held = admit(ctx::Context::Background(), "session-import", nullptr);
    if (held) return {*held, ""};
    if (const auto* refusal = errors::As<admission::OperationRefusal>(held.error())) return {nullptr, refusal->reason};
    return {nullptr, "no-host"};
  }

  static void Release(Binding& b) {
    if (b.base) b.base->Release();
    if (b.extended) b.extended->Release();
    b.base = nullptr;
    b.extended = nullptr;
  }

  void ReleaseLostLocked() {
    for (auto it = bindings.begin(); it != bindings.end();) {
      if (Lost(it->second->peer)) {
        Release(*it->second);
        it = bindings.erase(it);
      } else {
        ++it;
      }
    }
  }

  // After the lost launches are released: the binding of `peer`'s launch and
  // listener, or null.
  const Binding* CurrentBindingLocked(const ImportPeer& peer) {
    ReleaseLostLocked();
    for (const auto& [id, b] : bindings) {
      if (b->peer.launch_id == peer.launch_id && b->peer.listener_id == peer.listener_id) return b.get();
    }
    return nullptr;
  }

  void RefreshLocked(Binding& b, const ImportPeer& peer) {
    b.peer = peer;
    bool revoked = false;
    if (b.base && b.base->Done().Done()) {
      b.base->Release();
      b.base = nullptr;
      b.state.base_serial = ++base_serial;
      revoked = true;
    }
    if (b.extended && b.extended->Done().Done()) {
      b.extended->Release();
      b.extended = nullptr;
      b.state.extended_serial = ++extended_serial;
      revoked = true;
    }
    const detail::AuthorityState before = b.state;
    if (!b.base) std::tie(b.base, b.state.base_reason) = ReadAdmission("sessionImport");
    b.state.base_allowed = b.base != nullptr;
    if (!b.extended) std::tie(b.extended, b.state.extended_reason) = ReadAdmission("sessionImportExtendedSources");
    b.state.extended_allowed = b.state.base_allowed && b.extended != nullptr;
    if (!b.state.extended_allowed && b.state.extended_reason.empty()) b.state.extended_reason = "user-off";
    if (b.state.extended_allowed) b.state.extended_reason.clear();
    b.state.scope = {.actor_id = peer.actor_id,
                     .organization_id = peer.identity_scope,
                     .install_id = install_id ? install_id() : std::string(),
                     .revocation_generation = peer.identity_generation,
                     .persistent = b.persistent};
    b.state.audit_required = DurableSessionImportArmed();
    const bool changed = before.base_allowed != b.state.base_allowed ||
                         before.extended_allowed != b.state.extended_allowed ||
                         before.base_reason != b.state.base_reason ||
                         before.extended_reason != b.state.extended_reason || !(before.scope == b.state.scope) ||
                         before.audit_required != b.state.audit_required;
    if (b.state.epoch == 0 || changed || revoked) b.state.epoch = ++epoch;
  }

  // The persistent identity for this request, read without the lock.
  std::optional<PersistentIdentity> ReadPersistent(const ctx::Context& context, const ImportPeer& peer,
                                                   const ImportRequest& request, const Json& payload) {
    bool v2 = false;
    WorkspaceIdentityReader reader;
    {
      std::lock_guard lock(mu);
      if (request.op == "import_bind") {
        v2 = OffersWorkspaceOnly(payload);
      } else if (const auto it = bindings.find(NamedBinding(payload)); it != bindings.end()) {
        v2 = it->second->workspace_v2;
      }
      reader = identity;
    }
    if (!v2 || !peer.workspace_verified || !reader || !Answers(peer.current)) return std::nullopt;
    auto read = reader(context, peer, false);
    if (!read || context.Done() || !Answers(peer.current)) return std::nullopt;
    return *read;
  }

  Answer Bind(const ImportPeer& peer, const Json& payload, const std::optional<PersistentIdentity>& persistent) {
    std::shared_ptr<Binding> found;
    std::string id;
    for (auto it = bindings.begin(); it != bindings.end(); ++it) {
      if (it->second->peer.launch_id != peer.launch_id || it->second->peer.listener_id != peer.listener_id) continue;
      if (Lost(it->second->peer)) {
        Release(*it->second);
        bindings.erase(it);
      } else {
        found = it->second;
        id = it->first;
      }
      break;
    }
    if (found && !SamePeer(found->peer, peer)) return Code("native_launch_revoked");
    const bool fresh = !found;
    if (fresh) {
      if (bindings.size() >= kMaxBindings) return Code("native_pending_limit");
      found = std::make_shared<Binding>();
      found->peer = peer;
      found->state.base_serial = base_serial;
      found->state.extended_serial = extended_serial;
    }
    found->persistent = persistent;
    found->workspace_v2 = OffersWorkspaceOnly(payload);
    RefreshLocked(*found, peer);
    if (fresh) {
      id = peer.launch_id + "/" + peer.listener_id + "/" + std::to_string(found->state.epoch);
      bindings[id] = found;
    }
    Json protocols = Json::array({"session-import-governance.v1", "session-import-audit.v1"});
    if (workspace && identity && found->workspace_v2) protocols.push_back(kWorkspaceProtocol);
    // No task transfer port is installed in this build, so "task-transfer.v1"
    // is never offered.
    Answer answer;
    answer.members["bindingId"] = id;
    answer.members["authority"] = detail::AuthorityJson(found->state);
    answer.members["protocols"] = std::move(protocols);
    return answer;
  }

  Answer Workspace(std::unique_lock<std::mutex>& lock, const ctx::Context& context, const Json& payload);
  Answer Transfer(const ctx::Context& context, const ImportPeer& peer, const Json& payload,
                  const std::shared_ptr<Binding>& binding, const std::string& id);
};

SessionImportPort::SessionImportPort(std::shared_ptr<featureflags::FeatureFlagsAPI> flags,
                                     std::function<std::string()> install_id)
    : state_(std::make_unique<State>()) {
  state_->flags = std::move(flags);
  state_->install_id = std::move(install_id);
}

SessionImportPort::~SessionImportPort() { Close(); }

bool SessionImportPort::Enabled() { return state_->flags != nullptr; }

ImportResponse SessionImportPort::Handle(const ctx::Context& context, const ImportPeer& peer,
                                         const ImportRequest& request) {
  State& s = *state_;
  Json payload = Json::parse(request.payload.empty() ? std::string("{}") : request.payload, nullptr, false);
  if (!payload.is_object()) payload = Json::object();
  const std::optional<PersistentIdentity> persistent = s.ReadPersistent(context, peer, request, payload);

  std::unique_lock lock(s.mu);
  const Answer answer = [&]() -> Answer {
    if (s.closed || Lost(peer)) return Code("native_launch_revoked");
    if (request.op == "import_state_applied" && !payload.contains("binding")) return Code("invalid_native_request");
    if (context.Done()) return Code("check_timeout");
    s.ReleaseLostLocked();
    if (request.op == "import_bind") return s.Bind(peer, payload, persistent);

    const std::string id = NamedBinding(payload);
    const auto it = s.bindings.find(id);
    if (it == s.bindings.end() || !SamePeer(it->second->peer, peer) || Lost(it->second->peer)) {
      return Code("native_launch_revoked");
    }
    const std::shared_ptr<Binding> binding = it->second;
    binding->persistent = persistent;
    s.RefreshLocked(*binding, peer);
    const std::string& op = request.op;
    if (op == "import_state") {
      Answer a;
      a.members["authority"] = detail::AuthorityJson(binding->state);
      return a;
    }
    if (op == "import_state_applied") {
      const std::uint64_t epoch = payload["binding"].value("epoch", std::uint64_t{0});
      if (epoch != binding->state.epoch) return Code("governance_changed");
      binding->applied = epoch;
      Answer a;
      a.members["appliedEpoch"] = epoch;
      return a;
    }
    if (op == "import_prepare") return detail::Prepare(*binding, payload.value("prepare", Json::object()));
    if (op == "import_committed") return detail::Commit(payload.value("committed", Json::object()));
    if (op == "import_receipt_stored") return detail::ReceiptStored(payload.value("receipt", Json::object()));
    if (op == "import_reconcile") {
      if (!payload.contains("reconcile")) return Code("invalid_native_request");
      return detail::Reconcile(payload["reconcile"]);
    }
    if (op == "import_workspace_confirm" || op == "import_workspace_restore") return s.Workspace(lock, context, payload);
    if (op == "task_transfer_check") return s.Transfer(context, peer, payload, binding, id);
    return Code("invalid_native_request");
  }();
  ImportResponse response;
  response.error_code = answer.code;
  if (answer.code.empty()) response.members = answer.members.dump();
  return response;
}

Answer SessionImportPort::State::Workspace(std::unique_lock<std::mutex>& lock, const ctx::Context& context,
                                           const Json& payload) {
  if (!workspace) return Code("workspace_authority_unavailable");
  const Json ws = payload.value("workspace", Json::object());
  const std::string id = ws.value("bindingId", "");
  const auto it = bindings.find(id);
  if (it == bindings.end()) return Code("native_launch_revoked");
  const std::shared_ptr<Binding> binding = it->second;
  const detail::ActorScope captured = binding->state.scope;
  const ImportPeer peer = binding->peer;
  const bool v2 = binding->workspace_v2;
  const WorkspaceIdentityReader reader = identity;
  const WorkspaceCurrencyCheck check = current;
  const std::shared_ptr<workspaceauthority::Port> port = workspace;
  const bool confirm = ws.contains("confirm");
  const bool restore = ws.contains("restore");
  lock.unlock();

  std::optional<PersistentIdentity> read;
  if (confirm || restore) {
    bool ok = v2 && peer.workspace_verified && reader && check;
    if (ok) {
      auto got = reader(context, peer, confirm);
      ok = got && Answers(peer.current);
      if (ok) read = *got;
    }
    if (!ok) {
      lock.lock();
      return Code("workspace_authority_unavailable");
    }
  }
  workspaceauthority::Owner owner{
      .identity = {.install_id = captured.install_id,
                   .actor_id = captured.actor_id,
                   .organization_id = captured.organization_id,
                   .revocation_generation = captured.revocation_generation,
                   .persistent = read.value_or(PersistentIdentity{})},
      .current = [peer, check, read] { return Answers(peer.current) && (!read || check(peer, *read)); }};
  const ctx::Context call = workspaceauthority::WithOwner(context, std::move(owner));
  Json made;
  std::optional<Error> failed;
  if (confirm) {
    auto bound = port->Confirm(call, DecodeConfirm(ws["confirm"]));
    if (bound) made = Json::parse(workspaceauthority::EncodeBinding(*bound));
    else failed = bound.error();
  } else if (restore) {
    const Json r = ws["restore"];
    auto decoded = workspaceauthority::DecodeBinding(r.value("binding", Json::object()).dump());
    Result<workspaceauthority::Binding> bound =
        decoded ? port->Restore(call, {.attempt = DecodeAttempt(r.value("attempt", Json::object())), .binding = *decoded})
                : Result<workspaceauthority::Binding>(Fail(decoded.error()));
    if (bound) made = Json::parse(workspaceauthority::EncodeBinding(*bound));
    else failed = bound.error();
  } else {
    auto reference = port->ActivateNative(call, DecodeStatement(ws.value("native", Json::object())));
    if (reference) made = ReferenceJson(*reference);
    else failed = reference.error();
  }

  lock.lock();
  const auto again = bindings.find(id);
  if (context.Done() || again == bindings.end() || again->second != binding || !Answers(peer.current)) {
    return Code("workspace_owner_changed");
  }
  if (!(binding->state.scope == captured)) {
    detail::ActorScope with_read = captured;
    with_read.persistent = read;
    if (!(confirm || restore) || captured.persistent || !(binding->state.scope == with_read)) {
      return Code("workspace_owner_changed");
    }
  }
  if ((confirm || restore) && !check(peer, *read)) return Code("workspace_owner_changed");
  if (Lost(peer)) return Code("native_launch_revoked");
  if (failed) return Code(WorkspaceCode(*failed));
  Answer answer;
  if (confirm || restore) {
    binding->persistent = read;
    RefreshLocked(*binding, peer);
    answer.members["authority"] = detail::AuthorityJson(binding->state);
    answer.members["workspaceBinding"] = std::move(made);
  } else {
    answer.members["workspaceReference"] = std::move(made);
  }
  return answer;
}

Answer SessionImportPort::State::Transfer(const ctx::Context& context, const ImportPeer& peer, const Json& payload,
                                          const std::shared_ptr<Binding>& binding, const std::string& id) {
  if (!payload.contains("binding") || !payload.contains("transfer")) return Code("invalid_native_request");
  // No task transfer port is installed in this build: its verdict is the
  // port's own answer without a verifier.
  const Json verdict{{"allowed", false}, {"code", "authority_unavailable"}, {"scopeDigest", ""},
                     {"generation", 0},  {"committed", false}};
  const auto it = bindings.find(id);
  if (closed || it == bindings.end() || it->second != binding || !Answers(peer.current)) {
    return Code("native_launch_revoked");
  }
  if (context.Done()) return Code("check_timeout");
  Answer answer;
  answer.members["transfer"] = verdict;
  return answer;
}

void SessionImportPort::Changed() {
  std::lock_guard lock(state_->mu);
  for (auto& [id, binding] : state_->bindings) state_->RefreshLocked(*binding, binding->peer);
}

ImportGovernanceSnapshot SessionImportPort::Snapshot(const ImportPeer& peer) {
  std::lock_guard lock(state_->mu);
  if (const Binding* b = state_->CurrentBindingLocked(peer)) {
    return {.requested_epoch = b->state.epoch,
            .applied_epoch = b->applied,
            .compatible = true,
            .base_allowed = b->state.base_allowed,
            .extended_allowed = b->state.extended_allowed,
            .base_reason = b->state.base_reason,
            .extended_reason = b->state.extended_reason,
            .extended_restart_required = false};
  }
  return {};
}

void SessionImportPort::Close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  for (auto& [id, binding] : state_->bindings) State::Release(*binding);
  state_->bindings.clear();
}

void SessionImportPort::SetWorkspaceIdentity(WorkspaceIdentityReader reader, WorkspaceCurrencyCheck current) {
  std::lock_guard lock(state_->mu);
  state_->identity = std::move(reader);
  state_->current = std::move(current);
}

void SessionImportPort::SetWorkspacePort(std::shared_ptr<workspaceauthority::Port> port) {
  std::lock_guard lock(state_->mu);
  state_->workspace = std::move(port);
}

std::shared_ptr<SessionImportPort> NewSessionImportPort(std::shared_ptr<featureflags::FeatureFlagsAPI> flags,
                                                        std::function<std::string()> install_id) {
  return std::make_shared<SessionImportPort>(std::move(flags), std::move(install_id));
}

}  // namespace zolt::sessionimport
