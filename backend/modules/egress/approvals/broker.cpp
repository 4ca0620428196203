#include "backend/modules/egress/approvals/broker.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/applog/logger.h"
#include "backend/primitives/quote/quote.h"

namespace zolt::egress {
namespace {

constexpr std::size_t kMaxCooldowns = 4095;

std::int64_t UnixMillis(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  const auto at = std::chrono::system_clock::now() + left;
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

std::string KeyOf(const Requester& r, std::string_view host) {
  return fmt::format("{}\x1f{}\x1f{}\x1f{}", r.lane, r.pid, r.process, host);
}

}  // namespace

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

std::uint64_t ApprovalBroker::BeginListener() {
  std::lock_guard lock(mu_);
  allow_once_ = std::make_shared<AllowOnceSet>();
  return ++generation_;
}

void ApprovalBroker::EndListener(std::uint64_t generation) {
  std::vector<EgressApprovalResolution> withdrawn;
  {
    std::lock_guard lock(mu_);
    ended_[generation] = true;
    std::vector<std::shared_ptr<Question>> of_listener;
    for (const auto& [id, q] : open_)
      if (q->generation == generation) of_listener.push_back(q);
    for (const auto& q : of_listener) withdrawn.push_back(FinishLocked(q, "withdrawn"));
  }
  settled_cv_.notify_all();
  for (const auto& r : withdrawn) Report(r);
}

std::shared_ptr<AllowOnceSet> ApprovalBroker::CurrentAllowOnce() const {
  std::lock_guard lock(mu_);
  return allow_once_;
}

bool ApprovalBroker::ListenerLive(std::uint64_t generation) const {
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
    const auto now = std::chrono::steady_clock::now();
    if (auto it = cooldown_.find(key); it != cooldown_.end() && it->second > now) return {false, "cooldown"};
    if (!ListenerLive(generation)) return {false, "withdrawn"};
    for (const auto& [id, q] : open_) {
      if (q->key == key) question = q;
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
      question->deadline = now + options_.timeout;
      question->request.expires_at_ms = UnixMillis(question->deadline);
      open_[question->request.id] = question;
      prompt = prompt_;
    }
  }
  if (prompt) prompt(question->request);

  std::optional<EgressApprovalResolution> timed_out;
  std::string outcome;
  {
    std::unique_lock lock(mu_);
    // The waiting connection also keeps the question's clock: whichever
    // waiter wakes first past the deadline settles it.
    while (!question->done) {
      if (settled_cv_.wait_until(lock, question->deadline) == std::cv_status::timeout && !question->done) {
        timed_out = FinishLocked(question, "timeout");
      }
    }
    outcome = question->outcome;
  }
  if (timed_out) {
    settled_cv_.notify_all();
    Report(*timed_out);
  }
  return {outcome == "allow_once" || outcome == "allow_always", outcome};
}

// Takes `q` by value: the map entry it may come from is erased here.
EgressApprovalResolution ApprovalBroker::FinishLocked(std::shared_ptr<Question> q, std::string action) {
  open_.erase(q->request.id);
  const auto now = std::chrono::steady_clock::now();
  if (action == "deny" || action == "timeout") {
    std::erase_if(cooldown_, [&](const auto& entry) { return entry.second <= now; });
    if (cooldown_.size() > kMaxCooldowns) cooldown_.clear();
    cooldown_[q->key] = now + options_.cooldown;
  } else if (action == "allow_once" || action == "allow_always") {
    if (!ListenerLive(q->generation)) {
      action = "withdrawn";
    } else {
      allow_once_->Add(q->request.domain);
    }
  }
  q->done = true;
  q->outcome = action;
  return {q->request.id, q->request.domain, std::move(action)};
}

void ApprovalBroker::Report(const EgressApprovalResolution& resolution) {
  if (resolution.action == "allow_always" && options_.persist_always) {
    if (auto persisted = options_.persist_always(resolution.domain); !persisted) {
      applog::For("egress").Warn(
          "egress approval: persisting always-allow failed; grant holds for this listener generation only",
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
  {
    std::lock_guard lock(mu_);
    const auto it = open_.find(std::string(id));
    if (it == open_.end()) {
      return Fail(fmt::format("egress approval {} is not pending (already resolved or timed out)", id));
    }
    resolution = FinishLocked(it->second, std::string(action));
  }
  settled_cv_.notify_all();
  Report(resolution);
  return Ok();
}

void ApprovalBroker::SetEgressApprovalPresenter(PromptFunc prompt, ResolvedFunc settled) {
  std::lock_guard lock(mu_);
  prompt_ = std::move(prompt);
  resolved_ = std::move(settled);
}

}  // namespace zolt::egress
