#pragma once
// The native windows drawn with GTK (the launch fallback, the recovery
// window) share one GTK: it keeps process-wide state on the thread that runs
// its main loop, so one window task at a time holds GtkThreadMutex for its
// whole life, and work for the loop is queued with OnGtkThread.

#include <functional>
#include <mutex>

namespace zolt::gtkthread {

// Held by the task that runs GTK's main loop, from gtk_init to the loop's end.
std::mutex& GtkThreadMutex();

// Runs `fn` in the loop of whichever window task runs GTK next, through the
// default main context; thread-safe. Callbacks must look their window up and
// do nothing when it is gone, since a call arriving after one loop ended runs
// in the next.
void OnGtkThread(std::function<void()> fn);

}  // namespace zolt::gtkthread
