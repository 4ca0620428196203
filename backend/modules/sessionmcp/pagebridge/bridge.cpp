#include "backend/modules/sessionmcp/pagebridge/bridge.h"

#include <shared_mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/modules/sessionmcp/pagebridge/reply_slot.h"
#include "backend/primitives/ascii/ascii.h"

namespace zolt::sessionmcp::pagebridge {
namespace {

struct DeliverReply {
  bool ok = false;
  std::string err{};
};

struct CreateReply {
  bool ok = false;
  std::string session_id{};
  std::string err{};
};

struct CollectSlot {
  std::string state{};
  std::string excerpt{};
  std::string err_msg{};
  bool blocked_on_user = false;
  std::optional<clock::SteadyTime> blocked_at{};
  std::chrono::nanoseconds blocked_total{0};
  std::uint64_t arm_seq = 0;
  clock::SteadyTime armed_at{};
};

constexpr std::string_view kNotReady = "desktop UI is not ready to deliver messages";

bool Blank(std::string_view text) { return ascii::TrimSpace(text).empty(); }

class DefaultBridge final : public Bridge {
 public:
  DefaultBridge(Emitter emit, BridgeOptions options) : emit_(std::move(emit)), options_(options) {}

  void ArmCollect(const std::string& handle) override {
    const std::lock_guard lock(mu_);
    SweepLocked();
    const clock::SteadyTime now = options_.clock->Steady();
    collects_[handle] = CollectSlot{.state = "pending", .arm_seq = ++collect_seq_, .armed_at = now};
  }

  std::optional<CollectSnapshot> CollectStatus(const std::string& handle) override {
    const std::lock_guard lock(mu_);
    SweepLocked();
    const auto it = collects_.find(handle);
    if (it == collects_.end()) return std::nullopt;
    const CollectSlot& slot = it->second;
    return CollectSnapshot{slot.state, slot.excerpt, slot.err_msg, slot.blocked_on_user};
  }

  Result<std::string> CreateSession(const ctx::Context& call, const CreateRequest& request) override {
    auto reply = RoundTrip(call, create_pending_, request.req_id, "session_mcp:create", CreatePayload(request));
    if (!reply) return std::unexpected(reply.error());
    if (!*reply) return Fail("timed out waiting for the desktop UI to create the session");
    const CreateReply& answer = **reply;
    if (answer.ok) {
      if (answer.session_id.empty()) return Fail("session was created but no session id was reported");
      return answer.session_id;
    }
    if (!Blank(answer.err)) return Fail(answer.err);
    return Fail("session creation failed");
  }

  std::string CurrentSessionID() override {
    const std::lock_guard lock(mu_);
    return current_session_id_;
  }

  Result<void> Deliver(const ctx::Context& call, const DeliverRequest& request) override {
    auto reply = RoundTrip(call, pending_, request.req_id, "session_mcp:deliver", DeliverPayload(request));
    if (!reply) return std::unexpected(reply.error());
    if (!*reply) return Fail("timed out waiting for the desktop UI to deliver the message");
    if ((*reply)->ok) return Ok();
    if (!Blank((*reply)->err)) return Fail((*reply)->err);
    return Fail("delivery failed");
  }

  void DisarmCollect(const std::string& handle) override {
    const std::lock_guard lock(mu_);
    collects_.erase(handle);
  }

  void NotifyArchiveChanged(std::string_view session_id, bool archived) override {
    WindowContext window;
    Emitter emit;
    {
      const std::lock_guard lock(mu_);
      window = window_;
      emit = emit_;
    }
    if (window == nullptr || !emit) return;
    emit(window, "session_mcp:archive_changed", ArchiveChangedPayload(ascii::TrimSpace(session_id), archived));
  }

  void ReportCollectBlockedOnUser(const std::string& handle, bool blocked) override {
    const std::lock_guard lock(mu_);
    const auto it = collects_.find(handle);
    if (it == collects_.end() || it->second.state != "pending" || it->second.blocked_on_user == blocked) return;
    CollectSlot& slot = it->second;
    const clock::SteadyTime now = options_.clock->Steady();
    if (blocked) {
      slot.blocked_at = now;
    } else if (slot.blocked_at) {
      slot.blocked_total += now - *slot.blocked_at;
      slot.blocked_at.reset();
    }
    slot.blocked_on_user = blocked;
  }

  void ReportCollectResult(const std::string& handle, bool ok, std::string excerpt, std::string err) override {
    const std::lock_guard lock(mu_);
    const auto it = collects_.find(handle);
    if (it == collects_.end() || it->second.state != "pending") return;
    if (ok) {
      it->second.state = "ready";
      it->second.excerpt = std::move(excerpt);
    } else {
      it->second.state = "error";
      it->second.err_msg = std::move(err);
    }
  }

  void ReportCreateResult(const std::string& req_id, bool ok, std::string session_id, std::string err) override {
    if (auto slot = Take(create_pending_, req_id)) {
      slot->Put({.ok = ok, .session_id = std::string(ascii::TrimSpace(session_id)), .err = std::move(err)});
    }
  }

  void ReportSendResult(const std::string& req_id, bool ok, std::string err) override {
    if (auto slot = Take(pending_, req_id)) slot->Put({.ok = ok, .err = std::move(err)});
  }

  void SetContext(WindowContext window) override {
    const std::lock_guard lock(mu_);
    window_ = std::move(window);
  }

  void SetCurrentSession(std::string_view session_id) override {
    const std::lock_guard lock(mu_);
    current_session_id_ = std::string(ascii::TrimSpace(session_id));
  }

 private:
  template <typename Reply>
  using Pending = std::map<std::string, std::shared_ptr<ReplySlot<Reply>>>;

  // Emits `event` and waits for the reply stored under `id`. The error of the
  // call's context, or no window; nullopt when the wait timed out.
  template <typename Reply>
  Result<std::optional<Reply>> RoundTrip(const ctx::Context& call, Pending<Reply>& pending, const std::string& id,
                                         std::string_view event, const nlohmann::json& payload) {
    auto slot = std::make_shared<ReplySlot<Reply>>();
    WindowContext window;
    Emitter emit;
    {
      const std::lock_guard lock(mu_);
      if (window_ == nullptr) return Fail(std::string(kNotReady));
      window = window_;
      emit = emit_;
      pending[id] = slot;  // A second request under one id takes the entry over.
    }
    std::optional<Reply> reply;
    if (emit) emit(window, event, payload);
    reply = slot->Wait(call, options_.reply_wait);
    {
      // Only this request's own queue goes: a later request under the same id
      // keeps the one it stored.
      const std::lock_guard lock(mu_);
      if (const auto it = pending.find(id); it != pending.end() && it->second == slot) pending.erase(it);
    }
    if (reply) return reply;
    if (call.Done()) return std::unexpected(call.Err().value_or(ctx::ErrCanceled));
    return std::optional<Reply>();
  }

  template <typename Reply>
  std::shared_ptr<ReplySlot<Reply>> Take(Pending<Reply>& pending, const std::string& id) {
    const std::lock_guard lock(mu_);
    const auto it = pending.find(id);
    if (it == pending.end()) return nullptr;
    auto slot = std::move(it->second);
    pending.erase(it);
    return slot;
  }

  void SweepLocked() {
    const clock::SteadyTime now = options_.clock->Steady();
    std::erase_if(collects_, [&](const auto& entry) {
      const CollectSlot& slot = entry.second;
      std::chrono::nanoseconds paused = slot.blocked_total;
      if (slot.blocked_on_user && slot.blocked_at) paused += now - *slot.blocked_at;
      return (now - slot.armed_at) - paused > options_.collect_ttl;
    });
    EvictLocked();
  }

  void EvictLocked() {
    while (collects_.size() > options_.collect_cap) {
      auto oldest = collects_.begin();
      for (auto it = collects_.begin(); it != collects_.end(); ++it) {
        if (it->second.arm_seq < oldest->second.arm_seq) oldest = it;
      }
      collects_.erase(oldest);
    }
  }

  const Emitter emit_;
  const BridgeOptions options_;
  std::mutex mu_;
  WindowContext window_;                         // Guarded by mu_.
  Pending<DeliverReply> pending_;                // Guarded by mu_.
  Pending<CreateReply> create_pending_;          // Guarded by mu_.
  std::string current_session_id_;               // Guarded by mu_.
  std::map<std::string, CollectSlot> collects_;  // Guarded by mu_.
  std::uint64_t collect_seq_ = 0;                // Guarded by mu_.
};

struct Registry {
  std::shared_mutex emitter_mu;
  Emitter emitter;  // Guarded by emitter_mu.
  std::shared_mutex factory_mu;
  BridgeFactory factory;  // Guarded by factory_mu.
};

Registry& TheRegistry() {
  static auto* registry = new Registry();
  return *registry;
}

}  // namespace

nlohmann::json DeliverPayload(const DeliverRequest& r) {
  return {{"req_id", r.req_id}, {"session_id", r.session_id}, {"from_title", r.from_title}, {"message", r.message}};
}

nlohmann::json CreatePayload(const CreateRequest& r) {
  return {{"req_id", r.req_id},
          {"surface", r.surface},
          {"cwd", r.cwd},
          {"title", r.title},
          {"first_message", r.first_message},
          {"from_title", r.from_title},
          {"parent_session_id", r.parent_session_id}};
}

nlohmann::json ArchiveChangedPayload(std::string_view session_id, bool archived) {
  return {{"session_id", std::string(session_id)}, {"archived", archived}};
}

std::shared_ptr<Bridge> NewDefaultBridge(Emitter emit, BridgeOptions options) {
  return std::make_shared<DefaultBridge>(std::move(emit), options);
}

void InstallEmitter(Emitter emit) {
  Registry& registry = TheRegistry();
  const std::unique_lock lock(registry.emitter_mu);
  registry.emitter = std::move(emit);
}

void InstallBridgeFactory(BridgeFactory factory) {
  Registry& registry = TheRegistry();
  const std::unique_lock lock(registry.factory_mu);
  registry.factory = std::move(factory);
}

Emitter DefaultEmitter() {
  Registry& registry = TheRegistry();
  const std::shared_lock lock(registry.emitter_mu);
  if (registry.emitter) return registry.emitter;
  return [](const WindowContext&, std::string_view, const nlohmann::json&) {};
}

std::shared_ptr<Bridge> NewBridge(Emitter emit) {
  BridgeFactory factory;
  {
    Registry& registry = TheRegistry();
    const std::shared_lock lock(registry.factory_mu);
    factory = registry.factory;
  }
  if (factory) return factory(std::move(emit));
  return NewDefaultBridge(std::move(emit));
}

}  // namespace zolt::sessionmcp::pagebridge
