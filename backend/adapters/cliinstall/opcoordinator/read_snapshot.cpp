#include "backend/adapters/cliinstall/opcoordinator/coordinator.h"
#include "backend/adapters/cliinstall/opjournal/recovery.h"

namespace zolt::cliinstall::opcoordinator {

Result<OperationSnapshot> ReadOperationSnapshot(const ctx::Context& context,
                                                const std::filesystem::path& root, std::string_view id) {
  if (context.Done()) return Fail(*context.Err());
  if (!opjournal::ValidOperationID(id)) return Fail("invalid operation id");
  std::vector<opjournal::OperationJournalRecord> records =
      TRY(opjournal::ReadOperationJournal(opjournal::OperationJournalPath(root, id)));
  if (context.Done()) return Fail(*context.Err());
  if (records.empty()) return Fail("operation evidence missing");
  if (records.back().snapshot.operation_id != id) return Fail("operation evidence identity mismatch");
  return std::move(records.back().snapshot);
}

}  // namespace zolt::cliinstall::opcoordinator
