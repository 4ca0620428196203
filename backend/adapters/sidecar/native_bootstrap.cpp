// The supervisor's side of the native governance host: the launch of each
// governed spawn, the bootstrap frame on the child's standard input, the wait
// for the engine's first signed call and its readiness, the watch of the
// launch's lost arms, the governance restart and the verified stop.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cctype>

#include <fmt/format.h>

#include "backend/adapters/sidecar/endpoint_url.h"
#include "backend/adapters/sidecar/logger.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/spawnenv/base_env.h"
#include "backend/adapters/sidecar/teardown_proof.h"
#include "backend/adapters/nativehost/frames/frames.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sysproc/command.h"
#include "backend/primitives/timetext/timetext.h"

namespace zolt::sidecar {

const Error ErrNativeKernelNoContact = errors::New("native_kernel_no_contact");
const Error ErrNativeHandshakeIncomplete = errors::New("native_handshake_incomplete");

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::string_view kJournalKind = "native_governance";
constexpr std::string_view kBootstrapVar = "ZOLT_NATIVE_HOST_BOOTSTRAP=1";

bool DroppedLoaderName(std::string name) {
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 3> kPrefixes = {"DYLD_", "LD_", "ZOLT_NATIVE_HOST_"};
  static constexpr std::array<std::string_view, 12> kNames = {
      "ENV",       "BASH_ENV",   "NODE_OPTIONS", "NODE_PATH",  "PERL5LIB",   "PERL5OPT",
      "RUBYLIB",   "RUBYOPT",    "PYTHONHOME",   "PYTHONPATH", "GCONV_PATH", "GLIBC_TUNABLES"};
  for (const auto prefix : kPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  for (const auto exact : kNames) {
    if (name == exact) return true;
  }
  return false;
}

// Writes all of `data`; a reader that has gone fails with EPIPE instead of
// raising SIGPIPE in the program (the signal is held back and the one the
// write raised is dropped).
Result<void> WriteAllNoSigpipe(int fd, std::string_view data) {
  sigset_t pipe_signal, old_mask;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  int error = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (error == EPIPE && !::sigismember(&old_mask, SIGPIPE)) {
    const timespec now{};
    while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (error != 0) return Fail(errors::Errno(error));
  return Ok();
}

// The one-slot result of the background write.
struct WriteResult {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<void>> result;
};

}  // namespace

std::vector<std::string> SanitizeNativeLoaderEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& entry : env) {
    const std::string name = entry.substr(0, entry.find('='));
    if (!name.empty() && DroppedLoaderName(name)) continue;
    out.push_back(entry);
  }
  return out;
}

bool Record::NativeGovernanceEnabled() {
  std::shared_ptr<nativehost::Authority> host;
  {
    const std::lock_guard lock(mu);
    host = native_host;
  }
  return host && host->Enabled();
}

Result<NativeBootstrap> Record::PrepareNativeBootstrap(sysproc::Cmd& cmd, std::uint64_t gen) {
  std::shared_ptr<nativehost::Authority> host;
  std::string dir;
  {
    const std::lock_guard lock(mu);
    host = native_host;
    dir = agent_home.string();
  }
  if (!host || !host->Enabled()) return NativeBootstrap{};
  std::optional<nativehost::Launch> launch = TRY(host->BeginLaunch(dir, gen));
  if (!launch) return Fail("native_governance_changed");
  // Both ends close on exec: only the engine gets the read end, as its fd 0,
  // so no other child of this program can ever read the secret.
  std::array<int, 2> fds{-1, -1};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    const int error = errno;
    launch->Revoke();
    return Fail(errors::Wrap(errors::Errno(error), "pipe2"));
  }
  NativeBootstrap prepared{.launch = launch, .read_end = sys::UniqueFd(fds[0]), .write_end = sys::UniqueFd(fds[1])};
  cmd.stdin_stream = sysproc::Stdio::Fd(prepared.read_end.get());
  std::vector<std::string> env = SanitizeNativeLoaderEnv(cmd.env ? *cmd.env : sysproc::Environ());
  env = spawnenv::WithNativeHostRustLogTarget(env);
  env.emplace_back(kBootstrapVar);
  cmd.env = std::move(env);
  {
    const std::lock_guard lock(mu);
    if (supervisor_gen == gen && !stop_requested) {
      native_launch = launch;
      ++native_observers;
      safego::Go("sidecar-native-lineage",
                 [self = shared_from_this(), gen, l = *launch] { self->ObserveNativeLineage(gen, l); });
      return prepared;
    }
  }
  launch->Revoke();
  return Fail("native_stale_launch");
}

Result<void> Record::DeliverNativeBootstrap(const std::optional<nativehost::Launch>& launch, sys::UniqueFd write_end,
                                            const ExitProbe& exited) {
  if (!launch) return Ok();
  const std::string frame = TRY(nativehost::BootstrapBytes(launch->bootstrap()));
  const Steady::time_point start = Steady::now();
  const ctx::Cancelable overall = ctx::WithTimeout(ctx::Context::Background(), tunables.native_delivery_bound);
  const ctx::Cancelable contact = ctx::WithTimeout(overall.context, tunables.native_contact_bound);

  // The writer may outlive a failed delivery; it owns the write end until it
  // reports, then the delivery closes it behind the single frame.
  auto slot = std::make_shared<WriteResult>();
  auto pipe = std::make_shared<sys::UniqueFd>(std::move(write_end));
  safego::Go("sidecar-native-bootstrap-write", [slot, pipe, frame] {
    Result<void> written = WriteAllNoSigpipe(pipe->get(), frame);
    const std::lock_guard lock(slot->mu);
    slot->result = std::move(written);
    slot->cv.notify_all();
  });
  std::optional<Result<void>> written;
  while (!written) {
    if (contact.context.Done()) {
      return Fail(errors::WrapText("native_bootstrap_timeout: " + ErrNativeKernelNoContact.Text(),
                                   ErrNativeKernelNoContact));
    }
    if (launch->WaitDone(std::chrono::milliseconds(0))) return Fail("native_launch_revoked");
    std::unique_lock lock(slot->mu);
    if (slot->cv.wait_for(lock, tunables.native_exit_poll, [&] { return slot->result.has_value(); })) {
      written = std::move(slot->result);
    }
  }
  if (!*written) return Fail(errors::Wrap(written->error(), "native bootstrap write"));
  *pipe = sys::UniqueFd();  // End of file behind the one frame.

  if (auto contacted = AwaitNativeContact(contact.context, *launch, exited); !contacted) {
    return Fail(errors::Wrap(contacted.error(), "native authenticated ACK"));
  }
  const auto elapsed = Steady::now() - start;
  if (elapsed > tunables.native_slow_contact) {
    Log().Warn("native host first contact slow",
               {{"elapsed_ms", static_cast<std::int64_t>(
                                   std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())}});
  }
  const ctx::Cancelable ready = ctx::WithTimeout(overall.context, tunables.native_ready_bound);
  if (auto waited = launch->WaitReady(ready.context); !waited) {
    return Fail(errors::WrapText(
        fmt::format("native authenticated ACK (kernel contacted the desktop, handshake incomplete): {}: {}",
                    ErrNativeHandshakeIncomplete.Text(), waited.error().Text()),
        errors::Join({ErrNativeHandshakeIncomplete, waited.error()})));
  }
  return Ok();
}

Result<void> Record::AwaitNativeContact(const ctx::Context& bound, const nativehost::Launch& launch,
                                        const ExitProbe& exited) {
  for (;;) {
    // Contact wakes the wait at once; the period only paces the exit probe.
    if (launch.WaitContacted(std::chrono::duration_cast<std::chrono::milliseconds>(tunables.native_exit_poll))) {
      return Ok();
    }
    if (launch.WaitDone(std::chrono::milliseconds(0))) return Fail("native_launch_revoked");
    if (bound.Done()) {
      return Fail(errors::WrapText(
          fmt::format("{}: the kernel process never contacted the desktop within {} (its start was blocked or very "
                      "slow; security software scanning zolt-cli is the usual cause)",
                      ErrNativeKernelNoContact.Text(), timetext::FormatDuration(tunables.native_contact_bound)),
          ErrNativeKernelNoContact));
    }
    if (exited && exited()) break;
  }
  if (launch.WaitContacted(std::chrono::milliseconds(0))) return Ok();
  return Fail("native_kernel_exited_before_contact");
}

void Record::ReleaseNativeLaunch(const nativehost::Launch& launch) {
  launch.Revoke();
  const std::lock_guard lock(mu);
  if (native_launch && *native_launch == launch) native_launch.reset();
}

void Record::RevokeNativeLaunchLocked() {
  if (native_launch) native_launch->Revoke();
}

void Record::ObserveNativeLineage(std::uint64_t gen, nativehost::Launch launch) {
  const auto drain = [&] {
    for (const nativehost::ArmLoss& loss : launch.TakeRearms()) {
      if (loss.interrupted_work) {
        JournalNativeRearmAfterInterruption(gen, launch, loss);
      } else {
        Log().Info("native host: the daemon re-armed its launch",
                   {{"arm", loss.arm},
                    {"lost", loss.cause},
                    {"kernel", loss.kernel_cause},
                    {"interruption_evidence_verified", loss.evidence_verified}});
      }
    }
  };
  while (!launch.WaitDone(std::chrono::milliseconds(0))) {
    if (launch.WaitRearmed(std::chrono::milliseconds(200))) drain();
  }
  drain();
  JournalNativeLaunchLoss(gen, launch);
  const std::lock_guard lock(mu);
  --native_observers;
  cond.notify_all();
}

bool Record::NativeLossJournalDueLocked(std::unique_lock<std::mutex>& lock, std::uint64_t gen,
                                        const nativehost::Launch& launch) {
  for (;;) {
    if (supervisor_gen != gen || !child || !native_launch || !(*native_launch == launch) || stop_requested ||
        !native_host || !native_host->Enabled()) {
      return false;
    }
    if (std::holds_alternative<StatusRunning>(status)) return true;
    if (!std::holds_alternative<StatusUnresponsive>(status)) return false;
    cond.wait(lock);
  }
}

void Record::JournalNativeRearmAfterInterruption(std::uint64_t gen, const nativehost::Launch& launch,
                                                 const nativehost::ArmLoss& loss) {
  std::unique_lock lock(mu);
  if (!NativeLossJournalDueLocked(lock, gen, launch)) return;
  RecordEventLocked(kJournalKind, "the running daemon lost its native host launch (" + loss.cause +
                                      ") while recursive work was bound to it and re-armed it; recursive runs still "
                                      "active on the lost launch were stopped or failed");
}

void Record::JournalNativeLaunchLoss(std::uint64_t gen, const nativehost::Launch& launch) {
  if (launch.EndedForGovernance()) return;
  const std::string end = launch.EndCause();
  const std::string last = launch.LastLossCause();
  std::unique_lock lock(mu);
  if (!NativeLossJournalDueLocked(lock, gen, launch)) return;
  RecordEventLocked(kJournalKind,
                    last.empty() ? "not applied: the running daemon lost its native host launch (" + end +
                                       "); it refuses recursive swarm until it restarts"
                                 : "not applied: the running daemon lost its native host launch (" + last +
                                       ") and did not re-arm it (" + end +
                                       "); it refuses recursive swarm until it restarts");
}

bool Record::NativeGovernanceRestartDueLocked() const {
  if (native_host && native_host->OffersRecursiveGovernance() && !native_host->RecursiveGovernanceEnabled()) {
    return false;
  }
  if (!supervisor_active || stop_requested) return false;
  if (!native_launch || native_launch->WaitDone(std::chrono::milliseconds(0))) return true;
  const auto& recursive = native_launch->bootstrap().recursive_enabled;
  return recursive.has_value() && !*recursive;
}

void Record::ApplyNativeGovernance() {
  std::uint64_t gen = 0;
  {
    const std::lock_guard lock(mu);
    if (native_restart_pending || !NativeGovernanceRestartDueLocked()) return;
    native_restart_pending = true;
    RecordEventLocked(kJournalKind, "restart required; governance not applied");
    gen = supervisor_gen;
  }
  safego::Go("sidecar-native-governance-restart", [self = shared_from_this(), gen] {
    bool restarted = false;
    Result<void> result = self->Restart(
        [self, gen] { return self->supervisor_gen == gen && self->NativeGovernanceRestartDueLocked(); }, &restarted);
    if (!result && errors::Is(result.error(), ErrSupervisorClosed)) result = Ok();
    if (result && !restarted) {
      Log().Info("native governance: the restart lapsed before it began (stopped, gave up, restarted, or a "
                 "governed launch is under way)");
    }
    const std::lock_guard lock(self->mu);
    self->native_restart_pending = false;
    if (!result) self->RecordEventLocked(kJournalKind, "not applied: controlled restart attempt failed");
  });
}

Result<void> Record::StopVerified() {
  Stop();
  int port = 0;
  std::uint64_t gen = 0, epoch = 0;
  bool pending = false;
  std::optional<ctx::Cancelable> done;
  {
    const std::lock_guard lock(mu);
    if (const auto where = ParseGatewayEndpoint(endpoint_url)) port = where->port;
    gen = supervisor_gen;
    epoch = stop_epoch;
    pending = stop_in_progress || supervisor_active || child != nullptr || gateway_teardown_pending ||
              apple_calendar_restart_recovery_pending;
    done = supervise_done;
  }
  const bool loop_exited = !done || done->context.Done();
  if (pending || !loop_exited ||
      !PreviousGatewayProvablyGone(agent_home, 0, std::nullopt, port, tunables.port_proof_budget)) {
    return Fail("gateway_teardown_unverified");
  }
  const std::lock_guard lock(mu);
  if (supervisor_gen != gen || stop_epoch != epoch || !stop_requested) return Fail("gateway_teardown_superseded");
  return Ok();
}

void Supervisor::SetNativeHostAuthority(std::shared_ptr<nativehost::Authority> authority) {
  const std::lock_guard lock(record_->mu);
  record_->native_host = std::move(authority);
}

void Supervisor::ApplyNativeGovernance() { record_->ApplyNativeGovernance(); }

Result<void> Supervisor::StopVerified() { return record_->StopVerified(); }

}  // namespace zolt::sidecar
