#include "backend/modules/sidecar/memorygovernance/overlay_publisher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/adapters/gatewayauth/kernel_error.h"
#include "backend/modules/sidecar/oneshot/health.h"
#include "backend/modules/sidecar/relay/filters.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::sidecar::memorygovernance {
namespace {

using nlohmann::ordered_json;

constexpr int kMaxAttempts = 12;
constexpr std::int64_t kAnswerLimit = 4096;
constexpr std::string_view kRoute = "/api/memory/governance-overlay";
constexpr std::string_view kOverlayFeature = "memory_governance_overlay_v1";
constexpr std::string_view kProvenanceFeature = "memory_provenance_gate_v1";

const applog::Logger& Log() {
  static const applog::Logger logger = applog::For("sidecar_api");
  return logger;
}

std::mutex gate_mu;  // Guards Gate(); held only to copy it.
std::function<bool()>& Gate() {
  static auto* gate = new std::function<bool()>();
  return *gate;
}

bool ProvenanceGateOpen() {
  std::function<bool()> gate;
  {
    const std::lock_guard lock(gate_mu);
    gate = Gate();
  }
  return gate && gate();
}

struct overlaySnapshot {
  std::string payload{};
  std::uint64_t revision = 0;
};

// How one attempt ended: final or retryable, with or without an error.
struct AttemptEnd {
  bool final = true;
  std::optional<std::string> err{};
};

// What the caller and the task share. The queue holds one snapshot at most.
struct PublisherState {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<overlaySnapshot> pending;  // Guarded by mu.
  bool closed = false;                     // Guarded by mu.
  bool done = false;                       // Guarded by mu: the task has returned.
  std::optional<ctx::Canceler> in_flight;  // Guarded by mu: ends the attempt under way.
  // The highest revision the engine was learned to hold; only grows.
  std::atomic<std::uint64_t> learned{0};
};

class Publisher final : public GovernanceOverlayPublisher {
 public:
  Publisher(sidecar::Supervisor* supervisor, OverlayPublisherTimings timings)
      : state_(std::make_shared<PublisherState>()) {
    safego::Go("memory-governance-overlay-publish", [state = state_, supervisor, timings] {
      // Marks the task done however it ends, a panic included.
      struct Done {
        PublisherState& state;
        ~Done() {
          {
            const std::lock_guard lock(state.mu);
            state.done = true;
          }
          state.changed.notify_all();
        }
      } done{*state};
      Run(*state, supervisor, timings);
    });
  }

  // Ends the attempt in flight and waits for the task, so that it never
  // touches the supervisor after its owner let go of the publisher.
  ~Publisher() override {
    std::unique_lock lock(state_->mu);
    state_->closed = true;
    if (state_->in_flight) (*state_->in_flight)();
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return state_->done; });
  }

  void Publish(std::string payload, std::uint64_t revision) override {
    {
      const std::lock_guard lock(state_->mu);
      state_->pending = overlaySnapshot{.payload = std::move(payload), .revision = revision};
    }
    state_->changed.notify_all();
  }

 private:
  static void Run(PublisherState& state, sidecar::Supervisor* supervisor, OverlayPublisherTimings timings) {
    const netproxy::Client client = gatewayauth::LoopbackOnlyClient(timings.attempt_timeout);
    for (;;) {
      overlaySnapshot snapshot;
      {
        std::unique_lock lock(state.mu);
        state.changed.wait(lock, [&] { return state.closed || state.pending.has_value(); });
        if (state.closed) return;
        snapshot = std::move(*state.pending);
        state.pending.reset();
      }
      if (!RetryLoop(state, client, supervisor, timings, snapshot)) return;
    }
  }

  // False once the publisher is closed.
  static bool RetryLoop(PublisherState& state, const netproxy::Client& client, sidecar::Supervisor* supervisor,
                        const OverlayPublisherTimings& timings, const overlaySnapshot& snapshot) {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      {
        const std::lock_guard lock(state.mu);
        if (state.closed) return false;
        if (state.pending) return true;  // A newer snapshot wins.
      }
      const gatewayauth::LoopbackAddress target = oneshot::TargetOf(supervisor);
      if (!relay::ValidateLoopbackBase(target.base_url)) return true;
      auto deadline = ctx::WithTimeout(ctx::Context::Background(), timings.attempt_timeout);
      {
        const std::lock_guard lock(state.mu);
        if (state.closed) return false;
        state.in_flight = deadline.cancel;
      }
      const AttemptEnd end = Attempt(deadline.context, client, target, state, snapshot);
      deadline.cancel();
      {
        const std::lock_guard lock(state.mu);
        state.in_flight.reset();
        if (state.closed) return false;
      }
      if (end.final) {
        if (end.err) {
          Log().Warn("memory governance overlay not accepted by the kernel", {{"err", *end.err}});
        }
        return true;
      }
      std::unique_lock lock(state.mu);
      if (state.changed.wait_for(lock, timings.retry_wait, [&] { return state.closed; })) return false;
    }
    return true;
  }

  static AttemptEnd Attempt(const ctx::Context& context, const netproxy::Client& client,
                            const gatewayauth::LoopbackAddress& target, PublisherState& state,
                            const overlaySnapshot& snapshot) {
    auto features = oneshot::kernelHealthFeatures(context, client, target.base_url, target.token);
    if (!features) return {.final = false, .err = features.error().Text()};
    const bool takes = oneshot::HasFeature(*features, kOverlayFeature) ||
                       (oneshot::HasFeature(*features, kProvenanceFeature) && ProvenanceGateOpen());
    if (!takes) return {};

    const std::uint64_t learned = state.learned.load();
    std::uint64_t sent = snapshot.revision;
    std::string body = snapshot.payload;
    if (learned >= snapshot.revision) {
      ordered_json overlay = ordered_json::parse(snapshot.payload, nullptr, false);
      if (!overlay.is_object()) return {.err = "governance snapshot is not JSON"};
      sent = learned + 1;
      overlay["revision"] = sent;
      body = overlay.dump();
    }

    auto request = gatewayauth::NewRequest(context, target.base_url, target.token, "PUT", kRoute, std::move(body));
    if (!request) return {.err = "PUT /api/memory/governance-overlay: bad endpoint"};
    auto response = gatewayauth::Send(client, std::move(*request), kAnswerLimit);
    if (!response) return {.final = false, .err = "PUT /api/memory/governance-overlay failed"};
    const int status = response->status_code;
    if (status == 200) return {};

    const gatewayauth::KernelError kernel = gatewayauth::ParseKernelError(status, response->body);
    const bool legacy = kernel.code == "legacy";
    const bool conflict = kernel.code == "memory.version_conflict" || (legacy && status == 409);
    if (!conflict) {
      const bool retryable = legacy ? status >= 500 && status != 501 : kernel.retryable;
      return {.final = !retryable, .err = fmt::format("PUT /api/memory/governance-overlay -> HTTP {}", status)};
    }
    const std::uint64_t stored = StoredRevision(response->body);
    if (stored == 0) {
      return {.err = fmt::format("PUT /api/memory/governance-overlay -> HTTP {} without a stored revision", status)};
    }
    if (stored >= std::max(snapshot.revision, learned)) {
      // Only grows: another writer never lowers it (there is none besides
      // this task, but the load above is not held across the request).
      std::uint64_t held = state.learned.load();
      while (held < stored && !state.learned.compare_exchange_weak(held, stored)) {
      }
      return {.final = false, .err = fmt::format("kernel holds governance revision {}; republishing above it", stored)};
    }
    // The engine refused ours while holding less than it: raising further
    // cannot help, and the overlay is not in the engine, so say so.
    return {.err = fmt::format("kernel holds governance revision {} below {} and refused it", stored, sent)};
  }

  // `storedRevision` under `details` when not zero, else the top-level one; 0
  // when the answer does not decode.
  static std::uint64_t StoredRevision(const std::string& body) {
    const ordered_json answer = ordered_json::parse(body, nullptr, false);
    if (!answer.is_object()) return 0;
    auto read = [](const ordered_json& object) -> std::uint64_t {
      const auto it = object.find("storedRevision");
      return it != object.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
    };
    if (const auto details = answer.find("details"); details != answer.end() && details->is_object()) {
      if (const std::uint64_t nested = read(*details); nested != 0) return nested;
    }
    return read(answer);
  }

  std::shared_ptr<PublisherState> state_;
};

}  // namespace

void SetMemoryProvenanceGate(std::function<bool()> gate) {
  const std::lock_guard lock(gate_mu);
  Gate() = std::move(gate);
}

std::shared_ptr<GovernanceOverlayPublisher> KernelGovernanceOverlayPublisher(sidecar::Supervisor* supervisor,
                                                                             OverlayPublisherTimings timings) {
  return std::make_shared<Publisher>(supervisor, timings);
}

}  // namespace zolt::sidecar::memorygovernance
