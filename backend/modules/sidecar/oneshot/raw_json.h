#pragma once
// The bytes of JSON values exactly as the engine wrote them, for records the
// desktop passes on without re-encoding (outbox entries, deletion receipts).
// Both functions expect text that has already been checked to be valid JSON;
// on anything else they give nothing.
//
// Thread-safety: pure functions; any thread.

#include <optional>
#include <string_view>
#include <vector>

namespace zolt::sidecar::oneshot {

// The text of the value of top-level member `key` of a JSON object (the last
// one when the key repeats, as decoders take it); none when absent. Keys are
// compared as written between their quotes.
std::optional<std::string_view> RawMember(std::string_view object, std::string_view key);

// The texts of the elements of a JSON array, in order; none when `array` is
// not an array.
std::optional<std::vector<std::string_view>> RawElements(std::string_view array);

}  // namespace zolt::sidecar::oneshot
