#pragma once
// Lets any module raise a desktop notification without knowing the window
// shell: the shell installs a sink at start-up, senders call Notify.

#include <functional>
#include <string_view>

namespace zolt::noticeport {

// Shows one notification. Runs on the sender's thread; must be safe to call
// from any thread.
using Sink = std::function<void(std::string_view title, std::string_view body)>;

// Installs `sink` in place of any earlier one; an empty sink removes it. A
// notice racing with the change reaches either the old or the new sink. Any
// thread.
void SetSink(Sink sink);

// Hands the notice to the installed sink on this thread and returns true; with
// no sink it drops the notice and returns false. Does not queue. Any thread.
bool Notify(std::string_view title, std::string_view body);

}  // namespace zolt::noticeport
