#include "backend/appwiring/quitgate/payload.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace zolt::quitgate {
namespace {

using nlohmann::json;

// Each reader leaves `out` alone when the key is absent or null and fails on a
// value of the wrong type.
bool ReadUnsigned(const json& object, const char* key, std::uint64_t& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    out = it->get<std::uint64_t>();
    return true;
  }
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(it->get<std::int64_t>());
    return true;
  }
  return false;
}

bool ReadUnsigned(const json& object, const char* key, std::optional<std::uint64_t>& out) {
  std::uint64_t value = 0;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!ReadUnsigned(object, key, value)) return false;
  out = value;
  return true;
}

bool ReadSigned(const json& object, const char* key, std::optional<std::int64_t>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
    return true;
  }
  if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
    return true;
  }
  return false;
}

bool ReadText(const json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The first argument as a JSON object; nothing when there is none.
std::optional<json> FirstObject(const json& args) {
  if (!args.is_array() || args.empty()) return std::nullopt;
  const json& first = args.front();
  json value = first.is_string() ? json::parse(first.get_ref<const std::string&>(), nullptr, false) : first;
  if (!value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

template <>
std::optional<HostPayload> DecodePayload<HostPayload>(const json& args) {
  const std::optional<json> object = FirstObject(args);
  if (!object) return std::nullopt;
  HostPayload out;
  if (!ReadText(*object, "hostId", out.host_id) || !ReadText(*object, "incarnation", out.incarnation) ||
      !ReadUnsigned(*object, "generation", out.generation)) {
    return std::nullopt;
  }
  return out;
}

template <>
std::optional<SnapshotPayload> DecodePayload<SnapshotPayload>(const json& args) {
  const std::optional<json> object = FirstObject(args);
  if (!object) return std::nullopt;
  SnapshotPayload out;
  if (!ReadUnsigned(*object, "probeAttempt", out.probe_attempt) ||
      !ReadUnsigned(*object, "generation", out.generation) ||
      !ReadSigned(*object, "workingCount", out.working_count) || !ReadText(*object, "hostId", out.host_id) ||
      !ReadText(*object, "incarnation", out.incarnation)) {
    return std::nullopt;
  }
  return out;
}

template <>
std::optional<ConfirmationReceipt> DecodePayload<ConfirmationReceipt>(const json& args) {
  const std::optional<json> object = FirstObject(args);
  if (!object) return std::nullopt;
  ConfirmationReceipt out;
  if (!ReadUnsigned(*object, "generation", out.generation) || !ReadUnsigned(*object, "attempt", out.attempt) ||
      !ReadText(*object, "hostId", out.host_id) || !ReadText(*object, "incarnation", out.incarnation)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace zolt::quitgate
