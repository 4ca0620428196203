#include "shell/app/signals.h"

#include <csignal>
#include <cstdio>

#include <glib-unix.h>
#include <glib.h>

namespace zolt::shell::app {

ShutdownSignals::~ShutdownSignals() {
  for (GSource* source : sources_) {
    g_source_destroy(source);
    g_source_unref(source);
  }
}

void ShutdownSignals::OnShutdown(std::function<void()> callback) { callbacks_.push_back(std::move(callback)); }

void ShutdownSignals::Start(GMainContext* context) {
  for (const int signal : {SIGINT, SIGTERM}) {
    GSource* source = g_unix_signal_source_new(signal);
    g_source_set_callback(source, &ShutdownSignals::OnSignal, this, nullptr);
    g_source_attach(source, context);
    sources_.push_back(source);
  }
}

int ShutdownSignals::OnSignal(void* self) {
  auto& signals = *static_cast<ShutdownSignals*>(self);
  // The sources stay: removing them would give a second signal its default
  // action, which would end the process in the middle of the shutdown.
  if (signals.handled_) return G_SOURCE_CONTINUE;
  signals.handled_ = true;
  std::fputs("\nCtrl+C detected. Shutting down...\n", stderr);
  for (const auto& callback : signals.callbacks_) callback();
  return G_SOURCE_CONTINUE;
}

}  // namespace zolt::shell::app
