#pragma once
// The process has one GTK: it keeps process-wide state on the thread that
// runs its main loop, so one task at a time holds the loop (a Hold, from
// gtk_init to the loop's end) and work for it is queued with OnGtkThread.
//
// The native windows (the launch fallback, the recovery window) each hold
// the loop for their window's life. Dialogs and the clipboard need a loop
// the whole time the program runs (the clipboard is served from it), so the
// first Call starts a keeper task that holds the loop whenever no window
// does and steps aside when one asks.

#include <functional>

namespace zolt::gtkthread {

// Holds GTK's loop from construction to destruction; waits for a holder
// before it, and asks the keeper to step aside.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

// Runs `fn` in the loop of whichever task holds GTK next, through the
// default main context; thread-safe. Callbacks must look their window up and
// do nothing when it is gone, since a call arriving after one window's loop
// ended runs in the next holder's.
void OnGtkThread(std::function<void()> fn);

// Runs `fn` on the GTK loop and waits until it has returned, starting the
// keeper first when needed. False, and `fn` not run, when GTK cannot open
// the display. Never call it from the GTK loop itself.
bool Call(std::function<void()> fn);

// Parks the GTK loop for good, so that a test can stop its X server without
// GTK noticing the lost display and ending the process.
void ParkForTest();

}  // namespace zolt::gtkthread
