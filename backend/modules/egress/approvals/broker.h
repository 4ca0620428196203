#pragma once
// The approval broker: the egress proxy asks it about a host outside the
// allow-list and its connection waits here until the user answers, the
// question times out, or the proxy listener that asked ends.
//
//   ApprovalBroker broker({.persist_always = append_to_settings});
//   broker.SetPresenter(prompt, resolved);
//   const std::uint64_t generation = broker.BeginListener();
//   AskOutcome outcome = broker.Ask({"kernel_sidecar", 4242, "node"}, "api.example.com", generation);
//
// Questions are keyed by requester (lane, pid, process) and host: a second
// ask under an open key joins it; a key refused (deny or timeout) in the last
// cooldown is refused at once; at most `max_open` questions of live listeners
// are open. Callbacks run outside the broker's lock.
// Thread-safety: any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/contract/clock/clock.h"
#include "backend/contract/errors/result.h"
#include "backend/modules/egress/allowlist/ruleset.h"

namespace zolt::egress {

struct Requester {
  std::string lane;
  std::int64_t pid = 0;
  std::string process;
  bool operator==(const Requester&) const = default;
};

struct EgressApprovalRequest {
  std::string id;
  std::string domain;
  std::string lane;
  Requester requester;
  std::int64_t expires_at_ms = 0;
  bool operator==(const EgressApprovalRequest&) const = default;
};

struct EgressApprovalResolution {
  std::string id;
  std::string domain;
  std::string action;  // allow_once, allow_always, deny, timeout or withdrawn.
  bool operator==(const EgressApprovalResolution&) const = default;
};

void to_json(nlohmann::json& out, const EgressApprovalRequest& request);
void to_json(nlohmann::json& out, const EgressApprovalResolution& resolution);

using PromptFunc = std::function<void(const EgressApprovalRequest&)>;
// Arms a one-shot timer that runs `action` on a task of its own after
// `delay`; the returned function cancels it (true when it had not fired).
using AfterFunc = std::function<std::function<bool()>(std::chrono::nanoseconds delay, std::function<void()> action)>;
// The real one-shot timer.
std::function<bool()> AfterFuncTimer(std::chrono::nanoseconds delay, std::function<void()> action);
using ResolvedFunc = std::function<void(const EgressApprovalResolution&)>;

// What the page's answers reach: the broker's three operations for the page.
class Host {
 public:
  virtual ~Host() = default;
  virtual std::vector<EgressApprovalRequest> PendingEgressApprovals() = 0;
  // Errors: "unknown egress approval action %q", "egress approval %s is not
  // pending (already resolved or timed out)", and the host's own.
  virtual Result<void> ResolveEgressApproval(std::string_view id, std::string_view action) = 0;
  virtual void SetEgressApprovalPresenter(PromptFunc prompt, ResolvedFunc settled) = 0;
};

struct AskOutcome {
  bool allowed = false;
  // allow_once, allow_always, deny, timeout, withdrawn, or a refusal without
  // asking: cooldown, queue_full, unavailable.
  std::string reason;
};

class ApprovalBroker final : public Host {
 public:
  struct Options {
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    std::chrono::milliseconds cooldown = std::chrono::seconds(60);
    std::size_t max_open = 8;
    // Appends an always-allowed host to the user's list (and drops the
    // allow-list cache). A failure is logged; the grant then holds only for
    // the listener generation.
    std::function<Result<void>(const std::string& host)> persist_always = {};
    // The clock of expiry times and cooldowns; null: the system's.
    const clock::Clock* clock = nullptr;
    // The expiry timer; empty: AfterFuncTimer.
    AfterFunc after_func = {};
  };

  explicit ApprovalBroker(Options options);

  // A new proxy listener generation with an empty allow-once set; every
  // earlier generation is over from now on.
  std::uint64_t BeginListener();
  // Marks `generation` over and withdraws the open questions of every
  // generation that is over.
  void EndListener(std::uint64_t generation);
  // Follows the listener generations of a proxy instead: `current` gives the
  // generation serving now, `over` whether a generation has ended. Set before
  // the first question.
  void BindGenerations(std::function<std::uint64_t()> current, std::function<bool(std::uint64_t)> over);
  // The allow-once set of the current generation (a new generation starts
  // with an empty one).
  std::shared_ptr<AllowOnceSet> CurrentAllowOnce() const;

  // Whether a presenter is installed (without one, nothing is asked).
  bool available() const;

  // Blocks the asking connection until the question is settled. `host` must
  // be canonical.
  AskOutcome Ask(const Requester& requester, const std::string& host, std::uint64_t generation);

  std::vector<EgressApprovalRequest> PendingEgressApprovals() override;
  Result<void> ResolveEgressApproval(std::string_view id, std::string_view action) override;
  void SetEgressApprovalPresenter(PromptFunc prompt, ResolvedFunc settled) override;

 private:
  struct Question {
    EgressApprovalRequest request;
    std::string key;
    std::uint64_t generation = 0;
    std::function<bool()> stop_timer;
    bool done = false;
    bool granted = false;  // The allow reached the current listener's allow-once set.
    std::string outcome;
  };
  // Settles `q` under mu_; returns the resolution to report after unlocking.
  EgressApprovalResolution FinishLocked(std::shared_ptr<Question> q, std::string action);
  // `granted`: an allow reached the allow-once set of the current listener.
  void Report(const EgressApprovalResolution& resolution, bool granted = false);
  bool ListenerLive(std::uint64_t generation) const;
  std::uint64_t CurrentGenerationLocked() const;
  const std::shared_ptr<AllowOnceSet>& AllowOnceLocked() const;
  // Settles the question `id` with "timeout" when it is still open.
  void Expire(const std::string& id);
  const clock::Clock& Clock() const { return options_.clock ? *options_.clock : clock::System(); }

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable settled_cv_;
  PromptFunc prompt_;                                             // Guarded by mu_.
  ResolvedFunc resolved_;                                         // Guarded by mu_.
  std::uint64_t next_id_ = 1;                                     // Guarded by mu_.
  std::uint64_t generation_ = 0;                                  // Guarded by mu_.
  std::map<std::uint64_t, bool> ended_;                           // Guarded by mu_.
  std::function<std::uint64_t()> gen_source_;                     // Guarded by mu_.
  std::function<bool(std::uint64_t)> gen_over_;                   // Guarded by mu_.
  mutable std::shared_ptr<AllowOnceSet> allow_once_;              // Guarded by mu_.
  mutable std::uint64_t allow_once_gen_ = 0;                      // Guarded by mu_.
  std::map<std::string, std::shared_ptr<Question>> open_;         // By id. Guarded by mu_.
  std::map<std::string, clock::SteadyTime> cooldown_;            // Key -> until. Guarded by mu_.
};

}  // namespace zolt::egress
