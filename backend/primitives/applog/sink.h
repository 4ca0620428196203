#pragma once
// The process-wide sink that receives every log line, and the writers around it.

#include <string_view>

namespace zolt::applog {

// Receives whole lines, one call per line. Write reports nothing: a line that
// cannot be written is lost, and the logging caller never learns of it.
// Write is called under the sink lock, so it must not log itself.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes each line to standard error in one call. Lives for the whole process.
Sink& StderrSink();

// Makes `sink` the process-wide sink (standard error at start); null drops
// every line from then on. Not owned: once SetSink returns, no line is being
// written to the previous sink, so the caller may destroy it. Any thread.
void SetSink(Sink* sink);

// Forwards each write to the current sink in one call under the sink lock, so
// lines of concurrent writers never interleave. Lives for the whole process.
Sink& SinkWriter();

}  // namespace zolt::applog
