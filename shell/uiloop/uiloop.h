#pragma once
// The UI thread: a GLib main loop on the thread that made the UILoop (the
// program's initial thread), and Invoke, through which any thread runs work
// there.
//
//   auto loop = TRY(uiloop::UILoop::Create());   // on the initial thread
//   ... other threads: loop->Invoke([&] { window.Show(); });
//   loop->Run();                                  // until Quit
//
// Invoke from another thread queues the function under a lock and wakes the
// loop through an eventfd; one wake-up runs everything queued so far, in the
// order it was queued. Invoke on the UI thread, also from inside a queued
// function, runs the function at once, so it never deadlocks.
//
// Thread-safety: Invoke and Quit from any thread; Run on the UI thread only.
// Destroy on the UI thread after Run returned; functions still queued then are
// dropped without running.

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sys/unique_fd.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;

namespace zolt::shell::uiloop {

class UILoop {
 public:
  // The calling thread becomes the UI thread. Errors: the eventfd's.
  static Result<std::unique_ptr<UILoop>> Create();
  ~UILoop();
  UILoop(const UILoop&) = delete;
  UILoop& operator=(const UILoop&) = delete;

  // Runs the loop until Quit; functions queued before Run run on its first
  // turn. A panic escaping a queued function is logged and reported, and the
  // loop goes on.
  void Run();
  // Ends Run after the function running now, if any; a Quit before Run is
  // lost, so queue it with Invoke when the loop may not run yet.
  void Quit();

  // Whether the caller is not on the UI thread.
  bool InvokeRequired() const { return std::this_thread::get_id() != ui_thread_; }
  // Runs `fn` on the UI thread: at once when already there, else queued.
  void Invoke(std::function<void()> fn);

  // The loop's context, for sources of the window layer (GTK dialogs, X11 fds).
  GMainContext* context() const { return context_; }

 private:
  UILoop(sys::UniqueFd wake, std::thread::id ui_thread);
  static int OnWake(int fd, unsigned condition, void* self);
  void RunQueued();

  const std::thread::id ui_thread_;
  sys::UniqueFd wake_;  // eventfd; written once per queued function.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GSource* wake_source_ = nullptr;
  std::mutex mu_;                              // Guards queue_ alone; never held while a function runs.
  std::vector<std::function<void()>> queue_;   // Guarded by mu_.
};

}  // namespace zolt::shell::uiloop
