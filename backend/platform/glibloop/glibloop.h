#pragma once
// A thread running a GLib main loop on a main context of its own, from the
// object's construction to its destruction. GLib delivers D-Bus signals and
// other sources on the context that was the thread default when they were
// set up, so callers set them up through Run.
//
//   glibloop::LoopThread loop;
//   loop.Run([&] { id = g_dbus_connection_signal_subscribe(...); });   // delivered on `loop`
//
// Thread-safety: Run from any thread but the loop's own.

#include <functional>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace zolt::glibloop {

class LoopThread {
 public:
  LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  // Quits the loop and joins its thread; work already queued runs first.
  ~LoopThread();

  // Runs `fn` on the loop's thread, with the loop's context as the thread
  // default, and waits until it returns.
  void Run(const std::function<void()>& fn);

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace zolt::glibloop
