#include "backend/adapters/sidecar/collision.h"

#include <sys/stat.h>

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "backend/adapters/processliveness/liveness.h"
#include "backend/adapters/sidecar/contract.h"
#include "backend/adapters/sidecar/digest.h"
#include "backend/adapters/sidecar/engine_child.h"
#include "backend/adapters/sidecar/managed_copy.h"
#include "backend/adapters/sidecar/pidfile.h"
#include "backend/adapters/sidecar/reap.h"
#include "backend/adapters/sidecar/slot.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/boundedread/boundedread.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sys/path.h"
#include "backend/primitives/sysproc/pidfd.h"

namespace zolt::sidecar {
namespace {

// How long a killed gateway is waited for.
constexpr std::chrono::seconds kKillWait{2};

std::string ProcExe(pid_t pid) { return fmt::format("/proc/{}/exe", pid); }

// The held process runs the very file `engine_binary` is, by content. The
// sizes are compared first so that a stranger's executable is not hashed.
bool SameContentAsEngine(const sysproc::PidFd& held, const std::string& engine_binary) {
  if (ascii::TrimSpace(engine_binary).empty()) return false;
  const auto running = StatIdentity(ProcExe(held.pid()));
  const auto engine = StatIdentity(engine_binary);
  if (!running || !engine || running->size != engine->size) return false;
  const auto want = BinaryDigestFromDisk(engine_binary);
  // /proc/<pid>/exe opens the executable itself, even one replaced on disk.
  const auto got = BinaryFileDigest(ProcExe(held.pid()));
  return want && got && !held.Exited() && SameDigest(*want, *got);
}

// The held process is an engine of `agent_home`: by where its executable
// really lies, or by its content.
bool ProvenEngineOf(const sysproc::PidFd& held, const std::string& exe, const std::filesystem::path& agent_home,
                    const std::string& engine_binary) {
  const SlotPlace place = SidecarSlotPlace(agent_home);
  if (RunsFromSidecarSlot(exe, place.root.string())) return true;
  const ManagedCopyEnv env = DefaultManagedCopyEnv(agent_home);
  if (RunsFromSidecarSlot(exe, ManagedBinaryDir(env).string())) return true;
  return SameContentAsEngine(held, engine_binary);
}

}  // namespace

std::optional<int> ReadKernelGatewayPid(const std::filesystem::path& agent_home) {
  const auto data = boundedread::ReadBoundedFileWith(datafile::Open, agent_home / engine::kGatewayPidFile,
                                              kGatewayPidFileByteBudget, engine::kGatewayPidFile);
  if (!data) return std::nullopt;
  std::string_view text = ascii::TrimSpace(*data);
  if (text.starts_with('+')) text.remove_prefix(1);
  int pid = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || err != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool IsZoltExecutable(std::string_view path) {
  const std::string name = sys::BaseName(path);
  return name == "zolt" || name == "zolt-cli" || name.starts_with("zolt-");
}

std::optional<DataDirCollision> DetectDataDirCollision(const std::filesystem::path& agent_home, int current_child_pid) {
  const auto pid = ReadKernelGatewayPid(agent_home);
  if (!pid || *pid == current_child_pid) return std::nullopt;
  if (const auto pidfile = ReadSupervisorPidfile(agent_home); pidfile && pidfile->child_pid == *pid) {
    return std::nullopt;
  }
  if (processliveness::Probe(*pid) == processliveness::LivenessGone) return std::nullopt;
  auto held = sysproc::PidFd::Open(*pid);
  if (!held) return std::nullopt;
  auto exe = HeldExecutable(*held);
  if (!exe || !IsZoltExecutable(*exe)) return std::nullopt;
  return DataDirCollision{.pid = *pid, .exe_path = std::move(*exe)};
}

bool KillVerifiedZoltGateway(int pid, const std::filesystem::path& agent_home, const std::string& engine_binary) {
  if (pid <= 0) return false;
  auto held = sysproc::PidFd::Open(pid);
  if (!held) return sysproc::IsNoSuchProcess(held.error());
  if (held->Exited()) return true;
  const auto exe = HeldExecutable(*held);
  if (!exe) return held->Exited();
  if (!ProvenEngineOf(*held, *exe, agent_home, engine_binary)) return false;
  return KillHeldAndWait(*held, kKillWait);
}

bool ResolveDataDirCollisionFor(const std::filesystem::path& agent_home, int current_child_pid,
                                const std::string& engine_binary, const std::function<bool(int pid)>& kill) {
  const auto collision = DetectDataDirCollision(agent_home, current_child_pid);
  if (!collision) return false;
  const bool killed = kill ? kill(collision->pid) : KillVerifiedZoltGateway(collision->pid, agent_home, engine_binary);
  if (!killed) return false;
  (void)sys::Remove(std::filesystem::path(agent_home) / engine::kGatewayPidFile);
  return true;
}

}  // namespace zolt::sidecar
