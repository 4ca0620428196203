#pragma once
// The identity of an event envelope (stream id, generation, sequence number,
// event id) read from its JSON text without building the document: the text
// is checked whole, but only the four top-level members are kept, so an
// envelope of megabytes costs one pass over its bytes. Internal to the bridge.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolt::sidecar::gatewaystream {

struct Identity {
  std::string stream_id{};   // "streamId"
  std::uint64_t generation = 0;
  std::uint64_t seq = 0;
  std::string event_id{};    // "eventId"
};

// None when `data` is not one JSON object (white space around it allowed), or
// when a member read here has another type than its own (null stands for
// absent). Texts may hold any bytes; escapes are decoded, a lone surrogate
// becoming U+FFFD.
std::optional<Identity> ReadIdentity(std::string_view data);

}  // namespace zolt::sidecar::gatewaystream
