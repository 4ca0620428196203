#pragma once
// The part of a store operation both verified stores share: the coded error
// their Ensure returns, the lane order and the walk over both CDNs with its
// failure notes, and one lane's acquisition — checksum document, resumable
// download, digest comparison — ending in a payload file the digest endorses.
//
// Thread-safety: any thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/mirrorlane/mirrorlane.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/netproxy/http.h"

namespace zolt::mirrorlane {

// A store failure: an upper snake case Code with the store's prefix
// ("FFMPEG_", "MCPB_") and the cause. Text: code, ": ", the cause's text.
struct CodedError final : ErrorNode {
  CodedError(std::string code, Error err) : Code(std::move(code)), Err(std::move(err)) {}
  std::string Code;
  Error Err;
  std::string Text() const override { return Code + ": " + Err.Text(); }
  std::span<const Error> Unwrap() const override { return {&Err, 1}; }
};
Error Coded(std::string_view code, Error err);
Error Coded(std::string_view code, std::string text);
// The code of the CodedError inside `err`, or "".
std::string CodeOf(const Error& err);

// A store's time-outs; a value of zero or less takes the default.
struct StoreTimeouts {
  std::chrono::nanoseconds Sums{};       // One checksum document fetch; default 30 s.
  std::chrono::nanoseconds Acquire{};    // One bundle download; default 10 min.
  std::chrono::nanoseconds Operation{};  // One whole ensure operation; default 15 min.

  StoreTimeouts WithDefaults() const;
};

// The CDN ids in the order a request tries them: the region's CDN first when
// the snapshot is fresh, else "global" first.
std::vector<std::string> LaneOrder(std::string_view region, bool fresh);

// Runs `attempt` on each CDN of `order` until one succeeds. A missing origin
// is noted ("<id>: missing origin"), as is each failure ("<id>: <text>"). An
// ended context stops with "<prefix>_ACQUIRE_NETWORK" and its error; a code
// in `stop_codes` is returned unchanged. After both: "<prefix>_VERIFY_INTEGRITY"
// when any failure had that code, else "<prefix>_ACQUIRE_NETWORK", with
// "all <what> mirror transactions failed: <notes joined by "; ">".
template <class T>
Result<T> TryLanes(const ctx::Context& context, const std::map<std::string, Origin>& origins,
                   const std::vector<std::string>& order, std::string_view prefix, std::string_view what,
                   const std::vector<std::string>& stop_codes,
                   const std::function<Result<T>(const std::string& id, const Origin& origin)>& attempt);

struct AcquireSpec {
  std::string prefix;  // "FFMPEG" or "MCPB".
  std::string asset;   // The file name SHA256SUMS lists.
  std::string sums_url;
  std::string asset_url;
  std::filesystem::path staging;
  std::string payload_ext;  // ".zip", ".mcpb".
  std::chrono::nanoseconds sums_timeout{};
  std::chrono::nanoseconds acquire_timeout{};
  int64_t sums_cap = 0;
  int64_t download_cap = 0;
};
struct Acquired {
  std::filesystem::path payload;  // staging/<h><ext>, <h> from the asset URL.
  std::string digest;             // Lower-case hex of the delivered bytes.
};
// Fetches the endorsed digest, streams the asset into staging/<h>.part
// (resuming one left before), renames it to the payload and compares the
// digests ignoring case. Errors (CodedError): integrity failures of the
// checksum document or the download cap (the part removed), the mismatch
// "mirror-consistent sha256 mismatch for %s: SHA256SUMS endorses %s,
// delivered bytes hash to %s" (the payload removed) as _VERIFY_INTEGRITY;
// other fetch failures as _ACQUIRE_NETWORK ("acquire[ timeout] <url>: ..."
// for the download, whose part stays); the rename as _STORE_IO.
Result<Acquired> AcquireVerified(const ctx::Context& context, const netproxy::Client& client, const AcquireSpec& spec);

}  // namespace zolt::mirrorlane

#include "backend/adapters/mirrorlane/acquire_inl.h"
