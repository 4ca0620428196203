#pragma once
// Changes of the engine's `settings.json` made by the desktop: one
// read-modify-write inside the cross-process settings transaction, the backup
// of the previous content beside the file, the process-wide mutex every such
// change holds, and the owner-only atomic replacement of small files the
// engine reads.
//
//   const std::lock_guard held(settingstx::SettingsMutex());
//   TRY(settingstx::MutateSidecarSettings(path, {.only_if_present = true},
//       [&](settingstx::Document& settings, const std::optional<std::string>& previous) -> Result<void> {
//         ... change `settings` ...
//         if (changed) return settingstx::BackupSettingsSnapshot(path, previous);
//         return Ok();
//       }));
//
// Every function blocks on disk I/O and the file lock; any thread.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/contract/errors/result.h"

namespace zolt::sidechannels::settingstx {

// The decoded settings: a JSON object whose numbers are canonjson raw numbers,
// so each keeps the text it was written with (1.50 stays 1.50).
using Document = nlohmann::ordered_json;

// Changes `settings` in place. `previous` is the file's content before the
// transaction, nullopt when there was no file. An error abandons the change:
// nothing is written and the error is returned.
using Mutator = std::function<Result<void>(Document& settings, const std::optional<std::string>& previous)>;

struct MutateOptions {
  // A missing file stays missing: the mutator does not run and there is no
  // error. Without it a missing file is created.
  bool only_if_present = false;
};

// Runs `mutate` on the decoded file under the settings file lock and writes
// the result only when its encoding changed; whatever the file's formatting,
// an unchanged document leaves it byte for byte as it was. The file holds at
// most the configuration-store byte budget (ZOLT_CONFIG_STORE_MAX_BYTES, else
// 1 MiB) and entry budget (512 top-level members unless configured); both are
// checked before `mutate` runs. The new content is indented by two spaces,
// keys in ascending byte order at every depth, numbers as written, `<` `>` `&`
// U+2028 U+2029 escaped, with a final line feed. Empty or blank content and
// `null` count as an empty object. Errors: the lstat error of a file that
// cannot be looked at (only_if_present), "read <path>: ..." wrapping the
// refusal of a path that is not a regular file, "settings.json exceeds
// <limit> bytes", "settings.json has too many entries: <n> exceeds <limit>
// entry limit", the strict decoder's error (duplicate keys included), the
// mutator's error, and the transaction's lock and write errors.
[[nodiscard]] Result<void> MutateSidecarSettings(const std::filesystem::path& path, const MutateOptions& options,
                                                 const Mutator& mutate);

// Saves `snapshot` byte for byte as "<path>.bak": an owner-only temporary file
// beside it, flushed, then renamed over the old backup. Nothing happens for
// nullopt (an empty snapshot is written). Errors: the atomic write's.
[[nodiscard]] Result<void> BackupSettingsSnapshot(const std::filesystem::path& path,
                                                  const std::optional<std::string>& snapshot);

// The one mutex of this process taken before every in-process
// read-modify-write of the engine's `settings.json`; the transaction's file
// lock then keeps other processes out.
std::mutex& SettingsMutex();

// Replaces `target` with `content` whole or not at all: a new owner-only
// temporary file "<name>.settings.tmp.<digits>" beside it, written, flushed,
// renamed over the target, and the directory flushed. A symbolic link at the
// target is refused. On every failure the target keeps its content and no
// temporary file is left. Errors: "create temp for <target>: ...", "chmod temp
// <temp>: ...", "write temp <temp>: ...", "sync temp <temp>: ...", "close temp
// <temp>: ...", "replace <target>: ..." (also for the link), and an
// atomicfile::PublishedError when only the directory flush failed (the new
// content is in place then). Takes no lock.
[[nodiscard]] Result<void> ReplaceSettingsFileAtomic(const std::filesystem::path& target, std::string_view content);

}  // namespace zolt::sidechannels::settingstx
