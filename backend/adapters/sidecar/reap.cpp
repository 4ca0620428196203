#include "backend/adapters/sidecar/reap.h"

#include <unistd.h>

#include <cctype>
#include <climits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/fsio/atomic_write.h"
#include "backend/adapters/processliveness/liveness.h"
#include "backend/adapters/sidecar/engine_child.h"
#include "backend/adapters/sidecar/logger.h"
#include "backend/adapters/sidecar/slot.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sysproc/pidfd.h"
#include "backend/primitives/sysproc/walk.h"

namespace zolt::sidecar {
namespace {

constexpr std::chrono::seconds kGoneWait{2};

// Kills `pid` only while its start token still equals `token` (0: no token to
// check). A reused pid is left alone and counts as gone.
bool CheckedKill(int pid, std::uint64_t token) {
  auto held = sysproc::PidFd::Open(pid);
  if (!held) return true;
  if (token != 0) {
    const auto current = processliveness::StartToken(pid);
    if (current && *current != token) return true;
  }
  return KillHeldAndWait(*held, kGoneWait);
}

bool ChildAlive(const SupervisorPidfile& record) {
  if (record.child_pid < 1 || record.child_pid > INT_MAX ||
      processliveness::Probe(static_cast<int>(record.child_pid)) == processliveness::LivenessGone) {
    return false;
  }
  return RecordedChildStillItself(record);
}

}  // namespace

const Error ErrPidfileHeldByAnotherDesktop =
    errors::New("supervisor pidfile records the live engine another desktop process launched on this port");

Result<std::string> ProcessExecutable(std::int64_t pid) {
  auto exe = sys::ReadLink(fmt::format("/proc/{}/exe", pid));
  // The text names the call without the path: "readlink: <errno>".
  if (!exe) return Fail(errors::Wrap(errors::As<PathError>(exe.error())->err, "readlink"));
  return exe;
}

Result<std::string> HeldExecutable(const sysproc::PidFd& held) {
  std::string exe = TRY(ProcessExecutable(held.pid()));
  if (held.Exited()) return Fail(std::string("the process exited"));
  return exe;
}

SupervisorPidfile NewSupervisorPidfileRecord(int port, int child_pid, std::string binary_digest) {
  return SupervisorPidfile{
      .supervisor_pid = ::getpid(),
      .child_pid = child_pid,
      .port = port,
      .binary_digest = std::move(binary_digest),
      .started_at = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count(),
      .child_started_at_nanos = 0,
      .child_start_token = processliveness::StartToken(child_pid).value_or(0),
  };
}

Result<void> WriteSupervisorPidfileRecord(const std::filesystem::path& agent_home, const SupervisorPidfile& record) {
  nlohmann::ordered_json object;
  object["supervisor_pid"] = record.supervisor_pid;
  object["child_pid"] = record.child_pid;
  object["port"] = record.port;
  if (!record.binary_digest.empty()) object["binary_digest"] = record.binary_digest;
  object["started_at"] = record.started_at;
  if (record.child_started_at_nanos != 0) object["child_started_at_nanos"] = record.child_started_at_nanos;
  if (record.child_start_token != 0) object["child_start_token"] = record.child_start_token;
  const std::string data = object.dump(2);
  // A reader on the same agent home never sees a half-written record.
  return WithSupervisorPidfileMutation(agent_home, [&]() -> Result<void> {
    // Two desktops that spawned at once on one agent home: the first record
    // stands, and the second engine, which cannot take the port, is dropped.
    if (const auto current = ReadSupervisorPidfile(agent_home);
        current && current->supervisor_pid != record.supervisor_pid &&
        RecordsAnotherDesktopsLiveEngine(*current, static_cast<int>(record.port))) {
      return Fail(ErrPidfileHeldByAnotherDesktop);
    }
    return fsio::AtomicWrite(PidfilePath(agent_home), data, {.perm = 0600});
  });
}

bool OwnedByThisAppFamily(const SupervisorPidfile& record) {
  if (record.supervisor_pid == ::getpid() || record.supervisor_pid <= 0) return true;
  return processliveness::Probe(static_cast<int>(record.supervisor_pid)) == processliveness::LivenessGone;
}

bool RecordsAnotherDesktopsLiveEngine(const SupervisorPidfile& record, int port) {
  return record.port == port && !OwnedByThisAppFamily(record) && ChildAlive(record);
}

std::optional<SupervisorPidfile> ApprovedAdoptionRecord(const std::filesystem::path& agent_home, int port,
                                                        std::string_view digest) {
  auto read = ReadSupervisorPidfile(agent_home);
  if (!read) return std::nullopt;
  if (read->port != port || digest.empty() || read->binary_digest != digest || !ChildAlive(*read)) {
    return std::nullopt;
  }
  return *read;
}

std::filesystem::path ResolvedPath(const std::filesystem::path& path) {
  const std::filesystem::path clean = path.lexically_normal();
  std::error_code ec;
  const std::filesystem::path whole = std::filesystem::canonical(clean, ec);
  if (!ec) return whole;
  const std::filesystem::path parent = clean.parent_path();
  if (parent.empty() || parent == clean) return clean;
  return ResolvedPath(parent) / clean.filename();
}

bool InsideDir(std::string_view path, std::string_view dir) {
  std::string prefix(dir);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  return path.size() >= prefix.size() && path.substr(0, prefix.size()) == prefix;
}

bool RunsFromSidecarSlot(const std::string& executable, const std::string& root) {
  auto blank = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
  };
  if (blank(executable) || blank(root)) return false;
  const std::filesystem::path resolved_root = ResolvedPath(root);
  if (resolved_root.parent_path() == resolved_root) return false;
  return InsideDir(ResolvedPath(executable).string(), resolved_root.string());
}

Result<bool> ReapUnprovenDaemon(int pid, const std::filesystem::path& slot_root) {
  if (pid <= 0) return Fail(fmt::format("no process recorded (pid {})", pid));
  auto held = sysproc::PidFd::Open(pid);
  if (!held) return Fail(errors::WrapText(fmt::format("cannot open it: {}", held.error().Text()), held.error()));
  auto exe = HeldExecutable(*held);
  if (!exe) return Fail(errors::WrapText(fmt::format("cannot read its executable: {}", exe.error().Text()), exe.error()));
  if (!RunsFromSidecarSlot(*exe, slot_root.string())) {
    return Fail(fmt::format("it runs {}, outside the sidecar slot", *exe));
  }
  return KillHeldAndWait(*held, kGoneWait);
}

ReapOutcome ReapOwnedDaemonMatchingOutcome(const std::filesystem::path& agent_home, int port) {
  auto read = ReadSupervisorPidfile(agent_home);
  if (!read) return ReapOutcome::kNothingReaped;
  const SupervisorPidfile record = *read;
  if (port >= 0 && record.port != port) return ReapOutcome::kNothingReaped;
  if (!OwnedByThisAppFamily(record)) return ReapOutcome::kNothingReaped;
  const int pid = static_cast<int>(record.child_pid);
  if (!ChildAlive(record)) {
    (void)RemoveSupervisorPidfileExact(agent_home, "after observing a dead owned daemon", record);
    return ReapOutcome::kNothingReaped;
  }
  bool gone = false;
  if (record.child_start_token != 0) {
    gone = CheckedKill(pid, record.child_start_token);
  } else {
    auto reaped = ReapUnprovenDaemon(pid, SidecarSlotPlace(agent_home).root);
    if (!reaped) {
      Log().Info("dropping a gateway record written before start tokens; the process at its PID is left running",
                 {{"pid", pid}, {"reason", reaped.error()}});
      (void)RemoveSupervisorPidfileExact(agent_home,
                                         "after its PID could not be proven to be the recorded daemon", record);
      return ReapOutcome::kNothingReaped;
    }
    gone = *reaped;
  }
  if (!gone) return ReapOutcome::kBlocked;
  (void)RemoveSupervisorPidfileExact(agent_home, "after reaping an owned daemon", record);
  return ReapOutcome::kReaped;
}

int EvictSidecarOrphans(const std::string& dir) {
  auto listed = sysproc::ToolhelpProcessSnapshot();
  if (!listed) return 0;
  const std::string resolved_dir = ResolvedPath(dir).string();
  if (resolved_dir.empty() || std::filesystem::path(resolved_dir).parent_path() == resolved_dir) return 0;
  const auto self = static_cast<std::uint32_t>(::getpid());
  int killed = 0;
  for (const auto& entry : *listed) {
    if (entry.pid == self || entry.pid == 0) continue;
    auto held = sysproc::PidFd::Open(static_cast<pid_t>(entry.pid));
    if (!held) continue;
    auto exe = HeldExecutable(*held);
    if (!exe || !InsideDir(*exe, resolved_dir)) continue;
    Log().Info("evicting stale sidecar process", {{"pid", entry.pid}, {"path", *exe}});
    if (KillHeldAndWait(*held, kGoneWait)) ++killed;
  }
  return killed;
}

}  // namespace zolt::sidecar
