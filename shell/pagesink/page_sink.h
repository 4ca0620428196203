#pragma once
// The one way the shell reaches the page: scripts run in it. The page channel
// implements it; the dispatcher answers calls through it and the event hub
// notifies pages through it. Its address is also the page's identity as a
// sender, so an event a page emitted is not sent back to that page.

#include <string>

namespace zolt::shell::pagesink {

class PageSink {
 public:
  virtual ~PageSink() = default;
  // Runs `script` in the page. Scripts of one calling thread run in call
  // order; never waits for the page and reports nothing (a page that is gone
  // drops it). Any thread.
  virtual void ExecJS(std::string script) = 0;
};

}  // namespace zolt::shell::pagesink
