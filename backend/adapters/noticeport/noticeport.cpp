#include "backend/adapters/noticeport/noticeport.h"

#include <atomic>
#include <memory>

namespace zolt::noticeport {
namespace {

// The process-wide sink slot, empty at start.
std::atomic<std::shared_ptr<const Sink>> sink_slot;

}  // namespace

void SetSink(Sink sink) {
  sink_slot.store(sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr);
}

bool Notify(std::string_view title, std::string_view body) {
  // The copy keeps a sink alive while it runs, even if it is replaced meanwhile.
  const std::shared_ptr<const Sink> sink = sink_slot.load();
  if (!sink) return false;
  (*sink)(title, body);
  return true;
}

}  // namespace zolt::noticeport
