#pragma once
// The desktop's side of session import: the engine's import requests arrive
// through the native host, and this port keeps one binding per engine launch
// (its import authority: the two import flags' admissions, its actor scope
// and an epoch that moves whenever any of that changes), turns the engine's
// audit steps into calls of the durable audit port, binds imported sessions
// to local folders through the workspace authority and answers every failure
// with a snake_case code, never with an error value.
//
//   auto port = NewSessionImportPort(flags, install_id);
//   host.SetSessionImportPort(port);
//   // On a change of either import flag (hold the port weakly: it holds the flags):
//   port->Changed();
//
// Thread-safety: any thread; one lock serialises the bindings, and it is let
// go while the identity reader or the workspace authority may block.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/adapters/nativehost/session_import.h"
#include "backend/adapters/workspaceauthority/service.h"
#include "backend/modules/managed-settings/flagsapi/flags_api.h"

namespace zolt::sessionimport {

// What the supervisor shows of the running engine's import governance.
struct ImportGovernanceSnapshot {
  std::uint64_t requested_epoch = 0;
  std::uint64_t applied_epoch = 0;
  bool compatible = false;
  bool base_allowed = false;
  bool extended_allowed = false;
  std::string base_reason{};
  std::string extended_reason{};
  bool extended_restart_required = false;

  bool operator==(const ImportGovernanceSnapshot&) const = default;
};
void to_json(nlohmann::json& out, const ImportGovernanceSnapshot& snapshot);

// Reads the persistent workspace identity for a peer; `confirming` when a
// confirmation is being made.
using WorkspaceIdentityReader = std::function<Result<workspaceauthority::PersistentIdentity>(
    const ctx::Context& context, const nativehost::ImportPeer& peer, bool confirming)>;
// Whether `identity` is still the peer's current persistent identity.
using WorkspaceCurrencyCheck =
    std::function<bool(const nativehost::ImportPeer& peer, const workspaceauthority::PersistentIdentity& identity)>;

class SessionImportPort final : public nativehost::SessionImportPort {
 public:
  SessionImportPort(std::shared_ptr<featureflags::FeatureFlagsAPI> flags, std::function<std::string()> install_id);
  ~SessionImportPort() override;
  SessionImportPort(const SessionImportPort&) = delete;
  SessionImportPort& operator=(const SessionImportPort&) = delete;

  bool Enabled() override;
  nativehost::ImportResponse Handle(const ctx::Context& context, const nativehost::ImportPeer& peer,
                                    const nativehost::ImportRequest& request) override;

  // Import policy may have changed: re-evaluates every binding.
  void Changed();
  ImportGovernanceSnapshot Snapshot(const nativehost::ImportPeer& peer);
  // Releases every binding; every later request answers "native_launch_revoked".
  void Close();

  void SetWorkspaceIdentity(WorkspaceIdentityReader reader, WorkspaceCurrencyCheck current);
  void SetWorkspacePort(std::shared_ptr<workspaceauthority::Port> port);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// An open port over `flags` (null: every admission refused "no-host") with
// an empty binding table.
std::shared_ptr<SessionImportPort> NewSessionImportPort(std::shared_ptr<featureflags::FeatureFlagsAPI> flags,
                                                        std::function<std::string()> install_id);

}  // namespace zolt::sessionimport
