#pragma once
// Where the agent home is: the directory that holds all of one user's state
// (settings.json, config.yaml, auth.yaml, logs, the desktop's own stores).
// In order: the enterprise identity selected at start-up, else ZOLT_AGENT_DIR
// when non-empty (as written), else $HOME/.zolt/agent. The environment and the
// home directory are read on every call, so Dir follows a change of
// ZOLT_AGENT_DIR until an enterprise identity is selected; from then on the
// identity wins for the rest of the process.
//
// Paths are compared exactly after cleaning, then after resolving links.
// Nothing here fails except the enterprise operations: a path question that
// cannot be answered is answered "not the same", "not contained", "no overlap".
// Thread-safety: every function may be called from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"

namespace zolt::agenthome {

// The enterprise operations fail with errors whose whole text is the code.
extern const Error ErrEnterpriseHomeInvalid;              // "enterprise_home_invalid"
extern const Error ErrEnterpriseAgentRootInvalid;         // "enterprise_agent_root_invalid"
extern const Error ErrEnterpriseAgentRootPersonalOverlap;  // "enterprise_agent_root_personal_overlap"
extern const Error ErrEnterpriseManagedSourceInvalid;     // "enterprise_managed_source_invalid"
extern const Error ErrEnterpriseIdentityInvalid;          // "enterprise_identity_invalid"
extern const Error ErrEnterpriseIdentityAlreadySelected;  // "enterprise_identity_already_selected"

// The isolated agent home of an enterprise installation and what goes with
// it. Each source is exactly "env" or "managed".
struct EnterpriseIdentity {
  std::filesystem::path agent_home;   // Absolute and clean.
  std::string keychain_namespace;     // Default "ee".
  std::string managed_settings_path;  // Absolute: the administrator's managed settings file.
  std::string agent_home_source;
  std::string namespace_source;
  std::string managed_settings_source;

  // Byte for byte: "/a//b" is another identity than "/a/b", as a path's
  // element-wise comparison would not say.
  bool operator==(const EnterpriseIdentity& other) const;
};

// $HOME/.zolt/agent (the home from the password database when HOME is
// empty); ".zolt/agent" when no home can be found.
std::filesystem::path DefaultDir();

// $HOME, else the password database's home of the effective user; empty when
// neither gives one.
std::string HomeDir();

// The selected identity's agent_home, else a non-empty ZOLT_AGENT_DIR as
// written; nullopt when neither.
std::optional<std::filesystem::path> Override();
bool Overridden();

// The agent home of every caller: Override, else DefaultDir.
std::filesystem::path Dir();

// Whether `agent_home` names the same directory as DefaultDir.
bool IsDefaultDir(const std::filesystem::path& agent_home);

// Whether this process keeps the state that exists once per user account:
// only when its agent home is the personal default.
bool OwnsMachineState();

// Where state kept beside `agent_home` goes: for the owner of machine state,
// the parent of the agent home (".zolt" for the default); otherwise
// `agent_home`/desktop.
std::string AdjacentStateDir(const std::filesystem::path& agent_home);

// Whether `agent_home` and DefaultDir contain one another: by file identity of
// the existing one among the other's ancestors, lexically, or after resolving
// the deepest existing part of each.
bool OverlapsPersonal(const std::filesystem::path& agent_home);

// The enterprise identity for this user: $HOME/.zolt-ee/agent (or
// ZOLT_AGENT_DIR when set, source "env"), namespace "ee" (or `keychain_namespace`
// when non-empty, source "env"), and the given managed settings file and
// source. Errors: ErrEnterpriseHomeInvalid (no absolute home, or "/"),
// ErrEnterpriseAgentRootInvalid (relative, NUL, a ".." element),
// ErrEnterpriseAgentRootPersonalOverlap, ErrEnterpriseManagedSourceInvalid.
Result<EnterpriseIdentity> EnterpriseCandidate(std::string_view keychain_namespace,
                                               std::string_view managed_settings_path,
                                               std::string_view managed_settings_source);

// Validates `identity` and makes it the process's selected identity, once:
// selecting an equal identity again succeeds and changes nothing. Errors:
// ErrEnterpriseIdentityInvalid, ErrEnterpriseIdentityAlreadySelected (the
// first selection stays).
Result<void> SelectEnterprise(const EnterpriseIdentity& identity);

// The selected identity, if any.
std::optional<EnterpriseIdentity> SelectedEnterprise();

// Empties the selection slot so one test process can select again. Not while
// other threads may read the selection.
void ResetEnterpriseForTest();

}  // namespace zolt::agenthome
