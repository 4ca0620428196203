#pragma once
// The shared request records of the integration services: the session patch
// and rename requests with their checks, the cancel request every service
// takes, and the empty result.

#include <optional>
#include <string>

#include "backend/contract/errors/result.h"
#include "backend/contract/integration/codec.h"

namespace zolt::integration {

// Request ids longer than this are refused.
inline constexpr std::size_t kMaxRequestIDBytes = 128;

struct PatchSessionRequest {
  std::string session_id{};
  PatchText name{};
  std::optional<bool> pinned{};    // Left out when null.
  std::optional<bool> archived{};  // Left out when null.
  PatchText icon{};
  std::string request_id{};        // Left out when empty.

  // The first failure, in this order: "session_id is required" (blank after
  // trimming), "request_id exceeds 128 bytes", "a title write cannot be
  // combined with pinned/archived/icon". A missing request id is allowed.
  Result<void> Validate() const;
  // Whether this is a tracked title change: a name is set and the trimmed
  // request id is not empty.
  bool TransitionRequested() const;
  static const RecordDescriptor& Descriptor();
};

struct RenameSessionRequest {
  std::string session_id{};
  std::optional<std::string> name{};  // Always written, null when absent.
  std::string request_id{};           // Always written.

  // The first failure, in this order: "session_id is required",
  // "request_id is required" (both blank after trimming), "request_id exceeds
  // 128 bytes" (measured untrimmed). The name is not checked.
  Result<void> Validate() const;
  static const RecordDescriptor& Descriptor();
};

// The request of every service's CancelRequests.
struct CancelRequest {
  std::string request_id{};
  std::string domain{};
  static const RecordDescriptor& Descriptor();
};

// The result of operations that return nothing: {}.
struct Empty {
  static const RecordDescriptor& Descriptor();
};

// `text` without leading and trailing white space.
std::string_view TrimSpace(std::string_view text);

}  // namespace zolt::integration
