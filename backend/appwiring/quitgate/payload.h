#pragma once
// The payloads of the page events the quit gate receives, and how they are
// read from an event's argument list. The page may send a payload as a JSON
// object or as the text of one.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zolt::quitgate {

// "zolt:quit:session-host-ready", "zolt:quit:session-host-not-ready".
struct HostPayload {
  std::string host_id;                     // "hostId"
  std::string incarnation;                 // "incarnation"
  std::optional<std::uint64_t> generation;  // "generation", left out when absent
};

// "zolt:quit:session-snapshot".
struct SnapshotPayload {
  std::uint64_t probe_attempt = 0;           // "probeAttempt"
  std::uint64_t generation = 0;              // "generation"
  std::optional<std::int64_t> working_count;  // "workingCount"; required by the gate
  std::string host_id;                       // "hostId"
  std::string incarnation;                   // "incarnation"
};

// "zolt:quit:session-confirmation-received", "zolt:quit:session-confirmed",
// "zolt:quit:session-cancel".
struct ConfirmationReceipt {
  std::uint64_t generation = 0;  // "generation"
  std::uint64_t attempt = 0;     // "attempt"
  std::string host_id;           // "hostId"
  std::string incarnation;       // "incarnation"
};

// Reads the first of the event's arguments `args` (a JSON array) into T: a
// text is parsed as JSON, any other value is taken as it is. Nothing when
// there is no argument, the text is not JSON, the value is not an object, or a
// known key holds a value of the wrong type (a negative or fractional number
// for an unsigned key, for instance). Unknown keys are ignored; null counts as
// absent. Defined for the three payloads above.
template <typename T>
std::optional<T> DecodePayload(const nlohmann::json& args);
template <>
std::optional<HostPayload> DecodePayload<HostPayload>(const nlohmann::json& args);
template <>
std::optional<SnapshotPayload> DecodePayload<SnapshotPayload>(const nlohmann::json& args);
template <>
std::optional<ConfirmationReceipt> DecodePayload<ConfirmationReceipt>(const nlohmann::json& args);

}  // namespace zolt::quitgate
