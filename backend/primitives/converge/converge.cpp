#include "backend/primitives/converge/converge.h"

#include <utility>

#include "backend/primitives/applog/logger.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::converge {

struct Coalescer::State {
  std::function<void()> pass;
  SpawnFunc spawn;
  std::atomic<bool> running{false};
  std::atomic<bool> pending{false};
  std::mutex hook_mu;
  std::function<void()> before_idle;  // Guarded by hook_mu.
};

namespace {

void Drain(Coalescer::State& state) {
  for (;;) {
    do {
      state.pending.store(false);
      state.pass();
    } while (state.pending.load());
    {
      const std::lock_guard guard(state.hook_mu);
      if (state.before_idle) state.before_idle();
    }
    state.running.store(false);
    bool idle = false;
    // A trigger that came after the last look at `pending` found `running`
    // still set and left its pass to this drain.
    if (!state.pending.load() || !state.running.compare_exchange_strong(idle, true)) return;
  }
}

}  // namespace

Coalescer::Coalescer(std::function<void()> pass, SpawnFunc spawn) : state_(std::make_shared<State>()) {
  state_->pass = std::move(pass);
  state_->spawn = std::move(spawn);
}

void Coalescer::Trigger() {
  state_->pending.store(true);
  bool idle = false;
  if (!state_->running.compare_exchange_strong(idle, true)) return;
  auto drain = [state = state_] { Drain(*state); };
  if (state_->spawn) {
    state_->spawn(std::move(drain));
  } else {
    safego::Go("converge-drain", std::move(drain));
  }
}

bool Coalescer::Superseded() const { return state_->pending.load(); }

void Coalescer::SetBeforeIdleForTest(std::function<void()> hook) {
  const std::lock_guard guard(state_->hook_mu);
  state_->before_idle = std::move(hook);
}

RoundVerdict::RoundVerdict() : held_(std::make_shared<std::atomic<bool>>(false)) {}

void RoundVerdict::Hold() { held_->store(true); }
bool RoundVerdict::Held() const { return held_->load(); }
void RoundVerdict::Reset() { held_->store(false); }

std::function<void()> RoundVerdict::ResumeWith(std::function<void()> fn) const {
  return [held = held_, fn = std::move(fn)] {
    bool was_held = true;
    if (held->compare_exchange_strong(was_held, false)) fn();
  };
}

Step Registration::StepFor(bool enabled) const {
  if (enabled) return {label, register_fn};
  return {label + "-unregister", unregister_fn};
}

struct Switch::State {
  explicit State(SwitchConfig config) : config(std::move(config)) {}

  std::vector<Step> Steps() const {
    const bool enabled = config.enabled();
    std::vector<Step> steps;
    steps.reserve(config.registrations.size());
    for (const Registration& registration : config.registrations) steps.push_back(registration.StepFor(enabled));
    return steps;
  }

  bool HeldFor(std::uint64_t epoch_now) const { return held.load() == epoch_now + 1; }

  void Pass();

  const SwitchConfig config;
  // Made after the state, since its pass refers back to it.
  std::unique_ptr<Coalescer> passes;
  std::atomic<std::uint64_t> epoch{0};
  // The verdict of epoch e is held when `held` is e + 1; it only grows.
  std::atomic<std::uint64_t> held{0};
  std::mutex turn;  // Held by a pass or a ConvergeThrough for its whole run.
};

void Switch::State::Pass() {
  const std::lock_guard hold_turn(turn);
  const std::uint64_t e = epoch.load();
  if (HeldFor(e)) return;
  const bool enabled = config.enabled();
  const applog::Logger log = applog::For("app");
  for (const Registration& registration : config.registrations) {
    if (passes->Superseded()) return;
    const Step step = registration.StepFor(enabled);
    auto applied = config.apply(step);
    if (applied) continue;
    const Error& err = applied.error();
    if (passes->Superseded()) return;
    if (config.leaving && config.leaving(err)) return;
    if (config.deferred && config.deferred(err)) {
      bool raised = false;
      for (std::uint64_t current = held.load(); current < e + 1;) {
        if (held.compare_exchange_weak(current, e + 1)) {
          raised = true;
          break;
        }
      }
      if (raised && epoch.load() == e) {
        if (config.deferral) {
          config.deferral(step, enabled, err);
        } else {
          log.Debug("convergence deferred, capability pending authorization",
                    {{"broker", registration.label}, {"enabled", enabled}, {"err", err}});
        }
      }
      return;
    }
    if (config.report) {
      config.report(step, enabled, err);
    } else {
      log.Warn(config.failure, {{"broker", registration.label}, {"enabled", enabled}, {"err", err}});
    }
  }
}

Switch::Switch(SwitchConfig config) : state_(std::make_shared<State>(std::move(config))) {
  // The pass must not keep the state alive: the state owns the coalescer
  // that owns the pass.
  std::weak_ptr<State> weak = state_;
  state_->passes = std::make_unique<Coalescer>(
      [weak] {
        if (auto state = weak.lock()) state->Pass();
      },
      state_->config.spawn);
}

std::vector<Step> Switch::Steps() const { return state_->Steps(); }

void Switch::Converge() {
  if (state_->config.ready && !state_->config.ready()) return;
  if (state_->HeldFor(state_->epoch.load())) return;
  state_->passes->Trigger();
}

void Switch::Rearm() {
  state_->epoch.fetch_add(1);
  Converge();
}

void Switch::ConvergeThrough(
    const std::function<void(std::string_view label, const std::function<Result<void>()>& ensure)>& apply) {
  const std::lock_guard hold_turn(state_->turn);
  for (const Step& step : state_->Steps()) apply(step.label, step.ensure);
}

}  // namespace zolt::converge
