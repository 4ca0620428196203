#include "backend/primitives/applog/sink.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace zolt::applog {
namespace {

class StderrSinkImpl final : public Sink {
 public:
  void Write(std::string_view line) override {
    // A line that standard error refuses is lost: there is nowhere to report it.
    while (!line.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }
};

struct SinkSlot {
  std::mutex mu;
  Sink* sink = &StderrSink();  // Guarded by mu; null drops lines.
};

// The process has one log sink: every logger writes through it. Like the
// sinks below it is never destroyed, since a task may still log while the
// process exits.
SinkSlot& Slot() {
  static SinkSlot* slot = new SinkSlot;
  return *slot;
}

class SinkWriterImpl final : public Sink {
 public:
  void Write(std::string_view line) override {
    SinkSlot& slot = Slot();
    const std::lock_guard lock(slot.mu);
    if (slot.sink != nullptr) slot.sink->Write(line);
  }
};

}  // namespace

Sink& StderrSink() {
  static StderrSinkImpl* sink = new StderrSinkImpl;  // Stateless: descriptor 2 is the process's.
  return *sink;
}

void SetSink(Sink* sink) {
  SinkSlot& slot = Slot();
  const std::lock_guard lock(slot.mu);
  slot.sink = sink;
}

Sink& SinkWriter() {
  static SinkWriterImpl* writer = new SinkWriterImpl;  // Stateless: it forwards to the process's sink.
  return *writer;
}

}  // namespace zolt::applog
