// One engine child from start to exit: the last check of the executable, its
// environment and log, the process tree, publication on the record, the
// readiness wait, and the classification of its end.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backend/adapters/sidecar/contract.h"
#include "backend/adapters/sidecar/digest.h"
#include "backend/adapters/sidecar/endpoint_url.h"
#include "backend/adapters/sidecar/providerproxy/follow.h"
#include "backend/adapters/sidecar/providerproxy/router.h"
#include "backend/adapters/sidecar/logger.h"
#include "backend/adapters/sidecar/pidfile.h"
#include "backend/adapters/sidecar/reap.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/spawn_errors.h"
#include "backend/primitives/agenthome/agenthome.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sysproc/process_tree.h"
#include "backend/primitives/timetext/timetext.h"

namespace zolt::sidecar {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::string_view kExecFormatSuffix =
    " (what this build embedded cannot run on this machine — a placeholder sidecar, or a binary for another "
    "architecture. Retrying cannot help either way; the app has to be rebuilt with a real zolt-cli staged for this "
    "platform)";

Error PreExec(Error err) { return errors::Make<SpawnPreExecError>(std::move(err)); }

// On every way out of a governed spawn its launch is revoked and forgotten.
struct NativeLaunchRelease {
  Record& record;
  std::optional<nativehost::Launch> launch;
  ~NativeLaunchRelease() {
    if (launch) record.ReleaseNativeLaunch(*launch);
  }
};

// The user's home, else the agent home: the engine's working directory.
std::string WorkingDirectory(const std::filesystem::path& agent_home) {
  const std::string home(ascii::TrimSpace(agenthome::HomeDir()));
  return home.empty() ? agent_home.string() : home;
}

// Copies the child's output into the engine log until the pipe ends or
// `force_close` ends; then ends `done`.
void PumpOutput(sys::UniqueFd pipe, std::shared_ptr<logbudget::Writer> writer, ctx::Context force_close,
                ctx::Canceler done) {
  std::array<char, 16384> buffer{};
  while (true) {
    std::array<pollfd, 2> fds = {pollfd{.fd = pipe.get(), .events = POLLIN, .revents = 0},
                                 pollfd{.fd = force_close.DoneFd(), .events = POLLIN, .revents = 0}};
    const int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents != 0 && (fds[0].revents & POLLIN) == 0)) break;
    const ssize_t n = ::read(pipe.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (writer) writer->Write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  done();
}

}  // namespace

std::optional<Error> Record::SpawnAndWait(std::uint64_t gen) {
  const std::int64_t size_before = log.CurrentSize();
  std::string binary;
  {
    const std::lock_guard lock(mu);
    if (SupersededOrStoppedLocked(gen) || closed) return std::nullopt;
    last_spawn_log_offset = size_before;
    last_spawn_log_marker.clear();
    last_ready_kill = false;
    last_probe_diagnostic.clear();
    last_probe_diagnostic_code.clear();
    last_ready_at.reset();
    binary = executable.Path();
  }
  if (auto bad = executable.VerifyBeforeSpawn()) return PreExec(*bad);

  const std::string version = EffectiveCliVersionForSafeBoot(binary);
  std::string endpoint;
  bool heartbeat_off = false;
  bool session_diag_default_off = false;
  SafeBootDecision decision;
  std::shared_ptr<logbudget::Writer> log_writer;
  {
    const std::lock_guard lock(mu);
    log.EnsureOpen();
    if (SupersededOrStoppedLocked(gen) || closed) return std::nullopt;
    endpoint = endpoint_url;
    heartbeat_off = degraded_heartbeat_off;
    session_diag_default_off = session_diag_logs_default_off;
    decision = SafeBootDecideNextSpawnLocked(version);
    log_writer = log.Writer();
  }
  if (decision.persist) PersistSafeBootState(agent_home, *decision.persist);
  if (decision.safe_boot) Log().Warn("spawning gateway in safe boot (optional subsystems skipped)", {{"spec", "SB-2"}});
  if (endpoint.empty()) endpoint = CurrentProbeEndpointURL();
  const auto where = ParseGatewayEndpoint(endpoint);
  if (!where) return PreExec(where.error());

  sysproc::Cmd cmd = sysproc::Command(binary, {std::string(engine::kGatewayArgs[0]), std::string(engine::kGatewayArgs[1]),
                                               std::string(engine::kGatewayArgs[2])});
  cmd.dir = WorkingDirectory(agent_home);
  spawnenv::NodeRuntimePreparation preparation;
  // Asked under `mu`: a Start, Restart or Stop since this spawn began, or the
  // supervisor's close, makes it no longer this supervisor's spawn.
  SpawnEnv assembled = AssembleDaemonSpawnEnvWithNodeRuntime(
      [this, gen] { return !SupersededOrStoppedLocked(gen) && !closed; }, endpoint, heartbeat_off, decision.safe_boot,
      session_diag_default_off, &preparation);
  cmd.env = std::move(assembled.env);
  ComputerUseProcess computer_use_record;
  if (auto drawn = DrawComputerUseSpawnRecord(*cmd.env, computer_use_record); !drawn) {
    return PreExec(errors::Wrap(drawn.error(), "draw computer-use credential"));
  }
  AssistantWorkProcess assistant_work;
  CheckpointRestoreProcess checkpoint_restore;
  if (auto drawn = DrawPrivateSpawnRecords(*cmd.env, assistant_work, checkpoint_restore); !drawn) {
    return PreExec(errors::Wrap(drawn.error(), "draw private control credentials"));
  }
  // Loopback hops the new engine is no longer told about (and no other
  // consumer holds) end here; a later spawn that needs one starts it anew.
  for (const auto& hop : providerproxy::detachSystemProxyHopsNotNamedBy(*cmd.env)) hop->close();

  const auto deps = executable.CheckDependencies(binary, *cmd.env);
  if (deps->err) {
    Log().Debug("kernel dependency self-check could not run", {{"binary", binary}, {"err", *deps->err}});
  } else if (!deps->missing.empty()) {
    Log().Warn("kernel dependency self-check: libraries the OS loader will not find",
               {{"binary", binary}, {"missing", fmt::format("{}", fmt::join(deps->missing, ", "))}});
  }

  std::array<int, 2> pipe_fds{-1, -1};
  if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
    return PreExec(errors::Wrap(errors::Errno(errno), "prepare zolt-cli output pipe: pipe2"));
  }
  sys::UniqueFd out_read(pipe_fds[0]);
  sys::UniqueFd out_write(pipe_fds[1]);
  cmd.stdout_stream = sysproc::Stdio::Fd(out_write.get());
  cmd.stderr_stream = sysproc::Stdio::Fd(out_write.get());

  auto made = sysproc::NewProcessTree(&cmd, sysproc::EnergyTier{.background = false, .label = "gateway"});
  if (!made) return PreExec(errors::Wrap(made.error(), "prepare zolt-cli process tree"));
  const std::shared_ptr<sysproc::ProcessTree> tree = *made;
  auto native = PrepareNativeBootstrap(cmd, gen);
  if (!native) {
    tree->Release();
    return PreExec(native.error());
  }
  const NativeLaunchRelease native_release{.record = *this, .launch = native->launch};

  RunMarker marker;
  std::int64_t offset_after_marker = 0;
  {
    const std::lock_guard lock(mu);
    if (SupersededOrStoppedLocked(gen) || closed) {
      tree->Release();
      return std::nullopt;
    }
    marker = log.WriteRunMarker();
    if (const std::string log_path = log.OpenedPath(); !log_path.empty()) {
      if (auto st = sys::Stat(log_path)) offset_after_marker = static_cast<std::int64_t>(st->st_size);
    }
  }

  const int port = where->port;
  std::string digest;
  if (auto hashed = BinaryDigestFromDisk(binary)) {
    digest = *hashed;
  } else {
    Log().Warn("binary digest failed (adoption gate will fall back to redirect on next launch)",
               {{"err", hashed.error()}});
  }

  Result<void> started = Ok();
  {
    const std::lock_guard lock(mu);
    if (SupersededOrStoppedLocked(gen) || closed) {
      tree->Release();
      return std::nullopt;
    }
    started = cmd.Start();
  }
  out_write = sys::UniqueFd();  // The child holds its own copy now.
  native->read_end = sys::UniqueFd();  // Only the child may read the bootstrap.
  if (!started) {
    tree->Release();
    const bool exec_format = errors::HasErrno(started.error(), {ENOEXEC});
    return PreExec(errors::WrapText(
        fmt::format("spawn zolt-cli: {}{}", started.error().Text(), exec_format ? kExecFormatSuffix : ""),
        started.error()));
  }

  ctx::Cancelable force_close = ctx::WithCancel(ctx::Context::Background());
  ctx::Cancelable pump_done = ctx::WithCancel(ctx::Context::Background());
  safego::Go("sidecar-log-pump", [pipe = std::make_shared<sys::UniqueFd>(std::move(out_read)), log_writer,
                                  close_ctx = force_close.context, done = pump_done.cancel]() mutable {
    PumpOutput(std::move(*pipe), log_writer, close_ctx, done);
  });
  // On every way out the pump ends within the wait delay.
  auto finish_output = [&] {
    if (!pump_done.context.WaitFor(tunables.spawn_wait_delay)) {
      force_close.cancel();
      pump_done.context.WaitFor(tunables.spawn_wait_delay);
      return false;
    }
    return true;
  };
  auto kill_and_reap = [&] {
    (void)tree->Kill();
    (void)cmd.Wait();
    finish_output();
    tree->Release();
  };

  if (auto attached = tree->Attach(); !attached) {
    kill_and_reap();
    return PreExec(errors::Wrap(attached.error(), "attach zolt-cli process tree"));
  }
  auto handle = sysproc::OsProcessHandle(cmd);
  if (!handle) {
    kill_and_reap();
    return PreExec(errors::Wrap(handle.error(), "hold zolt-cli process"));
  }
  auto held = std::make_shared<SupervisedChild>();
  held->process = std::move(*handle);
  const std::shared_ptr<const SupervisedChild> published = held;
  if (auto delivered = DeliverNativeBootstrap(native->launch, std::move(native->write_end),
                                              [held] { return held->process.Exited(); });
      !delivered) {
    if (native->launch) native->launch->Revoke();
    const bool exited_first = held->process.Exited();
    (void)tree->Kill();
    const auto waited = cmd.Wait();
    finish_output();
    tree->Release();
    if (exited_first && waited && waited->code == engine::kMissingLibraryExitStatus) {
      // The loader refused the engine before it could call: the missing
      // runtime outcome, which the supervise loop recognises by this exit.
      const Error exit = errors::Make<ProcessExitError>(*waited->code, waited->Text());
      return errors::WrapText(fmt::format("native governance not applied: {} (kernel exit {}, error while loading "
                                          "shared libraries): {}",
                                          delivered.error().Text(), *waited->code, exit.Text()),
                              errors::Join({delivered.error(), exit}));
    }
    return errors::Wrap(delivered.error(), "native governance not applied");
  }

  const SupervisorPidfile record = NewSupervisorPidfileRecord(port, published->pid(), digest);
  bool pidfile_written = false;
  {
    std::unique_lock lock(mu);
    if (SupersededOrStoppedLocked(gen) || closed) {
      lock.unlock();
      kill_and_reap();
      return std::nullopt;
    }
    // Written and published in one critical section: a stop sees either no
    // child, or the child with its tree and its record.
    std::optional<Error> held_elsewhere;
    try {
      if (auto written = ops.write_spawn_pidfile ? ops.write_spawn_pidfile(agent_home, record) : Ok(); written) {
        pidfile_written = true;
      } else if (errors::Is(written.error(), ErrPidfileHeldByAnotherDesktop)) {
        held_elsewhere = written.error();
      } else {
        Log().Warn("pidfile write failed (adoption gate will fall back to redirect on next launch)",
                   {{"err", written.error()}});
      }
    } catch (...) {
      if (lock.owns_lock()) lock.unlock();
      kill_and_reap();
      (void)RemoveSupervisorPidfileExact(agent_home, "after pidfile write panic", record);
      throw;
    }
    if (held_elsewhere) {
      // Another desktop process on this agent home launched its engine on this
      // port first; this child could not hold the port, and two engines must
      // not share the agent home.
      lock.unlock();
      kill_and_reap();
      Log().Info("another desktop process launched the engine first; dropping this child",
                 {{"pid", published->pid()}, {"endpoint", endpoint}});
      return held_elsewhere;
    }
    child = published;
    assistant_work.child = published;
    checkpoint_restore.child = published;
    computer_use_record.child = published;
    computer_use_process = std::move(computer_use_record);
    assistant_work_process = std::move(assistant_work);
    checkpoint_restore_process = std::move(checkpoint_restore);
    child_governed = std::move(assembled.governed);
    child_node_runtime = std::make_shared<const spawnenv::NodeRuntimePreparation>(std::move(preparation));
    SetChildKernelFeaturesLocked(std::nullopt);
    child_tree = tree;
    child_pidfile = pidfile_written ? std::optional<SupervisorPidfile>(record) : std::nullopt;
    last_spawn_at = Steady::now();
    last_spawn_log_offset = offset_after_marker;
    last_spawn_log_marker = marker.marker;
    last_spawn_log_continuity = marker.epoch;
    last_ready_kill = false;
    last_probe_diagnostic.clear();
    last_probe_diagnostic_code.clear();
    first_listen_at.reset();
    SetStatusLocked(StatusStarting{.pid = published->pid()});
    Log().Info("spawned; awaiting readiness", {{"pid", published->pid()}, {"endpoint", endpoint}});
    executable.ForgetVersion();
    cond.notify_all();
  }

  ctx::Cancelable exited = ctx::WithCancel(ctx::Context::Background());
  safego::Go("sidecar-readiness", [self = shared_from_this(), published, endpoint, signal = exited.context] {
    self->ReadinessTimeoutKill(published, endpoint, signal);
  });
  safego::Go("sidecar-liveness", [self = shared_from_this(), published, endpoint, signal = exited.context] {
    self->WatchLiveness(published, endpoint, signal);
  });

  auto waited = cmd.Wait();
  const bool drained = finish_output();
  exited.cancel();

  bool newer_recovery_pending = false;
  {
    const std::lock_guard lock(mu);
    if (gen == supervisor_gen && child == published) {
      child.reset();
      child_governed.reset();
      child_node_runtime.reset();
      SetChildKernelFeaturesLocked(std::nullopt);
      child_tree.reset();
      child_pidfile.reset();
    }
    newer_recovery_pending = apple_calendar_restart_recovery_pending && gen != supervisor_gen;
  }
  tree->Release();
  if (pidfile_written && !newer_recovery_pending) {
    if (auto removed = RemoveSupervisorPidfileExact(agent_home, "after child exit", record); !removed) {
      Log().Debug("skipped stale child pidfile cleanup", {{"err", removed.error()}});
    }
  }

  if (!waited) return waited.error();
  if (!waited->Success()) return errors::Make<ProcessExitError>(waited->code.value_or(-1), waited->Text());
  if (!drained) {
    Log().Info("daemon exited; force-closed the log pipe a descendant still held",
               {{"waitDelay", timetext::FormatDuration(tunables.spawn_wait_delay)}});
  }
  return std::nullopt;
}

std::string Record::CurrentLogRunMarker() const {
  const std::lock_guard lock(mu);
  if (!child) return {};
  return log.ContinuityEpoch() == last_spawn_log_continuity ? last_spawn_log_marker : std::string();
}

}  // namespace zolt::sidecar
