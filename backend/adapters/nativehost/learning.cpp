#include "backend/adapters/nativehost/learning.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

namespace zolt::nativehost {
namespace {

constexpr std::string_view kPolicyVersionUnavailable = "policy-version-unavailable";
constexpr std::string_view kGenerationExhausted = "generation-exhausted";

bool LowerHexDigest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

LearningSource::LearningSource(Reader reader, Fingerprint fingerprint)
    : reader_(std::move(reader)), fingerprint_(std::move(fingerprint)) {}

LearningSource::Reading LearningSource::Read() const {
  const Reading unavailable{.enabled = false, .digest = "", .reason = std::string(kPolicyVersionUnavailable)};
  try {
    if (!reader_ || !reader_()) return Reading{};
    if (!fingerprint_) return unavailable;
    Result<std::string> digest = fingerprint_();
    if (!digest || !LowerHexDigest(*digest)) return unavailable;
    return Reading{.enabled = true, .digest = std::move(*digest), .reason = ""};
  } catch (...) {
    // A failing policy source never fails a publication: learning is off.
    return unavailable;
  }
}

SwarmLearningState LearningSource::Publish(bool force) {
  for (;;) {
    std::shared_ptr<const SwarmLearningState> current = state_.load();
    const Reading reading = Read();
    if (state_.load() != current) continue;
    if (!force && current && current->enabled == reading.enabled && current->policy_digest == reading.digest &&
        current->reason == reading.reason) {
      return *current;
    }
    auto next = std::make_shared<SwarmLearningState>();
    next->enabled = reading.enabled;
    next->policy_digest = reading.digest;
    next->reason = reading.reason;
    if (!current) {
      next->generation = 1;
    } else if (current->generation == std::numeric_limits<std::uint64_t>::max()) {
      next->generation = current->generation;
      next->enabled = false;
      next->policy_digest.clear();
      next->reason = std::string(kGenerationExhausted);
    } else {
      next->generation = current->generation + 1;
    }
    std::shared_ptr<const SwarmLearningState> published = next;
    if (state_.compare_exchange_strong(current, published)) return *published;
  }
}

std::optional<SwarmLearningState> LearningSource::Current() const {
  const auto current = state_.load();
  if (!current) return std::nullopt;
  return *current;
}

bool MatchesLearningVersion(const std::optional<SwarmLearningState>& state, std::int64_t quote_version,
                            std::uint64_t quote_generation, const std::string& quote_digest) {
  if (!state || !state->enabled) return false;
  if (quote_version != 1 || quote_generation == 0 || !LowerHexDigest(quote_digest)) return false;
  return state->version == quote_version && state->generation == quote_generation &&
         state->policy_digest == quote_digest;
}

}  // namespace zolt::nativehost
