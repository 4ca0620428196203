#include "backend/adapters/launchresolver/launchresolver.h"

#include <optional>
#include <thread>
#include <utility>

#include "backend/platform/singleinstance/singleinstance.h"
#include "backend/primitives/agenthome/agenthome.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/sha256/sha256.h"

namespace zolt::launchresolver {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

Result<fs::path> Canonical(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return Fail(errors::PathErrno("abs", path.string(), ec.value()));
  return filelock::CanonicalDirectory(absolute);
}

std::string WorkingDirectoryOrEmpty() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

Result<AgentDirIdentity> AgentDirLockIdentity(const fs::path& agent_home) {
  AgentDirIdentity identity{.canonical_dir = TRY(Canonical(agent_home))};
  const auto default_dir = Canonical(agenthome::DefaultDir());
  identity.is_default = default_dir && default_dir->native() == identity.canonical_dir.native();
  return identity;
}

std::string AgentRootID(const fs::path& agent_home, const IdentityFunc& identity) {
  const auto resolved = identity(agent_home);
  if (!resolved || resolved->is_default) return std::string(kBaseID);
  const std::string digest = sha256::Sha256Hex(resolved->canonical_dir.native());
  return std::string(kBaseID) + ".agent-" + digest.substr(0, 32);
}

Resolver::Resolver(fs::path directory, std::vector<std::string> args, Timing timing)
    : directory_(std::move(directory)), args_(std::move(args)), timing_(timing) {}

Resolver::~Resolver() = default;

bool Resolver::ClaimLaunch(std::string_view instance_id) {
  const std::lock_guard guard(mu_);
  if (claims_.contains(instance_id)) return true;
  const singleinstance::Channel channel{directory_, std::string(instance_id)};
  auto claim = filelock::TryAcquire(ctx::Context::Background(), channel.LaunchLockPath());
  if (!claim) return false;
  claims_.emplace(std::string(instance_id), std::move(*claim));
  return true;
}

ProbeResult Resolver::Probe(std::string_view instance_id) {
  const singleinstance::Channel channel{directory_, std::string(instance_id)};
  if (singleinstance::LockHeld(channel)) {
    return singleinstance::Answers(channel, timing_.answer_timeout) ? ProbeResult::kAnswering
                                                                     : ProbeResult::kSilent;
  }
  return ClaimLaunch(instance_id) ? ProbeResult::kClaimed : ProbeResult::kBusy;
}

Result<void> Resolver::HandOff(std::string_view instance_id) {
  const singleinstance::Channel channel{directory_, std::string(instance_id)};
  return singleinstance::SendHandOff(channel, {args_, WorkingDirectoryOrEmpty()}, timing_.hand_off_timeout);
}

Outcome Resolver::ResolveLaunch(std::string_view instance_id, bool booted) {
  const applog::Logger log = applog::For("app");
  const auto deadline = Clock::now() + timing_.wait;
  int attempts = 0;
  std::optional<Error> last_error;
  for (bool first = true;; first = false) {
    switch (Probe(instance_id)) {
      case ProbeResult::kClaimed:
        return first ? Outcome::kClaimed : Outcome::kClaimedAfterWaiting;
      case ProbeResult::kAnswering: {
        ++attempts;
        auto handed = HandOff(instance_id);
        const bool unconfirmed = !handed && errors::Is(handed.error(), singleinstance::ErrHandOffTimedOut);
        if (handed || unconfirmed) {
          log.Info("handed this launch to the running Zolt instance; exiting",
                   {{"booted", booted}, {"attempts", attempts}, {"unconfirmed", unconfirmed}});
          return Outcome::kHandedOff;
        }
        last_error = handed.error();
        break;
      }
      case ProbeResult::kSilent:
      case ProbeResult::kBusy:
        break;
    }
    if (Clock::now() >= deadline) {
      log.Warn("another Zolt instance holds the single-instance lock and never took this launch; exiting",
               {{"booted", booted},
                {"handoff_attempts", attempts},
                {"last_handoff_err", last_error ? applog::Value(*last_error) : applog::Value("none")}});
      return Outcome::kGaveUp;
    }
    std::this_thread::sleep_for(timing_.poll);
  }
}

}  // namespace zolt::launchresolver
