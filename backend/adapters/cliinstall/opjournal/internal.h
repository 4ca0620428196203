#pragma once
// Private to opjournal.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/adapters/cliinstall/opsnapshot/snapshot.h"
#include "backend/contract/errors/result.h"

namespace zolt::cliinstall::opjournal::internal {

// The installed AppendFaultForTest's answer for this write, or nullopt.
std::optional<Error> AppendFaultFor(std::string_view journal_path,
                                    const opsnapshot::OperationSnapshot& snapshot);

// Deletes journal `path` and its lock files, then flushes its directory, for a
// caller that holds the journal's owner lock, path mutex and journal lock.
// Errors as RemoveOperationJournal's, without the locks'.
Result<void> RemoveOperationJournalLocked(const std::filesystem::path& path);

// ErrOperationJournalCorrupt with a reason: "operation journal corrupt: <why>".
Error Corrupt(std::string_view why);

// The string member `key` of a decoded record; empty when absent or null.
// Error: Corrupt when it holds another kind of value.
Result<std::string> OptionalText(const nlohmann::ordered_json& object, const char* key);

// `result`, with the failure of the release or close that followed it joined
// in; the release's failure alone when `result` succeeded.
template <typename T>
Result<T> WithRelease(Result<T> result, Result<void> released) {
  if (released) return result;
  if (result) return Fail(released.error());
  return Fail(errors::Join({result.error(), released.error()}));
}

}  // namespace zolt::cliinstall::opjournal::internal
