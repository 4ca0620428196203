#include "shell/uiloop/uiloop.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "backend/primitives/bindingsafe/bindingsafe.h"

namespace zolt::shell::uiloop {

Result<std::unique_ptr<UILoop>> UILoop::Create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(errors::Wrap(errors::Errno(errno), "eventfd"));
  return std::unique_ptr<UILoop>(new UILoop(sys::UniqueFd(fd), std::this_thread::get_id()));
}

UILoop::UILoop(sys::UniqueFd wake, std::thread::id ui_thread)
    : ui_thread_(ui_thread), wake_(std::move(wake)) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  wake_source_ = g_unix_fd_source_new(wake_.get(), G_IO_IN);
  g_source_set_callback(wake_source_, G_SOURCE_FUNC(+[](int fd, GIOCondition condition, void* self) -> gboolean {
                          return OnWake(fd, condition, self);
                        }),
                        this, nullptr);
  g_source_attach(wake_source_, context_);
}

UILoop::~UILoop() {
  g_source_destroy(wake_source_);
  g_source_unref(wake_source_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void UILoop::Run() {
  g_main_context_push_thread_default(context_);
  g_main_loop_run(loop_);
  g_main_context_pop_thread_default(context_);
}

void UILoop::Quit() { g_main_loop_quit(loop_); }

void UILoop::Invoke(std::function<void()> fn) {
  if (!InvokeRequired()) {
    fn();
    return;
  }
  {
    const std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  const std::uint64_t one = 1;
  // Cannot fail short of a counter overflow (2^64 - 2 wake-ups unread); the
  // wake-up that is already pending runs this function too.
  (void)!::write(wake_.get(), &one, sizeof one);
}

int UILoop::OnWake(int fd, unsigned /*condition*/, void* self) {
  std::uint64_t count = 0;
  // Resets the counter; a wake-up racing with this read finds its function
  // in this batch or wakes the loop again.
  (void)!::read(fd, &count, sizeof count);
  static_cast<UILoop*>(self)->RunQueued();
  return G_SOURCE_CONTINUE;
}

void UILoop::RunQueued() {
  std::vector<std::function<void()>> batch;
  {
    const std::lock_guard lock(mu_);
    batch.swap(queue_);
  }
  for (std::function<void()>& fn : batch) {
    // A C callback must not let an exception through.
    bindingsafe::Contain("uiloop.Invoke", fn);
  }
}

}  // namespace zolt::shell::uiloop
