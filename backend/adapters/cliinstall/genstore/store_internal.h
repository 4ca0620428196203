#pragma once
// Private to genstore: pieces shared by the store's source files.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/cliinstall/genstore/records.h"
#include "backend/adapters/cliinstall/genstore/store.h"
#include "backend/contract/errors/result.h"

namespace zolt::cliinstall::genstore {

struct GenerationStore::RepairPlan {
  GenerationMetadata metadata{};  // What the rebuilt generation carries.
  bool referenced = false;        // A pointer named the id when planned.
};

namespace internal {

extern const Error ErrImmutableMetadataDiffers;  // "immutable generation metadata differs"

// Decodes and checks the three records of generation `id`: IntegrityErrors
// "invalid generation records", "metadata fields invalid", the binary path
// rule's, "receipt fields invalid", the tree rules', "directory receipt lacks
// entry point", "runtime fields invalid".
Result<GenerationRecords> ParseValidatedRecords(std::string_view id, std::string_view metadata,
                                                std::string_view receipt, std::string_view runtime);

// The directories to flush after a build, without duplicates: the binary's
// directory and its parents up to <build>/payload, every "dir" entry of
// `tree` in receipt order, <build>/payload, and <build> last.
std::vector<std::string> GenerationSyncDirs(const std::string& build_dir, const std::string& build_binary,
                                            const TreeEntries* tree);

// Copies `source` (links followed) into a new file `destination` made through
// `fs` exclusively with `mode`, flushed. Returns the bytes copied.
Result<int64_t> CopyFileDurable(const GenerationFS& fs, const std::filesystem::path& source,
                                const std::filesystem::path& destination, mode_t mode);

// A verification failure of an existing generation that a rebuild may
// repair: an IntegrityError or a MissingError.
bool RepairableGenerationValidation(const Error& err);

// The error Prepare returns for a refused rebuild: a store-coded error of
// step "validate existing generation" for an AccessError, otherwise
// GENERATION_CONFLICT with "generation conflict: <cause>".
Error GenerationConflictError(const Error& cause);

// `path` must not exist: an entry there fails with `exists`; a status error
// other than not-found is the store error of `inspect_step`.
Result<void> RequireAbsent(const GenerationFS& fs, const std::string& path, std::string_view exists,
                           std::string_view inspect_step);

// Discards a leftover of an interrupted write at `path` (a whole tree when
// `tree`); a link there is refused with `link_text`. Failures are the store
// errors of `remove_step` and `inspect_step`.
Result<void> DiscardLeftover(const GenerationFS& fs, const std::string& path, bool tree, std::string_view link_text,
                             std::string_view remove_step, std::string_view inspect_step);

// `first`, with the failure of `second` (a clean-up after it) joined in.
Error JoinErrors(Error first, const Result<void>& second);

// The error or the missing file of a pointer.
bool PointerMissing(const Error& err);

// The names in `dir`, sorted by bytes. Error: PathError "readdirent".
Result<std::vector<std::string>> ReadDirNames(const std::filesystem::path& dir);

}  // namespace internal
}  // namespace zolt::cliinstall::genstore
