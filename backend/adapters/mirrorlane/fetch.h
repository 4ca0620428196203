#pragma once
// Fetching from a mirror lane for the verified stores: the two production
// origins, the lane client whose every request and redirect stays inside one
// origin and lane, the checksum document read, and the resumable download
// into an owner-only part file that is hashed as it is written.
//
//   auto origins = TRY(mirrorlane::ProductionOrigins());
//   netproxy::Client client = TRY(mirrorlane::Client(OwnerTransport(), origins.at("global"), "ffmpeg", 3));
//   std::string want = TRY(mirrorlane::FetchSums(ctx, client, sums_url, "a.zip", 30s, 256 * 1024));
//   sha256::Sha256 hash;
//   int64_t bytes = TRY(mirrorlane::StreamToPart(ctx, client, asset_url, part, hash, 10min, cap));
//
// Thread-safety: every function may be called from any thread; a hash and a
// part file belong to one caller at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "backend/adapters/mirrorlane/mirrorlane.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/netproxy/http.h"
#include "backend/primitives/sha256/sha256.h"

namespace zolt::mirrorlane {

// The two built-in production origins by CDN id, "cn" and "global" (build
// settings). Error: "production origin %q: <cause>" for one that does not
// pass ProductionOrigin.
Result<std::map<std::string, Origin>> ProductionOrigins();

// "cn" when `region`, trimmed and upper-cased, is "CN"; else "global".
std::string CDNForRegion(std::string_view region);

// A lane client: the transport is wrapped so it refuses every request outside
// `origin` and `lane` ("mirrorlane: refusing request outside the approved
// origin/lane: <cause>"), and at most `max_redirects` redirects are followed
// ("too many redirects"), each target checked by ValidateRequestURL. Errors:
// "mirrorlane: nil transport; pass the lane's round tripper explicitly",
// "mirrorlane: transport has no response header timeout; build it once per
// owner with OwnerTransport" (a standard transport without that limit), and
// the segment error of an invalid lane.
Result<netproxy::Client> Client(std::shared_ptr<netproxy::RoundTripper> transport, const Origin& origin,
                                std::string_view lane, int max_redirects);

// A failed fetch: kind "network" or "integrity" and the cause. Text: kind,
// ": ", the cause's text; unwraps to the cause.
struct FetchError final : ErrorNode {
  FetchError(std::string kind, Error err) : kind(std::move(kind)), err(std::move(err)) {}
  std::string kind;
  Error err;
  std::string Text() const override { return kind + ": " + err.Text(); }
  std::span<const Error> Unwrap() const override { return {&err, 1}; }
};
inline constexpr std::string_view kFetchNetwork = "network";
inline constexpr std::string_view kFetchIntegrity = "integrity";
// The kind of the FetchError inside `err`, or "" when there is none.
std::string FetchErrorKind(const Error& err);

// "download exceeds the size hard cap", wrapped by every cap error of StreamToPart.
extern const Error ErrDownloadCap;

// GET of the checksum document at `url` (Accept "text/plain", Cache-Control
// "no-cache") within `timeout`; returns the digest written for `asset`: the
// first line (trimmed) whose text after its first "  ", trimmed and without
// one leading "*", equals `asset`. Errors are FetchErrors: "network" for a
// failed send, "checksum doc %s: HTTP %d" or a read failure; "integrity" for
// "checksum doc Content-Length %d exceeds %d", "checksum doc exceeds %d
// bytes", "asset %s not found in checksum doc" and "checksum doc carries a
// non-sha256 digest for %s".
Result<std::string> FetchSums(const ctx::Context& context, const netproxy::Client& client, const std::string& url,
                              std::string_view asset, std::chrono::nanoseconds timeout, int64_t cap);

// Resumable GET of `url` into the owner-only file `part`, feeding `hash`. A
// non-regular entry at `part` is removed first; an existing regular part is
// resumed (Range "bytes=<size>-") after its bytes seed the hash. 200 starts
// over; 206 must start at the part's size ("206 response: %w", "206 response
// starts at byte %d, requested %d"); 416 succeeds only when its Content-Range
// total equals the part's size, else the part is removed ("416 response does
// not confirm the partial is complete (Content-Range %q vs %d bytes on disk);
// discarded it"); other statuses fail "HTTP %d". A part, declared length or
// stream above `cap` fails wrapping ErrDownloadCap. Returns the bytes in the
// part. Every error is a FetchError: "integrity" for the cap, else "network".
Result<int64_t> StreamToPart(const ctx::Context& context, const netproxy::Client& client, const std::string& url,
                             const std::filesystem::path& part, sha256::Sha256& hash, std::chrono::nanoseconds timeout,
                             int64_t cap);

// Whether `err` wraps a passed deadline or a network time-out.
bool IsTimeoutErr(const Error& err);

}  // namespace zolt::mirrorlane
