#pragma once
// The shutdown signals: the first SIGINT or SIGTERM writes
// "Ctrl+C detected. Shutting down..." to standard error and runs the
// registered callbacks in registration order; later signals do nothing.
//
//   ShutdownSignals signals;
//   signals.OnShutdown([&] { app.Quit(); });
//   signals.Start(loop.context());
//
// The signals are taken through GLib's signal sources on the UI loop's
// context, so the callbacks run on the UI thread while the loop runs; a signal
// that arrives while the loop is busy or not yet running is handled on its
// next turn.
//
// Thread-safety: OnShutdown and Start on the UI thread, OnShutdown before
// Start; destroy on the UI thread. The destructor stops watching, and the
// signals get their default action back.
#include <functional>
#include <vector>

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace zolt::shell::app {

class ShutdownSignals {
 public:
  ShutdownSignals() = default;
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;
  ~ShutdownSignals();

  void OnShutdown(std::function<void()> callback);
  // Starts watching SIGINT and SIGTERM on `context`.
  void Start(GMainContext* context);

 private:
  static int OnSignal(void* self);

  std::vector<std::function<void()>> callbacks_;
  std::vector<GSource*> sources_;
  bool handled_ = false;
};

}  // namespace zolt::shell::app
