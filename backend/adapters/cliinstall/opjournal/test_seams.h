#pragma once
// Seams for crash and fault tests of the operation machinery. Production code
// calls KillPointForTest at named points where a crash must be survivable;
// without an installed hook that is one atomic load. A test (usually a child
// routine) installs a hook that announces the point to the parent and blocks
// until it is killed:
//
//   ZOLT_CHILD_ROUTINE(RunUntilThirdRecord) {
//     int seen = 0;
//     opjournal::KillPointHookForTest hook([&](std::string_view point, std::string_view) {
//       if (point == opjournal::kKillPointRecordDurable && ++seen == 3) {
//         testsupport::AnnounceForTest("third-record");
//         testsupport::BlockUntilKilled();
//       }
//     });
//     ... start the operation ...
//   }
//
// Other modules of the operation machinery add their own point names and call
// KillPointForTest with them.
//
// Thread-safety: KillPointForTest may run on any thread; the hook runs on the
// thread that reached the point, possibly several at once. Install and remove
// hooks only while no operation runs.

#include <functional>
#include <optional>
#include <string_view>

#include "backend/adapters/cliinstall/opsnapshot/snapshot.h"
#include "backend/contract/errors/error.h"

namespace zolt::cliinstall::opjournal {

// A journal record was written and flushed; the append has not returned yet.
// Detail: "<seq> <state> <journal path>".
inline constexpr std::string_view kKillPointRecordDurable = "journal-record-durable";
// A torn or unterminated journal tail was repaired and flushed. Detail: the path.
inline constexpr std::string_view kKillPointTailRepaired = "journal-tail-repaired";
// A corrupt journal was renamed into the quarantine. Detail: the report.
inline constexpr std::string_view kKillPointQuarantined = "journal-quarantined";

using KillPointHook = std::function<void(std::string_view point, std::string_view detail)>;

// Calls the installed hook, if any, with `point` and `detail`.
void KillPointForTest(std::string_view point, std::string_view detail = {});

// Installs `hook` for the life of the object (process-wide), restoring the
// previous one on destruction.
class KillPointHookForTest {
 public:
  explicit KillPointHookForTest(KillPointHook hook);
  ~KillPointHookForTest();
  KillPointHookForTest(const KillPointHookForTest&) = delete;
  KillPointHookForTest& operator=(const KillPointHookForTest&) = delete;

 private:
  KillPointHook saved_;
};

// Asked before each journal record is written: returning an error makes that
// write fail as a failing disk would (nothing stays in the file; the append
// returns the error wrapped as "write <journal path>: <error>"); nullopt lets
// the write proceed.
using AppendFault = std::function<std::optional<Error>(
    std::string_view journal_path, const opsnapshot::OperationSnapshot& snapshot)>;

// Installs `fault` for the life of the object (process-wide), restoring the
// previous one on destruction.
class AppendFaultForTest {
 public:
  explicit AppendFaultForTest(AppendFault fault);
  ~AppendFaultForTest();
  AppendFaultForTest(const AppendFaultForTest&) = delete;
  AppendFaultForTest& operator=(const AppendFaultForTest&) = delete;

 private:
  AppendFault saved_;
};

}  // namespace zolt::cliinstall::opjournal
