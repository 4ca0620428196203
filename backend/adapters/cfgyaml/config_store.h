#pragma once
// The configuration the desktop program shares with the engine in the agent
// home: the "config" section of settings.json layered over config.yaml (the
// config store), and the "providers" and "recall" sections of settings.json.
//
// Readers see config.yaml merged under the "config" section (objects merge key
// by key, the section wins; lists and scalars never merge). Writers change the
// store under the process-wide config lock inside a settings transaction,
// which locks settings.json across processes; the whole layered view is then
// written back into the "config" section. settings.json is written indented
// by two spaces with keys sorted, and only when its content changes.
//
// Every change also keeps a revision per knowledge-base binding of a channel
// instance (under "knowledge"."bindingRevisions" of the "config" section): it
// rises whenever that binding's value or the place it is read from changes, so
// every reader of settings.json can tell a new binding from an old one.
// Revisions never reach readers or mutation callbacks.
//
// Lock order: the config lock first, then the settings transaction; never the
// config lock inside a transaction. Callbacks run on the caller's thread while
// the locks are held and must not call the writers here. Every function blocks
// on disk I/O and may be called from any thread.

#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/contract/errors/result.h"

namespace zolt::cfgyaml {

extern const Error ErrAgentDirNotConfigured;        // "agent directory is not configured; cannot save config"
extern const Error ErrRecallAgentDirNotConfigured;  // "... cannot publish the recall ceiling"
extern const Error ErrConfigSectionNotObject;       // "settings.json config section must be an object"
// What a settings.json that does not decode wraps, inside "parse settings.json: ...".
extern const Error ErrInvalidJSON;                  // "invalid JSON"
// The stored revision history is unusable: every change of the store fails
// until settings.json is repaired or reset; readers are unaffected.
extern const Error ErrInvalidBindingMetadata;       // "invalid knowledge binding metadata"
extern const Error ErrInvalidBindingRevisions;      // "invalid knowledge binding revisions"
extern const Error ErrInvalidRevisionChannel;       // "invalid binding revision channel"
extern const Error ErrInvalidBindingRevision;       // "invalid knowledge binding revision"
// A mutation callback broke "knowledge" or wrote revisions itself.
extern const Error ErrRevisionAncestorsNeedOwner;   // "binding revision ancestors require the config owner"
extern const Error ErrRevisionsNeedOwner;           // "binding revisions require the config owner"
extern const Error ErrRevisionExhausted;            // "knowledge binding revision exhausted"

// Changes an object in place (it must stay an object); an error aborts the
// change and nothing is written.
using MutateFunc = std::function<Result<void>(nlohmann::json& object)>;

// The config store, or an empty object: an unreadable or invalid settings.json
// counts as having no "config" section, a "config" that is not an object is
// ignored, and a missing or unusable config.yaml as absent.
nlohmann::json ReadConfigStore(const std::filesystem::path& agent_home);

// As ReadConfigStore, but fails when settings.json cannot be read (other than
// missing), exceeds the byte budget (ZOLT_CONFIG_STORE_MAX_BYTES, 1 MiB), does
// not decode ("parse settings.json: ..."), or holds a "config" that is not an
// object or null (ErrConfigSectionNotObject).
Result<nlohmann::json> ReadConfigStoreChecked(const std::filesystem::path& agent_home);

// Hands the layered store to `mutate` and writes it back as the "config"
// section (removed when empty). A "config" that is not an object is replaced.
// Creates the agent home (0700) when missing. Errors: ErrAgentDirNotConfigured
// (empty or blank), the revision errors, mutate's, and the transaction's.
Result<void> MutateConfigStore(const std::filesystem::path& agent_home, const MutateFunc& mutate);
// The same operation under the name the YAML-era callers use.
Result<void> MutateConfigYAML(const std::filesystem::path& agent_home, const MutateFunc& mutate);
// As MutateConfigStore, but a "config" that is not an object or null fails
// with ErrConfigSectionNotObject and nothing changes.
Result<void> MutateConfigStoreChecked(const std::filesystem::path& agent_home, const MutateFunc& mutate);

// Hands the "providers" object (empty when missing) to `mutate`, after
// folding legacy entries of "config"."providers" into it (an entry of the same
// name already there wins), and writes it back (removed when empty). Takes the
// config lock. Errors as MutateConfigStore.
Result<void> MutateSettingsProviders(const std::filesystem::path& agent_home, const MutateFunc& mutate);

// Sets "recall"."disabledWorlds" to `worlds` in order (duplicates kept), or
// removes it when `worlds` is empty ("recall" goes when nothing else is left).
// Takes the config lock. Errors: ErrRecallAgentDirNotConfigured, the
// transaction's.
Result<void> WriteRecallDisabledWorlds(const std::filesystem::path& agent_home, std::span<const std::string> worlds);

// Hands the whole root of settings.json to `mutate` inside a settings
// transaction and writes it when it changed (a missing or blank file is always
// written). Does not take the config lock: the transaction serialises it with
// every writer of settings.json. Errors: the decode error, "settings.json has
// too many entries: ..." (top-level keys over the entry budget, as read),
// mutate's, the transaction's.
Result<void> MutateSettingsRoot(const std::filesystem::path& agent_home, const MutateFunc& mutate);

// The content with which a reset replaces settings.json given its current
// bytes: nothing of the user's settings but the binding revisions of the
// "config" section, raised by one for every binding the reset removes. Bytes
// that do not decode, or whose revision history is unusable, give "{}\n".
// Error: ErrRevisionExhausted.
Result<std::string> SettingsResetBody(std::string_view current);

// The process-wide config lock. Besides the writers here, the reset of the
// user's settings holds it around its settings transaction.
std::mutex& ConfigLock();

}  // namespace zolt::cfgyaml
