#include "backend/adapters/sidecar/lockfiles/imgate.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/lockfiles/imgate_log.h"
#include "backend/adapters/sidecar/lockfiles/replace.h"
#include "backend/adapters/sidecar/spawnenv/authkeys.h"
#include "backend/adapters/sidecar/spawnenv/logger.h"
#include "backend/adapters/sidecar/spawnenv/policy.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/sys/env.h"

namespace zolt::sidecar::lockfiles {
namespace {

constexpr std::int64_t kGateHashLimit = 4096;
constexpr int kHealAttempts = 3;
constexpr int kConfirmMisses = 4;
constexpr int kAwaitServingPasses = 4;
constexpr int kAwaitPasses = 120;
constexpr auto kDefaultPoll = std::chrono::seconds(5);

const applog::Logger& Log() { return spawnenv::Log(); }

// The last assignment of `name` (names compared without case), as the
// engine's environment reader takes it.
std::optional<std::string> EffectiveValue(const spawnenv::EnvList& env, std::string_view name) {
  std::optional<std::string> value;
  for (const auto& entry : env) {
    const auto eq = entry.find('=', 1);
    if (eq == std::string::npos) continue;
    if (ascii::EqualFold(std::string_view(entry).substr(0, eq), name)) value = entry.substr(eq + 1);
  }
  return value;
}

}  // namespace

std::filesystem::path IMGatePath(const std::filesystem::path& agent_home) {
  return agent_home / "desktop" / "managed_im_gate.json";
}

std::string EncodeIMGateProjection(bool enabled, std::uint64_t generation) {
  return fmt::format(R"({{"schema":1,"module":"im","enabled":{},"generation":{}}})", enabled, generation);
}

std::optional<std::uint64_t> ReadIMGateProjectionGeneration(const std::filesystem::path& path) {
  auto file = datafile::Open(path);
  if (!file) return std::nullopt;
  std::string text(kGateHashLimit, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    auto n = file->Read(std::span<char>(text.data() + got, text.size() - got));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  text.resize(got);
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto schema = doc.find("schema");
  const auto module = doc.find("module");
  if (schema == doc.end() || !schema->is_number_integer() || *schema != 1) return std::nullopt;
  if (module == doc.end() || !module->is_string() || *module != "im") return std::nullopt;
  const auto generation = doc.find("generation");
  if (generation == doc.end() || !generation->is_number_unsigned()) return std::uint64_t{0};
  return generation->get<std::uint64_t>();
}

std::shared_ptr<IMModuleGate> IMModuleGate::Create(std::filesystem::path agent_home) {
  return std::shared_ptr<IMModuleGate>(new IMModuleGate(std::move(agent_home)));
}

IMModuleGate::IMModuleGate(std::filesystem::path agent_home)
    : agent_home_(std::move(agent_home)), path_(IMGatePath(agent_home_)) {}

IMModuleGate::~IMModuleGate() = default;

void IMModuleGate::SetHost(std::shared_ptr<SupervisorView> host) {
  const std::lock_guard lock(mu_);
  host_ = std::move(host);
}

void IMModuleGate::SetGovernanceReader(std::function<bool()> reader) {
  const std::lock_guard lock(mu_);
  governed_ = std::move(reader);
}

void IMModuleGate::SetRefusedReporter(std::function<void(std::string_view)> reporter) {
  const std::lock_guard lock(mu_);
  refused_ = std::move(reporter);
}

void IMModuleGate::SetPollEvery(std::chrono::nanoseconds every) {
  const std::lock_guard lock(mu_);
  poll_every_ = every;
}

void IMModuleGate::Close() { tasks_.Close(); }

bool IMModuleGate::WaitTick() {
  std::chrono::nanoseconds every;
  {
    const std::lock_guard lock(mu_);
    every = poll_every_ > std::chrono::nanoseconds::zero() ? poll_every_ : std::chrono::nanoseconds(kDefaultPoll);
  }
  return tasks_.Sleep(every);
}

bool IMModuleGate::ShouldStop() const { return tasks_.closed() || (host_ && host_->ShouldStop()); }

void IMModuleGate::StartGenerationLocked() {
  const std::uint64_t gen = st_.gen + 1;
  st_ = State{};
  st_.gen = gen;
}

IMModuleGate::Face IMModuleGate::FaceLocked() const {
  if (!spawnenv::ModuleEnabled("im")) return {.governed = true, .enabled = false};
  if (!governed_) return {.governed = false, .enabled = true};
  return {.governed = governed_(), .enabled = true};
}

void IMModuleGate::ReportLocked(std::string_view cause) {
  if (refused_) refused_(cause);
}

std::uint64_t IMModuleGate::NextFileGenLocked() const {
  const std::uint64_t on_disk = ReadIMGateProjectionGeneration(path_).value_or(0);
  return std::max(file_gen_, on_disk) + 1;
}

bool IMModuleGate::WriteGateLocked(bool enabled) {
  const std::uint64_t g = NextFileGenLocked();
  const std::string bytes = EncodeIMGateProjection(enabled, g);
  auto written = ReplaceProjectionFile(path_, bytes);
  if (!written) {
    Log().Warn("im module gate file not written; the kernel keeps what it last read, or builds its channels unarmed",
               {{"err", written.error().Text()}});
    ReportLocked("lock_file_unwritten");
    return false;
  }
  const bool first = !st_.written;
  file_gen_ = g;
  st_.written = true;
  st_.enabled = enabled;
  st_.written_gen = g;
  st_.stamp = *written;
  st_.foreign = {};
  st_.foreign_seen = false;
  st_.heal_attempts = 0;
  st_.heal_queued = false;
  if (first) tasks_.Start("im-module-gate-watch", [self = shared_from_this(), gen = st_.gen] { self->Watch(gen); });
  return true;
}

bool IMModuleGate::NamesGate(std::string_view value) const {
  if (value.empty()) return false;
  std::filesystem::path candidate(value);
  if (candidate.is_relative()) {
    std::string home(sys::EnvOr("HOME", ""));
    candidate = (home.empty() ? agent_home_ : std::filesystem::path(home)) / candidate;
  }
  // Paths are case-sensitive here: equal only when equal exactly.
  return candidate.lexically_normal() == path_.lexically_normal();
}

spawnenv::EnvList IMModuleGate::DaemonEnvWithIMModuleGateIf(const std::function<bool()>& owned,
                                                             spawnenv::EnvList env) {
  const std::lock_guard lock(mu_);
  if (host_ && !host_->StillOwned(owned)) return env;
  StartGenerationLocked();
  if (auto value = EffectiveValue(env, kIMGateFileVar); value && NamesGate(*value)) {
    env = spawnenv::RemoveEnvAssignment(std::move(env), kIMGateFileVar);
  }
  const Face face = FaceLocked();
  if (face.governed) {
    env = spawnenv::RemoveEnvAssignment(std::move(env), kIMGateFileVar);
    if (WriteGateLocked(face.enabled)) {
      st_.injected = true;
      st_.confirming = !face.enabled;
      if (!face.enabled) spawnenv::AuditDaemonEnvInjected("imModuleGate");
      env = spawnenv::SetEnv(std::move(env), kIMGateFileVar, path_.string());
    }
    return env;
  }
  st_.unarmed_at_spawn = true;
  const auto left = EffectiveValue(env, kIMGateFileVar);
  st_.foreign_gate = left && !left->empty();
  return env;
}

void IMModuleGate::PolicyChanged() {
  reconciles_.Request(tasks_, "im-module-gate-reconcile", [self = shared_from_this()] { self->Reconcile(); });
}

void IMModuleGate::Reconcile() {
  const std::lock_guard lock(mu_);
  const bool heal = st_.heal_queued;
  st_.heal_queued = false;
  if (st_.gen == 0 || ShouldStop()) return;
  const Face face = FaceLocked();
  if (st_.injected || st_.adopted) {
    if (st_.adopted && !st_.written && !face.governed) {
      auto info = sys::Lstat(path_);
      if (!info && errors::Is(info.error(), errors::ErrNotExist)) return;  // Nothing to lift.
    }
    if (st_.written && face.enabled == st_.enabled && !heal) return;
    if (!WriteGateLocked(face.enabled)) return;
    if (st_.adopted) {
      if (!face.enabled) {
        Log().Warn("im module gate: the adopted kernel's IM channels are unconfirmed; they stop at the next daemon start");
        ReportLocked("adopted_unenforced");
      }
      return;
    }
    st_.confirming = !face.enabled;
    st_.report_ticks = 0;
    return;
  }
  if (st_.unarmed_at_spawn) {
    if (st_.unarmed_decided || st_.unarmed_awaiting || face.enabled) return;
    if (!tasks_.Start("im-module-gate-await", [self = shared_from_this(), gen = st_.gen] { self->AwaitReceptor(gen); })) {
      return;
    }
    st_.unarmed_awaiting = true;
    st_.report_ticks = 0;
    return;
  }
  if (!st_.unarmed_decided && !face.enabled) {
    st_.unarmed_decided = true;
    ReportLocked("kernel_unarmed");
  }
}

void IMModuleGate::Watch(std::uint64_t gen) {
  while (WaitTick()) {
    const Verdict verdict = TamperVerdict(gen);
    if (verdict == Verdict::kEnd) return;
    if (verdict == Verdict::kRewrite || verdict == Verdict::kRewriteAndConfirm) PolicyChanged();
    if (verdict == Verdict::kConfirm || verdict == Verdict::kRewriteAndConfirm) Confirm(gen);
  }
}

IMModuleGate::Verdict IMModuleGate::TamperVerdict(std::uint64_t gen) {
  const std::lock_guard lock(mu_);
  if (st_.gen != gen || !st_.written || ShouldStop()) return Verdict::kEnd;
  bool rewrite = false;
  const ProjectionFileIdentity now = ReadProjectionFileIdentity(path_, kGateHashLimit);
  if (!ProjectionUnchanged(now, st_.stamp)) {
    if (!(st_.foreign_seen && SameOutsideVersion(now, st_.foreign))) {
      st_.foreign = now;
      st_.foreign_seen = true;
      st_.heal_attempts = 0;
      Log().Warn("the im module gate file was changed outside the desktop; rewriting it");
      ReportLocked("lock_file_tampered");
    }
    if (!st_.heal_queued && st_.heal_attempts < kHealAttempts) {
      st_.heal_attempts++;
      st_.heal_queued = true;
      rewrite = true;
    }
  }
  const bool confirm = st_.confirming && host_ && [&] {
    const ChildFacts facts = host_->CurrentChild();
    return facts.running && facts.child;
  }();
  if (rewrite && confirm) return Verdict::kRewriteAndConfirm;
  if (rewrite) return Verdict::kRewrite;
  if (confirm) return Verdict::kConfirm;
  return Verdict::kNothing;
}

void IMModuleGate::Confirm(std::uint64_t gen) {
  std::filesystem::path log_path;
  {
    const std::lock_guard lock(mu_);
    if (!host_) return;
    log_path = host_->LogPath();
  }
  const IMGateKernelLog reading = ReadIMGateKernelLog(log_path);
  const std::lock_guard lock(mu_);
  if (st_.gen != gen || !st_.confirming) return;
  if (reading.state == "off" && reading.generation >= st_.written_gen) {
    st_.confirming = false;
    return;
  }
  if (++st_.report_ticks < kConfirmMisses) return;
  st_.confirming = false;
  Log().Warn("the kernel has not reported applying the im module gate; its IM channels may still run",
             {{"last", reading.state}, {"lastGen", reading.generation}, {"written", st_.written_gen}});
  ReportLocked("kernel_unconfirmed");
}

void IMModuleGate::AwaitReceptor(std::uint64_t gen) {
  IMGateChildOutput follower;
  for (bool first = true;; first = false) {
    if (!first && !WaitTick()) break;
    ChildFacts facts;
    std::filesystem::path log_path;
    {
      const std::lock_guard lock(mu_);
      if (host_) {
        facts = host_->CurrentChild();
        log_path = host_->LogPath();
      }
    }
    follower.Follow(facts.child, facts.spawn_log_offset, log_path);
    bool done = false;
    auto restart = DecideUnarmed(gen, follower, &done);
    if (restart) {
      std::shared_ptr<SupervisorView> host;
      {
        const std::lock_guard lock(mu_);
        host = host_;
      }
      // No lock of the gate is held: the restart asks under the supervisor's
      // lock whether the followed child is still the current one.
      Result<bool> outcome = false;
      if (*restart && host) outcome = host->RestartIfCurrentChild(*restart);
      SettleRestart(gen, outcome.value_or(false), outcome ? std::nullopt : std::optional<Error>(outcome.error()));
    }
    if (done) break;
  }
}

std::optional<std::shared_ptr<const void>> IMModuleGate::DecideUnarmed(std::uint64_t gen,
                                                                       const IMGateChildOutput& follower, bool* done) {
  const std::lock_guard lock(mu_);
  *done = true;
  if (st_.gen != gen || !st_.unarmed_awaiting || ShouldStop()) return std::nullopt;
  if (FaceLocked().enabled) {
    st_.unarmed_awaiting = false;
    return std::nullopt;
  }
  const ChildFacts facts = host_ ? host_->CurrentChild() : ChildFacts{};
  if ((follower.child() && follower.child() != facts.child) ||
      (!follower.child() && !facts.child && !facts.supervisor_active)) {
    st_.unarmed_awaiting = false;
    return std::nullopt;
  }
  st_.await_readings++;
  const IMGateKernelLog& reading = follower.reading();
  if (!reading.unarmed && reading.state.empty()) {
    if (follower.child() && facts.running) st_.report_ticks++;
    if (st_.report_ticks < kAwaitServingPasses && st_.await_readings < kAwaitPasses) {
      *done = false;
      return std::nullopt;
    }
  }
  const bool receptor = st_.foreign_gate ? !reading.state.empty() : reading.unarmed;
  std::string foreign_file;
  if (receptor && (reading.started || st_.foreign_gate)) {
    const std::uint64_t g = NextFileGenLocked();
    if (auto written = ReplaceProjectionFile(path_, EncodeIMGateProjection(false, g)); !written) {
      Log().Warn("im module gate file not written; the unarmed kernel is not restarted",
                 {{"err", written.error().Text()}});
      st_.unarmed_awaiting = false;
      st_.unarmed_decided = true;
      ReportLocked("lock_file_unwritten");
      return std::nullopt;
    }
    file_gen_ = g;
    Log().Warn("im module gate: the kernel runs unarmed with IM channels started; restarting it once so it starts armed",
               {{"foreignFile", st_.foreign_gate}});
    return follower.child();
  }
  Log().Warn("im module gate: the running kernel is unarmed; it is not restarted, the next daemon start arms it",
             {{"receptor", receptor},
              {"foreignFile", st_.foreign_gate},
              {"channelStarted", reading.started},
              {"childPublished", follower.child() != nullptr},
              {"readings", st_.await_readings}});
  st_.unarmed_awaiting = false;
  st_.unarmed_decided = true;
  ReportLocked("kernel_unarmed");
  return std::nullopt;
}

void IMModuleGate::SettleRestart(std::uint64_t gen, bool restarted, const std::optional<Error>& err) {
  const bool failed = err.has_value();
  const std::lock_guard lock(mu_);
  if (failed) {
    Log().Warn("im module gate: restarting the unarmed kernel failed; the next daemon start arms it",
               {{"err", err->Text()}});
  } else if (!restarted) {
    Log().Info("im module gate: the unarmed kernel was replaced, or the supervisor stopped, before its restart; not "
               "restarting");
  }
  if (st_.gen != gen) return;
  st_.unarmed_awaiting = false;
  st_.unarmed_decided = restarted || failed;
  if (failed) ReportLocked("kernel_unarmed");
}

void IMModuleGate::DaemonAdopted(std::uint64_t supervisor_gen) {
  {
    const std::lock_guard lock(mu_);
    if (tasks_.closed() || (host_ && !host_->AdoptionCurrent(supervisor_gen))) return;
    StartGenerationLocked();
    st_.adopted = true;
  }
  PolicyChanged();
}

}  // namespace zolt::sidecar::lockfiles
