#include "backend/appwiring/launchwindow/controller.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/appwiring/launchfallback/surface.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::launchwindow {
namespace {

using launchfallback::Stage;

struct Decision {
  bool first = false;
  bool show = false;
};

// The launch decision. Thread-safety: any thread; its own mutex.
class Gate {
 public:
  explicit Gate(bool start_hidden) : show_on_ready_(!start_hidden) {}

  bool RequestShow() {
    const std::lock_guard lock(mu_);
    if (ready_) return true;
    pending_show_ = true;
    return false;
  }

  bool WouldPresent() {
    const std::lock_guard lock(mu_);
    return show_on_ready_ || pending_show_ || shown_;
  }

  bool ShouldPrime() {
    const std::lock_guard lock(mu_);
    return !ready_ && (show_on_ready_ || pending_show_);
  }

  // The single point that decides the launch.
  Decision MarkReady() {
    const std::lock_guard lock(mu_);
    if (ready_) return {};
    ready_ = true;
    const bool show = show_on_ready_ || pending_show_;
    pending_show_ = false;
    shown_ = show;
    return {true, show};
  }

 private:
  std::mutex mu_;
  bool ready_ = false;         // Guarded by mu_; never goes back.
  const bool show_on_ready_;
  bool pending_show_ = false;  // Guarded by mu_.
  bool shown_ = false;         // Guarded by mu_.
};

// Whether priming succeeded once. Priming runs under the mutex, so two ready
// events never prime twice.
class PrimeGate {
 public:
  bool Proven() {
    const std::lock_guard lock(mu_);
    return done_;
  }

  // (proven, first success)
  std::pair<bool, bool> Attempt(const std::function<bool()>& prime) {
    const std::lock_guard lock(mu_);
    if (done_) return {true, false};
    if (!prime()) return {false, false};
    done_ = true;
    return {true, true};
  }

 private:
  std::mutex mu_;
  bool done_ = false;  // Guarded by mu_.
};

}  // namespace

struct Controller::Core : std::enable_shared_from_this<Core> {
  explicit Core(Options options)
      : opts(std::move(options)), gate(opts.start_hidden), stop(ctx::WithCancel(ctx::Context::Background())) {}

  Options opts;
  Gate gate;
  PrimeGate prime;
  ctx::Cancelable stop;  // Ended with the controller: the waits of its tasks give up.
  // Held while the renderer watchdog asks the shell about the window, so
  // that once the controller is gone nothing of it touches the shell.
  std::mutex shell_use;
  const Timings& t() const { return opts.timings; }
  Native& native() const { return *opts.native; }

  // False when the controller went away during the wait.
  bool Sleep(std::chrono::nanoseconds d) const { return !stop.context.WaitFor(d); }

  void Spawn(std::string name, std::function<void(Core&)> fn) {
    safego::Go(std::move(name), [self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
  }

  bool TryPrime() {
    if (!gate.ShouldPrime()) return true;  // Decided already, or a hidden start nobody asked to show.
    const auto [proven, first] = prime.Attempt([this] { return native().PrimeForFirstPaint(); });
    if (first) opts.marks.mark("launch_window_primed");
    return prime.Proven();
  }

  void SurfaceReady(const shell::runtime::Context* shell) {
    if (TryPrime()) shell::runtime::EventsEmit(shell, "zolt:launch-window-primed", nlohmann::json::array());
  }

  void SurfacePainted() {
    const Decision decision = gate.MarkReady();
    if (decision.first) {
      opts.marks.mark("launch_surface_painted");
      if (decision.show) Spawn("launch-window-reveal", [](Core& c) { c.RevealSequence(); });
      return;
    }
    if (native().FallbackVisible()) {
      Spawn("launch-fallback-late-retire", [](Core& c) {
        c.opts.marks.mark_once("launch_surface_painted_late");
        c.DismissFallbackAfterPaint();
      });
    }
  }

  void RevealSequence() {
    if (!native().AwaitFirstPaint()) {
      opts.log.Warn("launch: native first-paint verification timed out");
      opts.marks.mark_once("launch_paint_not_verified");
      PresentFallback(0);
    }
    native().RevealAfterFirstPaint();
    opts.show_main_window();
    opts.marks.mark("window_shown");
    if (!Sleep(t().reveal_settle)) return;
    native().FinishFirstPaintReveal();
    DismissFallbackAfterPaint();
  }

  void DismissFallbackAfterPaint() {
    if (native().FallbackVisible() && native().AwaitFirstPaint()) RetireFallback();
  }

  void RetireFallback() {
    native().DismissFallback();
    opts.marks.mark_once("launch_fallback_dismissed");
  }

  std::string TimeoutReason() {
    return prime.Proven() ? "handshake_primed_not_painted" : "handshake_never_primed";
  }

  void ForceRelease(std::string_view reason) {
    if (!opts.has_runtime()) return;
    const Decision decision = gate.MarkReady();
    if (!decision.first) return;
    if (decision.show) PresentFallback(prime.Proven() ? 1 : 2);
    native().ForceReveal();
    if (decision.show && !opts.shell_shutting_down() && opts.has_runtime()) opts.show_main_window();
    opts.marks.mark("launch_window_force_released");
    native().FocusFallback();
    opts.log.Warn("launch: released the window without a first-paint handshake", {{"reason", reason}});
  }

  void PresentFallback(Stage stage) {
    if (!gate.WouldPresent()) return;  // A hidden start never gets a fallback surface.
    if (Result<void> shown = native().PresentFallback(stage); !shown) {
      if (errors::Is(shown.error(), launchfallback::ErrNotAvailable)) return;
      opts.marks.mark_once("fallback_surface_unavailable");
      opts.log.Warn("launch: native fallback surface unavailable; releasing an unpainted window",
                    {{"err", shown.error()}});
      return;
    }
    const std::optional<std::chrono::nanoseconds> since_start = opts.marks.mark_once("launch_fallback_presented");
    if (!since_start) return;
    ScheduleDiagnosis(stage, *since_start);
    Spawn("launch-fallback-retire-poll", [](Core& c) { c.RetireOnContent(); });
  }

  void RetireOnContent() {
    while (native().FallbackVisible()) {
      if (native().HasContent()) {
        RetireFallback();
        return;
      }
      if (!Sleep(t().retire_poll)) return;
    }
  }

  void ScheduleDiagnosis(Stage stage, std::chrono::nanoseconds since_start) {
    if (launchfallback::ShowsExit(stage)) return;
    Spawn("launch-fallback-diagnose", [since_start](Core& c) {
      // The budget counts from process start, not from the presentation.
      const std::chrono::nanoseconds wait = std::max(c.t().diagnosis_budget - since_start, std::chrono::nanoseconds(0));
      if (!c.Sleep(wait) || !c.native().FallbackVisible()) return;
      c.native().AdvanceFallback(2);
      c.opts.marks.mark_once("launch_fallback_diagnosed");
      c.opts.log.Warn("launch: no first frame within the diagnosis budget; fallback surface now offers the exit route",
                      {{"budget", c.t().diagnosis_budget}});
    });
  }
};

Controller::Controller(Options options) : core_(std::make_shared<Core>(std::move(options))) {}

Controller::~Controller() {
  core_->stop.cancel();
  const std::lock_guard wait_for_shell_use(core_->shell_use);
}

void Controller::Listen(const shell::runtime::Context* shell, const ctx::Context& life, const On& on) {
  const std::shared_ptr<Core> core = core_;
  on("zolt:launch-surface-ready", [core, shell](const nlohmann::json&) { core->SurfaceReady(shell); });
  on("zolt:launch-surface-painted", [core](const nlohmann::json&) { core->SurfacePainted(); });

  const applog::Logger log = core->opts.log;
  auto dog = std::make_shared<heartbeat::Watchdog>(
      core->opts.timings.renderer,
      heartbeat::Host{
          .judgeable =
              [core, shell] {
                const std::lock_guard using_shell(core->shell_use);
                if (core->stop.context.Done()) return false;
                return !core->opts.shell_shutting_down() && !shell::runtime::WindowIsMinimised(shell);
              },
          .logf = [log](const std::string& message) { log.Warn(message); },
      });
  on("zolt:renderer-heartbeat", [dog](const nlohmann::json& args) {
    const heartbeat::ReadStamp read = heartbeat::StampFromArgs(args);
    dog->Beat(read.stamp, read.valid, heartbeat::BootClock::now());
  });
  on("zolt:renderer-hidden", [dog](const nlohmann::json& args) {
    const heartbeat::ReadStamp read = heartbeat::StampFromArgs(args);
    dog->Hidden(read.stamp, read.valid, heartbeat::BootClock::now());
  });
  safego::Go("renderer-watchdog", [dog, life] { dog->Run(life, heartbeat::BootClock::now); });
}

void Controller::ArmWatchdog() {
  core_->Spawn("launch-window-watchdog", [](Core& c) {
    if (c.Sleep(c.t().launch_timeout)) c.ForceRelease(c.TimeoutReason());
  });
}

bool Controller::RequestShow() {
  if (core_->gate.RequestShow()) return true;
  // Every early request starts its own watchdog.
  core_->Spawn("launch-window-watchdog", [](Core& c) {
    if (c.Sleep(c.t().show_request_timeout)) c.ForceRelease("explicit_show_request");
  });
  return false;
}

bool Controller::WouldPresent() { return core_->gate.WouldPresent(); }

}  // namespace zolt::launchwindow
