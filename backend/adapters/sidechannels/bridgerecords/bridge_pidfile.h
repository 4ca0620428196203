#pragma once
// The pidfile each IM bridge keeps in the agent home while its child runs:
// which desktop process started which child, on which slot (loopback port and
// data directory). A later run reads it to find a child that an earlier run
// left behind, and claims the slot only when that child is gone or an orphan
// of this desktop's family.
//
// One JSON object, indented by two spaces, no final newline:
//   {"supervisor_pid", "child_pid", "port", "data_dir", "script_path",
//    "started_at", "supervisor_start_token"?, "child_start_token"?}
// Tokens are unsigned 64-bit numbers written and read exactly; a token that
// could not be read is left out. When reading, other keys are ignored and
// missing ones read as zero, empty text or no token.
//
// The file is replaced whole (a flushed owner-only temporary file renamed
// over it), so a writer killed halfway leaves the previous record readable.
// No locks: callers serialise the operations of one bridge. Any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/adapters/sidechannels/bridgerecords/bridge_process.h"
#include "backend/contract/errors/result.h"

namespace zolt::sidechannels::bridgerecords {

// The pidfile names of the two bridges, in the agent home.
inline constexpr std::string_view kWeixinBridgePidfile = "weixin-bridge.pid";
inline constexpr std::string_view kWhatsAppBaileysBridgePidfile = "whatsapp-baileys-bridge.pid";

struct BridgePidfile {
  std::int64_t supervisor_pid = 0;
  std::int64_t child_pid = 0;
  std::int64_t port = 0;
  std::string data_dir{};     // Cleaned.
  std::string script_path{};  // Cleaned.
  std::int64_t started_at = 0;  // Unix seconds.
  std::optional<std::uint64_t> supervisor_start_token{};
  std::optional<std::uint64_t> child_start_token{};

  // The supervisor and the child as recorded.
  BridgeSlotHolders Holders() const;
  bool operator==(const BridgePidfile&) const = default;
};

// Records the child `child_pid` started by this process on the slot (`port`,
// `data_dir`) into pidfile `name` of `agent_home` (created 0700 when
// missing), with both start tokens and the current time; returns the record
// written. Errors: the directory's, the atomic write's.
[[nodiscard]] Result<BridgePidfile> WriteBridgePidfile(const std::filesystem::path& agent_home, std::string_view name,
                                                       int port, int child_pid, std::string_view data_dir,
                                                       std::string_view script_path);

// The record in pidfile `name`. Errors: the read's (ErrNotExist when missing;
// anything but a regular file is refused), "bridge pidfile: invalid JSON",
// "bridge pidfile: not a JSON object", "bridge pidfile: <key> is not ...".
[[nodiscard]] Result<BridgePidfile> ReadBridgePidfile(const std::filesystem::path& agent_home, std::string_view name);

// Deletes pidfile `name`. Error: the removal's.
[[nodiscard]] Result<void> RemoveBridgePidfile(const std::filesystem::path& agent_home, std::string_view name);

// Deletes pidfile `name` only while it records `child_pid`, so that a late
// clean-up of an old child never removes its successor's record.
void RemoveBridgePidfileForChild(const std::filesystem::path& agent_home, std::string_view name, int child_pid);

// The record is of the slot: the same port, and data directories equal byte
// for byte once both are cleaned.
bool MatchesSlot(const BridgePidfile& record, int port, std::string_view data_dir);

// Whether the slot is free for the caller: no readable record, a record of
// another slot, or the record's holders' Claim (which removes the pidfile).
// Blocks while it kills a leftover child.
bool ClaimBridgeSlot(const std::filesystem::path& agent_home, std::string_view name, int port,
                     std::string_view data_dir);

// Test seam, process-wide while the object lives: `hook` runs inside every
// pidfile write when half of the record is in the temporary file.
class PidfileWriteHookForTest {
 public:
  explicit PidfileWriteHookForTest(std::function<void()> hook);
  ~PidfileWriteHookForTest();
  PidfileWriteHookForTest(const PidfileWriteHookForTest&) = delete;
  PidfileWriteHookForTest& operator=(const PidfileWriteHookForTest&) = delete;

 private:
  std::function<void()> hook_;
};

}  // namespace zolt::sidechannels::bridgerecords
