#include <algorithm>

#include "backend/adapters/cliinstall/opcoordinator/coordinator.h"
#include "backend/adapters/cliinstall/opjournal/recovery.h"

namespace zolt::cliinstall::opcoordinator {
namespace {

bool ValidOperationID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

Result<OperationSnapshot> ReadOperationSnapshot(const ctx::Context& context,
                                                const std::filesystem::path& root, std::string_view id) {
  if (context.Done()) return Fail(*context.Err());
  if (!ValidOperationID(id)) return Fail("invalid operation id");
  std::vector<opjournal::OperationJournalRecord> records =
      TRY(opjournal::ReadOperationJournal(opjournal::OperationJournalPath(root, id)));
  if (context.Done()) return Fail(*context.Err());
  if (records.empty()) return Fail("operation evidence missing");
  if (records.back().snapshot.operation_id != id) return Fail("operation evidence identity mismatch");
  return std::move(records.back().snapshot);
}

}  // namespace zolt::cliinstall::opcoordinator
