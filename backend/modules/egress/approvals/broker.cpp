#include "backend/modules/egress/approvals/broker.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/applog/logger.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::egress {
namespace {

constexpr std::size_t kMaxCooldowns = 4095;

std::string KeyOf(const Requester& r, std::string_view host) {
  return fmt::format("{}\x1f{}\x1f{}\x1f{}", r.lane, r.pid, r.process, host);
}

// The state shared by a real timer's task and its stop function.
struct TimerState {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;  // Guarded by mu.
  bool fired = false;    // Guarded by mu.
};

}  // namespace

std::function<bool()> AfterFuncTimer(std::chrono::nanoseconds delay, std::function<void()> action) {
  auto state = std::make_shared<TimerState>();
  safego::Go("egress-approval-expiry", [state, delay, action = std::move(action)] {
    {
      std::unique_lock lock(state->mu);
      if (state->cv.wait_for(lock, delay, [&] { return state->stopped; })) return;
      state->fired = true;
    }
    action();
  });
  return [state] {
    const std::lock_guard lock(state->mu);
    const bool stopped_first = !state->fired && !state->stopped;
    state->stopped = true;
    state->cv.notify_all();
    return stopped_first;
  };
}

void to_json(nlohmann::json& out, const EgressApprovalRequest& r) {
  out = nlohmann::json{{"id", r.id},
                       {"domain", r.domain},
                       {"lane", r.lane},
                       {"requester", {{"lane", r.requester.lane}, {"pid", r.requester.pid}, {"process", r.requester.process}}},
                       {"expires_at_ms", r.expires_at_ms}};
}

void to_json(nlohmann::json& out, const EgressApprovalResolution& r) {
  out = nlohmann::json{{"id", r.id}, {"domain", r.domain}, {"action", r.action}};
}

ApprovalBroker::ApprovalBroker(Options options)
    : options_(std::move(options)), allow_once_(std::make_shared<AllowOnceSet>()) {}

void ApprovalBroker::BindGenerations(std::function<std::uint64_t()> current,
                                     std::function<bool(std::uint64_t)> over) {
  std::lock_guard lock(mu_);
  gen_source_ = std::move(current);
  gen_over_ = std::move(over);
}

std::uint64_t ApprovalBroker::CurrentGenerationLocked() const { return gen_source_ ? gen_source_() : generation_; }

const std::shared_ptr<AllowOnceSet>& ApprovalBroker::AllowOnceLocked() const {
  const std::uint64_t current = CurrentGenerationLocked();
  if (!allow_once_ || allow_once_gen_ != current) {
    allow_once_ = std::make_shared<AllowOnceSet>();
    allow_once_gen_ = current;
  }
  return allow_once_;
}

std::uint64_t ApprovalBroker::BeginListener() {
  std::lock_guard lock(mu_);
  // Generations below the new one are over whatever their ends say.
  std::erase_if(ended_, [&](const auto& entry) { return entry.first <= generation_; });
  return ++generation_;
}

void ApprovalBroker::EndListener(std::uint64_t generation) {
  if (generation == 0) return;
  std::vector<EgressApprovalResolution> withdrawn;
  {
    std::lock_guard lock(mu_);
    if (generation == generation_) ended_[generation] = true;
    std::vector<std::shared_ptr<Question>> over;
    for (const auto& [id, q] : open_)
      if (!ListenerLive(q->generation)) over.push_back(q);
    for (const auto& q : over) withdrawn.push_back(FinishLocked(q, "withdrawn"));
  }
  settled_cv_.notify_all();
  for (const auto& r : withdrawn) Report(r);
}

std::shared_ptr<AllowOnceSet> ApprovalBroker::CurrentAllowOnce() const {
  std::lock_guard lock(mu_);
  return AllowOnceLocked();
}

bool ApprovalBroker::available() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(prompt_);
}

bool ApprovalBroker::ListenerLive(std::uint64_t generation) const {
  if (generation == 0) return true;  // A question of no known listener never ends with one.
  if (generation < CurrentGenerationLocked()) return false;
  if (gen_over_) return !gen_over_(generation);
  const auto it = ended_.find(generation);
  return it == ended_.end() || !it->second;
}

AskOutcome ApprovalBroker::Ask(const Requester& requester, const std::string& host, std::uint64_t generation) {
  const std::string key = KeyOf(requester, host);
  std::shared_ptr<Question> question;
  PromptFunc prompt;
  {
    std::unique_lock lock(mu_);
    if (!prompt_) return {false, "unavailable"};
    if (generation == 0) generation = CurrentGenerationLocked();
    if (!ListenerLive(generation)) return {false, "withdrawn"};
    const auto now = Clock().Steady();
    if (auto it = cooldown_.find(key); it != cooldown_.end()) {
      if (now < it->second) return {false, "cooldown"};
      cooldown_.erase(it);
    }
    for (const auto& [id, q] : open_) {
      if (q->key == key && ListenerLive(q->generation)) question = q;
    }
    if (!question) {
      const auto live = std::count_if(open_.begin(), open_.end(),
                                      [&](const auto& entry) { return ListenerLive(entry.second->generation); });
      if (static_cast<std::size_t>(live) >= options_.max_open) return {false, "queue_full"};
      question = std::make_shared<Question>();
      question->request.id = fmt::format("egress-approval-{}", next_id_++);
      question->request.domain = host;
      question->request.lane = requester.lane;
      question->request.requester = requester;
      question->key = key;
      question->generation = generation;
      question->request.expires_at_ms = clock::UnixMillis(Clock().Now() + options_.timeout);
      const AfterFunc& after = options_.after_func ? options_.after_func : AfterFunc(AfterFuncTimer);
      question->stop_timer = after(options_.timeout, [this, id = question->request.id] { Expire(id); });
      open_[question->request.id] = question;
      prompt = prompt_;
    }
  }
  if (prompt) prompt(question->request);

  std::string outcome;
  {
    std::unique_lock lock(mu_);
    settled_cv_.wait(lock, [&] { return question->done; });
    outcome = question->outcome;
  }
  return {outcome == "allow_once" || outcome == "allow_always", outcome};
}

void ApprovalBroker::Expire(const std::string& id) {
  EgressApprovalResolution resolution;
  {
    std::lock_guard lock(mu_);
    const auto it = open_.find(id);
    if (it == open_.end()) return;
    resolution = FinishLocked(it->second, "timeout");
  }
  settled_cv_.notify_all();
  Report(resolution);
}

// Takes `q` by value: the map entry it may come from is erased here.
EgressApprovalResolution ApprovalBroker::FinishLocked(std::shared_ptr<Question> q, std::string action) {
  open_.erase(q->request.id);
  if (q->stop_timer) q->stop_timer();
  const auto now = Clock().Steady();
  if (!ListenerLive(q->generation)) action = "withdrawn";
  if (action == "deny" || action == "timeout") {
    std::erase_if(cooldown_, [&](const auto& entry) { return entry.second <= now; });
    if (cooldown_.size() > kMaxCooldowns) cooldown_.clear();
    cooldown_[q->key] = now + options_.cooldown;
  } else if (action == "allow_once" || action == "allow_always") {
    if (q->generation == CurrentGenerationLocked()) q->granted = AllowOnceLocked()->Add(q->request.domain);
  }
  q->done = true;
  q->outcome = action;
  return {q->request.id, q->request.domain, std::move(action)};
}

void ApprovalBroker::Report(const EgressApprovalResolution& resolution, bool granted) {
  if (resolution.action == "allow_always" && options_.persist_always) {
    if (auto persisted = options_.persist_always(resolution.domain); !persisted) {
      applog::For("sidecar").Warn(
          granted ? "egress approval: persisting always-allow failed; grant holds for this listener generation only"
                  : "egress approval: persisting always-allow failed; the asking listener is gone, so the grant "
                    "covered only the parked request",
          {{"domain", resolution.domain}, {"err", persisted.error()}});
    }
  }
  ResolvedFunc resolved;
  {
    std::lock_guard lock(mu_);
    resolved = resolved_;
  }
  if (resolved) resolved(resolution);
}

std::vector<EgressApprovalRequest> ApprovalBroker::PendingEgressApprovals() {
  std::vector<EgressApprovalRequest> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, q] : open_) out.push_back(q->request);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.expires_at_ms, a.id) < std::tie(b.expires_at_ms, b.id);
  });
  return out;
}

Result<void> ApprovalBroker::ResolveEgressApproval(std::string_view id, std::string_view action) {
  if (action != "allow_once" && action != "allow_always" && action != "deny") {
    return Fail(fmt::format("unknown egress approval action {}", quote::Quote(action)));
  }
  EgressApprovalResolution resolution;
  bool granted = false;
  {
    std::lock_guard lock(mu_);
    const auto it = open_.find(std::string(id));
    if (it == open_.end()) {
      return Fail(fmt::format("egress approval {} is not pending (already resolved or timed out)", id));
    }
    const std::shared_ptr<Question> question = it->second;
    resolution = FinishLocked(question, std::string(action));
    granted = question->granted;
  }
  settled_cv_.notify_all();
  Report(resolution, granted);
  return Ok();
}

void ApprovalBroker::SetEgressApprovalPresenter(PromptFunc prompt, ResolvedFunc settled) {
  std::lock_guard lock(mu_);
  prompt_ = std::move(prompt);
  resolved_ = std::move(settled);
}

}  // namespace zolt::egress
