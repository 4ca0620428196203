#include "backend/adapters/sidecar/lockfiles/consent.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "backend/adapters/sidecar/spawnenv/authkeys.h"
#include "backend/adapters/sidecar/spawnenv/logger.h"
#include "backend/primitives/sys/env.h"
#include "backend/primitives/sys/file.h"

namespace zolt::sidecar::lockfiles {
namespace {

using namespace std::chrono_literals;

constexpr int kHealAttempts = 3;
constexpr std::int64_t kAdoptedHashLimit = 2097152;

const applog::Logger& Log() { return spawnenv::Log(); }

std::string Joined(const std::vector<std::string>& fields) { return fmt::format("{}", fmt::join(fields, ",")); }

}  // namespace

bool LockedOff(const KernelSwarmConsent& reading, std::string_view field) {
  const auto locked = reading.locked.find(std::string(field));
  const auto value = reading.values.find(std::string(field));
  return locked != reading.locked.end() && locked->second && value != reading.values.end() && !value->second;
}

bool CarriesDesktopLockSource(std::string_view source) {
  return source.find("desktop managed policy") != std::string_view::npos ||
         source.find("desktop organization policy") != std::string_view::npos;
}

AdoptedGaps AdoptedSwarmConsentGaps(const ConsentOff& off, const KernelSwarmConsent& reading) {
  AdoptedGaps gaps;
  for (const auto& [key, origin] : off) {
    if (IsConsentField(key) && !LockedOff(reading, key)) gaps.unenforced.push_back(key);
  }
  if (CarriesDesktopLockSource(reading.source)) {
    for (const auto& [field, locked] : reading.locked) {
      if (IsConsentField(field) && LockedOff(reading, field) && !off.contains(field)) gaps.stale.push_back(field);
    }
  }
  return gaps;
}

Result<void> TouchSwarmConfig(const std::filesystem::path& path) {
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0) return Ok();
  if (errno != ENOENT) return Fail(errors::PathErrno("utimes", path.string(), errno));
  auto created = sys::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (created) return created->Close();
  if (!errors::Is(created.error(), errors::ErrExist)) return Fail(created.error());
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0) return Ok();
  return Fail(errors::PathErrno("utimes", path.string(), errno));
}

std::shared_ptr<SwarmConsentLock> SwarmConsentLock::Create(std::filesystem::path agent_home) {
  return std::shared_ptr<SwarmConsentLock>(new SwarmConsentLock(std::move(agent_home)));
}

SwarmConsentLock::SwarmConsentLock(std::filesystem::path agent_home)
    : agent_home_(std::move(agent_home)), path_(ConsentLockPath(agent_home_)) {}

void SwarmConsentLock::SetHost(std::shared_ptr<SupervisorView> host) {
  const std::lock_guard lock(mu_);
  host_ = std::move(host);
}
void SwarmConsentLock::SetLockReader(SwarmConsentLockReader reader) {
  const std::lock_guard lock(mu_);
  lock_reader_ = std::move(reader);
}
void SwarmConsentLock::SetLockVerifier(SwarmConsentLockVerifier verifier) {
  const std::lock_guard lock(mu_);
  verifier_ = std::move(verifier);
}
void SwarmConsentLock::SetKernelReader(SwarmConsentKernelReader reader) {
  const std::lock_guard lock(mu_);
  kernel_reader_ = std::move(reader);
}
void SwarmConsentLock::SetRefusedReporter(SwarmConsentRefusedReporter reporter) {
  const std::lock_guard lock(mu_);
  refused_ = std::move(reporter);
}
void SwarmConsentLock::SetTimings(std::chrono::nanoseconds poll_every,
                                  std::vector<std::chrono::nanoseconds> reload_delays) {
  const std::lock_guard lock(mu_);
  poll_every_ = poll_every;
  reload_delays_ = std::move(reload_delays);
}

void SwarmConsentLock::Close() { tasks_.Close(); }

std::chrono::nanoseconds SwarmConsentLock::PollEvery() const {
  const std::lock_guard lock(mu_);
  return poll_every_ > std::chrono::nanoseconds::zero() ? poll_every_ : std::chrono::nanoseconds(5s);
}

std::vector<std::chrono::nanoseconds> SwarmConsentLock::ReloadDelays() const {
  const std::lock_guard lock(mu_);
  if (!reload_delays_.empty()) return reload_delays_;
  return {0s, 1s, 3s};
}

bool SwarmConsentLock::StopRequestedLocked() const { return tasks_.closed() || (host_ && host_->ShouldStop()); }

void SwarmConsentLock::StartGenerationLocked() {
  const std::uint64_t gen = st_.gen + 1;
  st_ = State{};
  st_.gen = gen;
}

void SwarmConsentLock::Report(std::string_view cause, const std::vector<std::string>& fields) {
  SwarmConsentRefusedReporter reporter;
  {
    const std::lock_guard lock(mu_);
    reporter = refused_;
  }
  if (reporter) reporter(cause, fields);
}

std::filesystem::path SwarmConsentLock::InheritedPath(const spawnenv::EnvList& env, bool* own) const {
  *own = false;
  auto value = spawnenv::EnvAssignment(env, kConsentFileVar);
  if (!value || value->empty()) return {};
  std::filesystem::path inherited(*value);
  if (inherited.is_relative()) {
    const std::string home(sys::EnvOr("HOME", ""));
    inherited = (home.empty() ? agent_home_ : std::filesystem::path(home)) / inherited;
  }
  // Paths are case-sensitive here: the desktop's own file only when equal.
  if (inherited.lexically_normal() == path_.lexically_normal()) {
    *own = true;
    return {};
  }
  return inherited;
}

spawnenv::EnvList SwarmConsentLock::DaemonEnvWithSwarmConsentLockIf(const std::function<bool()>& owned,
                                                                    spawnenv::EnvList env) {
  const std::lock_guard rewrite(rewrite_mu_);
  SwarmConsentLockReader reader;
  std::uint64_t gen = 0;
  {
    const std::lock_guard lock(mu_);
    if (host_ && !host_->StillOwned(owned)) return env;
    reader = lock_reader_;
    StartGenerationLocked();
    gen = st_.gen;
  }
  bool own = false;
  const std::filesystem::path inherited = InheritedPath(env, &own);
  if (own) env = spawnenv::RemoveEnvAssignment(std::move(env), kConsentFileVar);
  if (!reader) return env;
  const SwarmConsentLocks locks = reader();
  if (!locks.governance_present) return env;
  const StatIdentity inherited_stat = inherited.empty() ? StatIdentity{} : StatPath(inherited);
  const InheritedLocks taken = ReadInheritedConsentLocks(inherited);
  const SwarmConsentLockDoc merged = MergeSwarmConsentLocks(taken.doc, locks.off);
  const std::vector<std::string> fields = LockedConsentFields(merged);
  auto written = WriteSwarmConsentLockFile(path_, merged);
  if (!written) {
    Log().Warn("swarm consent lock file not written; the kernel keeps only what the process environment names",
               {{"err", written.error().Text()}});
    Report("lock_file_unwritten", fields);
    return env;
  }
  {
    const std::lock_guard lock(mu_);
    st_.injected = true;
    st_.inherited = inherited;
    st_.inherited_stamp = taken.authoritative ? inherited_stat : StatIdentity{};
    st_.inherited_locks = taken.doc;
    st_.lock_stamp = *written;
    st_.lock_fields = fields;
    tasks_.Start("swarm-consent-lock-watch", [self = shared_from_this(), gen] { self->Watch(gen); });
  }
  if (!locks.off.empty()) spawnenv::AuditDaemonEnvInjected("swarmConsentLocks");
  return spawnenv::SetEnv(std::move(env), kConsentFileVar, path_.string());
}

void SwarmConsentLock::PolicyChanged() {
  rewrites_.Request(tasks_, "swarm-consent-rewrite", [self = shared_from_this()] { self->Rewrite(); });
}

void SwarmConsentLock::Rewrite() {
  if (ReadBack()) return;
  const Rewritten rewritten = RewriteFile();
  if (!rewritten.written) return;
  SwarmConsentLockVerifier verifier;
  {
    const std::lock_guard lock(mu_);
    verifier = verifier_;
  }
  Reload(rewritten.gen, rewritten.fields, verifier);
}

SwarmConsentLock::Rewritten SwarmConsentLock::RewriteFile() {
  const std::lock_guard rewrite(rewrite_mu_);
  State copy;
  SwarmConsentLockReader reader;
  {
    const std::lock_guard lock(mu_);
    copy = st_;
    reader = lock_reader_;
    st_.heal_queued = false;
  }
  if (!copy.injected) return {};
  const ConsentOff off = reader ? reader().off : ConsentOff{};
  SwarmConsentLockDoc inherited_locks = copy.inherited_locks;
  StatIdentity inherited_stamp = copy.inherited_stamp;
  if (!copy.inherited.empty()) {
    const StatIdentity stat = StatPath(copy.inherited);
    InheritedLocks taken = ReadInheritedConsentLocks(copy.inherited);
    if (taken.authoritative) {
      inherited_locks = std::move(taken.doc);
      inherited_stamp = stat;
    }
  }
  const SwarmConsentLockDoc merged = MergeSwarmConsentLocks(inherited_locks, off);
  const std::vector<std::string> fields = LockedConsentFields(merged);
  auto written = WriteSwarmConsentLockFile(path_, merged);
  if (!written) {
    Log().Warn("swarm consent lock file not rewritten; the kernel keeps the previous locks",
               {{"err", written.error().Text()}});
    Report("lock_file_unwritten", fields);
    return {};
  }
  const std::lock_guard lock(mu_);
  st_.inherited_stamp = inherited_stamp;
  st_.inherited_locks = inherited_locks;
  st_.lock_stamp = *written;
  st_.lock_fields = fields;
  st_.foreign_stamp = {};
  st_.foreign_seen = false;
  st_.heal_attempts = 0;
  st_.heal_queued = false;
  return {.gen = copy.gen, .fields = fields, .written = true};
}

bool SwarmConsentLock::WhileGenCurrent(std::uint64_t gen, const std::function<void()>& action) {
  const std::lock_guard rewrite(rewrite_mu_);
  {
    const std::lock_guard lock(mu_);
    if (st_.gen != gen || !st_.injected) return false;
  }
  action();
  return true;
}

void SwarmConsentLock::Reload(std::uint64_t gen, const std::vector<std::string>& fields,
                              const SwarmConsentLockVerifier& verifier) {
  const std::filesystem::path config = SwarmConfigPath(agent_home_);
  std::optional<Error> last;
  for (const auto delay : ReloadDelays()) {
    if (!tasks_.Sleep(delay)) return;
    Result<void> touched = Ok();
    if (!WhileGenCurrent(gen, [&] { touched = TouchSwarmConfig(config); })) return;
    if (!touched) {
      last = touched.error();
      continue;
    }
    if (!verifier) return;
    auto verified = verifier(fields);
    if (verified) return;
    last = verified.error();
  }
  WhileGenCurrent(gen, [&] {
    Log().Warn("the kernel has not confirmed the swarm consent locks; the switches keep showing the kernel's own reading",
               {{"err", last ? last->Text() : std::string()}});
    Report("kernel_unconfirmed", fields);
  });
}

void SwarmConsentLock::Watch(std::uint64_t gen) {
  StatIdentity pending{};
  bool pending_set = false;
  for (;;) {
    if (!tasks_.Sleep(PollEvery())) return;
    State copy;
    {
      const std::lock_guard lock(mu_);
      if (StopRequestedLocked() || st_.gen != gen || !st_.injected) return;
      copy = st_;
    }
    const bool heal = NeedsHeal(gen);
    bool inherited_changed = false;
    if (!copy.inherited.empty()) {
      const StatIdentity now = StatPath(copy.inherited);
      if (now == copy.inherited_stamp) {
        pending_set = false;
      } else if (pending_set && pending == now) {
        inherited_changed = InheritedConsentReadable(copy.inherited);
      } else {
        pending = now;
        pending_set = true;
      }
    }
    if (heal || inherited_changed) PolicyChanged();
  }
}

bool SwarmConsentLock::NeedsHeal(std::uint64_t gen) {
  bool heal = false;
  WhileGenCurrent(gen, [&] {
    std::int64_t size = 0;
    {
      const std::lock_guard lock(mu_);
      size = st_.lock_stamp.stat.size;
    }
    const ProjectionFileIdentity now = ReadProjectionFileIdentity(path_, size + 1);
    bool new_version = false;
    std::vector<std::string> fields;
    {
      const std::lock_guard lock(mu_);
      if (ProjectionUnchanged(now, st_.lock_stamp)) return;
      if (!(st_.foreign_seen && SameOutsideVersion(now, st_.foreign_stamp))) {
        st_.foreign_stamp = now;
        st_.foreign_seen = true;
        st_.heal_attempts = 0;
        new_version = true;
      }
      if (!st_.heal_queued && st_.heal_attempts < kHealAttempts) {
        st_.heal_attempts++;
        st_.heal_queued = true;
        heal = true;
      }
      fields = st_.lock_fields;
    }
    if (new_version) {
      Log().Warn("the swarm consent lock file was changed outside the desktop; rewriting it");
      Report("lock_file_tampered", fields);
    }
  });
  return heal;
}

// --- Adopted engines ---

void SwarmConsentLock::DaemonAdopted(std::uint64_t supervisor_gen) {
  {
    const std::lock_guard rewrite(rewrite_mu_);
    const std::lock_guard lock(mu_);
    if (tasks_.closed() || (host_ && !host_->AdoptionCurrent(supervisor_gen))) return;
    StartGenerationLocked();
    st_.adopted = true;
  }
  PolicyChanged();
}

bool SwarmConsentLock::WhileAdopted(std::uint64_t gen, const std::function<void()>& action) {
  const std::lock_guard rewrite(rewrite_mu_);
  {
    const std::lock_guard lock(mu_);
    if (st_.gen != gen || !st_.adopted || StopRequestedLocked()) return false;
  }
  action();
  return true;
}

bool SwarmConsentLock::ReadBack() {
  State copy;
  SwarmConsentLockReader lock_reader;
  SwarmConsentKernelReader kernel_reader;
  {
    const std::lock_guard lock(mu_);
    copy = st_;
    lock_reader = lock_reader_;
    kernel_reader = kernel_reader_;
  }
  if (!copy.adopted) return false;
  const SwarmConsentLocks policy = lock_reader ? lock_reader() : SwarmConsentLocks{};
  if (!kernel_reader) return true;
  if (!policy.governance_present) {
    auto info = sys::Lstat(path_);
    if (!info && errors::Is(info.error(), errors::ErrNotExist)) return true;
  }
  EnsureAdoptedWatch(copy.gen);

  std::optional<KernelSwarmConsent> reading;
  std::optional<Error> last;
  for (const auto delay : ReloadDelays()) {
    if (!tasks_.Sleep(delay)) return true;
    if (!WhileAdopted(copy.gen, [] {})) return true;
    auto read = kernel_reader();
    if (read) {
      reading = std::move(*read);
      break;
    }
    last = read.error();
  }

  WhileAdopted(copy.gen, [&] {
    const SwarmConsentLocks now = lock_reader ? lock_reader() : SwarmConsentLocks{};
    if (now != policy) {
      PolicyChanged();
      return;
    }
    if (!reading) {
      const auto fields = LockedConsentFields(policy.off);
      if (fields.empty()) return;
      Log().Warn("the adopted kernel's swarm consent could not be read; governed denials are unconfirmed",
                 {{"err", last ? last->Text() : std::string()}});
      Report("kernel_unconfirmed", fields);
      return;
    }
    {
      const std::lock_guard lock(mu_);
      st_.adopted_reading = *reading;
      st_.adopted_reading_set = true;
    }
    const AdoptedGaps gaps = AdoptedSwarmConsentGaps(policy.off, *reading);
    if (!gaps.unenforced.empty()) {
      Log().Warn("the adopted kernel does not enforce governed swarm consent denials; they apply from the next daemon "
                 "start",
                 {{"fields", Joined(gaps.unenforced)}});
      Report("adopted_unenforced", gaps.unenforced);
    }
    if (!gaps.stale.empty()) {
      Log().Warn("the adopted kernel still enforces an earlier desktop projection; it lifts at the next daemon start",
                 {{"fields", Joined(gaps.stale)}});
      Report("adopted_stale_lock", gaps.stale);
    }
  });
  return true;
}

void SwarmConsentLock::EnsureAdoptedWatch(std::uint64_t gen) {
  const std::lock_guard rewrite(rewrite_mu_);
  {
    const std::lock_guard lock(mu_);
    if (st_.gen != gen || !st_.adopted || st_.adopted_watch || tasks_.closed()) return;
    st_.adopted_watch = true;
  }
  ProjectionFileIdentity baseline = ReadProjectionFileIdentity(path_, kAdoptedHashLimit);
  tasks_.Start("swarm-consent-adopted-watch",
               [self = shared_from_this(), gen, baseline] { self->WatchAdopted(gen, baseline); });
}

void SwarmConsentLock::WatchAdopted(std::uint64_t gen, ProjectionFileIdentity baseline) {
  for (;;) {
    if (!tasks_.Sleep(PollEvery())) return;
    ProjectionFileIdentity now;
    if (!WhileAdopted(gen, [&] { now = ReadProjectionFileIdentity(path_, kAdoptedHashLimit); })) return;
    const bool all_zero = now.sum == std::array<unsigned char, 32>{};
    const bool unchanged = now.stat == baseline.stat && (all_zero || now.sum == baseline.sum);
    if (!unchanged) {
      baseline = now;
      PolicyChanged();
    } else if (now.stat.size > kAdoptedHashLimit) {
      RecheckOversized(gen);
    }
  }
}

void SwarmConsentLock::RecheckOversized(std::uint64_t gen) {
  if (rewrites_.Busy()) return;
  SwarmConsentKernelReader reader;
  {
    const std::lock_guard lock(mu_);
    reader = kernel_reader_;
  }
  if (!reader) return;
  auto reading = reader();
  if (!reading) return;
  bool moved = false;
  WhileAdopted(gen, [&] {
    if (rewrites_.Busy()) return;
    const std::lock_guard lock(mu_);
    if (!st_.adopted_reading_set) {
      moved = true;
      return;
    }
    const KernelSwarmConsent& stored = st_.adopted_reading;
    bool same = CarriesDesktopLockSource(stored.source) == CarriesDesktopLockSource(reading->source);
    for (const auto& field : {"share_outflow", "accept_inflow", "accept_tasks", "accept_hub_tasks", "dispatch_tasks"}) {
      same = same && LockedOff(stored, field) == LockedOff(*reading, field);
    }
    moved = !same;
  });
  if (moved) PolicyChanged();
}

}  // namespace zolt::sidecar::lockfiles
