#include "backend/platform/glibloop/glibloop.h"

#include <glib.h>

#include <condition_variable>
#include <mutex>

namespace zolt::glibloop {

LoopThread::LoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, false)) {
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

LoopThread::~LoopThread() {
  g_main_context_invoke(
      context_,
      +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void LoopThread::Run(const std::function<void()>& fn) {
  struct Call {
    const std::function<void()>* fn;
    std::mutex mu{};
    std::condition_variable cv{};
    bool done = false;
  } call{.fn = &fn};
  g_main_context_invoke(
      context_,
      +[](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        (*c->fn)();
        {
          const std::lock_guard lock(c->mu);
          c->done = true;
        }
        c->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &call);
  std::unique_lock lock(call.mu);
  call.cv.wait(lock, [&] { return call.done; });
}

}  // namespace zolt::glibloop
