#include "backend/primitives/applog/plain.h"

#include <mutex>
#include <string>

#include "backend/primitives/applog/format_internal.h"
#include "backend/primitives/applog/sink.h"

namespace zolt::applog {
namespace {

struct PlainSlot {
  std::mutex mu;
  Sink* out = &StderrSink();  // Guarded by mu; never null.
};

// One for the process, like the log sink, and never destroyed either.
PlainSlot& Slot() {
  static PlainSlot* slot = new PlainSlot;
  return *slot;
}

}  // namespace

void Plain(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 21);
  internal::AppendStamp(line, internal::Now());
  line += ' ';
  line.append(text);
  if (text.empty() || text.back() != '\n') line += '\n';
  PlainSlot& slot = Slot();
  // Held across the write so that SetPlainOutput never returns while a line is
  // still going to the previous output. Taken before the sink lock, never after.
  const std::lock_guard lock(slot.mu);
  slot.out->Write(line);
}

void SetPlainOutput(Sink& out) {
  PlainSlot& slot = Slot();
  const std::lock_guard lock(slot.mu);
  slot.out = &out;
}

}  // namespace zolt::applog
