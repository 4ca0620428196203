#pragma once
// The process's plain text logger: one-line reports without attributes (the
// "[safego] ...", "[bindingsafe] ...", "applog: ..." lines). Each line is the
// local date and time as YYYY/MM/DD HH:MM:SS, a blank, the text and a line
// feed when the text lacks one, written in one call to the plain output:
// standard error until the app host points it at the sink writer.
// Thread-safety: any thread.

#include <string_view>

namespace zolt::applog {

class Sink;

// Writes one plain line.
void Plain(std::string_view text);

// Sends plain lines to `out` from now on (StderrSink() at start); the app host
// passes SinkWriter(). Not owned: `out` must outlive its use as the output;
// once this returns, no plain line is being written to the previous one.
void SetPlainOutput(Sink& out);

}  // namespace zolt::applog
