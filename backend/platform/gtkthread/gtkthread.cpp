#include "backend/platform/gtkthread/gtkthread.h"

#include <glib.h>

#include <utility>

namespace zolt::gtkthread {

std::mutex& GtkThreadMutex() {
  static std::mutex mu;
  return mu;
}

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

}  // namespace zolt::gtkthread
