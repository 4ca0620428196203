// An operation journal as recovery meets it after a crash: each line decoded on
// its own, then the file as the one journal of a coordinator root, read,
// repaired or quarantined.

#include "backend/adapters/cliinstall/opjournal/journal.h"
#include "backend/adapters/cliinstall/opjournal/recovery.h"
#include "fuzz/scratch.h"

namespace opjournal = zolt::cliinstall::opjournal;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = zolt::fuzz::AsText(data, size);
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    (void)opjournal::DecodeOperationJournalLine(text.substr(start, end - start));
    start = end + 1;
  }
  const std::filesystem::path root = zolt::fuzz::FreshDir("coordinator");
  std::filesystem::create_directories(root / opjournal::kOperationsDir);
  zolt::fuzz::WriteFile(opjournal::OperationJournalPath(root, "op-1"), text);
  if (auto recovery = opjournal::RecoverOperationJournals(root)) opjournal::CloseJournalRecoveryLocks(*recovery);
  return 0;
}
