#include "backend/platform/gtkthread/gtkthread.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace zolt::gtkthread {

namespace {

struct Loop {
  std::mutex held;              // Owned by the task that runs GTK's loop.
  std::atomic<int> wanted = 0;  // Windows waiting for `held`.
  std::mutex keeper_mu;
  bool keeper_up = false;  // Guarded by keeper_mu.
};

Loop& TheLoop() {
  static Loop* loop = new Loop;  // Outlives every task, the keeper included.
  return *loop;
}

bool InitGtk() {
  gdk_set_allowed_backends("x11");  // Placed in the same coordinates as the main window.
  return gtk_init_check(nullptr, nullptr);
}

// The keeper: holds GTK's loop whenever no window does, for the rest of the
// process. It reports through `ready` whether GTK could start at all.
void Keep(std::promise<bool> ready) {
  Loop& loop = TheLoop();
  {
    const std::lock_guard hold(loop.held);
    if (!InitGtk()) {
      {
        const std::lock_guard lock(loop.keeper_mu);
        loop.keeper_up = false;  // A later Call tries again.
      }
      ready.set_value(false);
      return;
    }
  }
  ready.set_value(true);
  for (;;) {
    {
      const std::lock_guard hold(loop.held);
      while (loop.wanted.load() == 0) g_main_context_iteration(nullptr, TRUE);
    }
    // A window asked: let it take the loop before holding it again.
    while (loop.wanted.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool EnsureKeeper() {
  Loop& loop = TheLoop();
  std::future<bool> ready;
  {
    const std::lock_guard lock(loop.keeper_mu);
    if (loop.keeper_up) return true;
    loop.keeper_up = true;
    std::promise<bool> promise;
    ready = promise.get_future();
    std::thread(Keep, std::move(promise)).detach();
  }
  return ready.get();
}

}  // namespace

Hold::Hold() {
  Loop& loop = TheLoop();
  ++loop.wanted;
  g_main_context_wakeup(nullptr);  // The keeper may be waiting in the loop.
  loop.held.lock();
  --loop.wanted;
}

Hold::~Hold() { TheLoop().held.unlock(); }

void OnGtkThread(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool Call(std::function<void()> fn) {
  if (!EnsureKeeper()) return false;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  OnGtkThread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  finished.wait();
  return true;
}

void ParkForTest() {
  if (!EnsureKeeper()) return;
  auto parked = std::make_shared<std::promise<void>>();
  std::future<void> entered = parked->get_future();
  OnGtkThread([parked] {
    parked->set_value();
    for (;;) pause();
  });
  entered.wait();
}

}  // namespace zolt::gtkthread
