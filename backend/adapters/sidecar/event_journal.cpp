#include "backend/adapters/sidecar/event_journal.h"

#include <cstddef>
#include <string>

#include "backend/contract/clock/clock.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar {
namespace {

constexpr std::size_t kMaxEvents = 200;
constexpr std::size_t kMaxDetailCodePoints = 400;

// The first `limit` code points of `text` and "…" when it has more.
std::string TruncateDetail(std::string_view text) {
  std::size_t offset = 0;
  for (std::size_t count = 0; count < kMaxDetailCodePoints; ++count) {
    if (offset >= text.size()) return std::string(text);
    offset += utf8::DecodeRune(text.substr(offset)).length;
  }
  if (offset >= text.size()) return std::string(text);
  return std::string(text.substr(0, offset)) + "…";
}

}  // namespace

void EventJournal::Add(std::string_view kind, std::string_view detail) {
  SidecarEvent event{.at = clock::System().Now(), .kind = std::string(kind), .detail = TruncateDetail(detail)};
  const std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
  while (events_.size() > kMaxEvents) events_.pop_front();
}

std::vector<SidecarEvent> EventJournal::Snapshot() const {
  const std::lock_guard lock(mu_);
  return {events_.begin(), events_.end()};
}

}  // namespace zolt::sidecar
