#pragma once
// The resumable download of a direct source into an owner-only part file,
// hashed with SHA-256 while it is written. Requests and redirects are HTTPS
// only, at most three redirects.
//
// Thread-safety: any thread; one download per part file at a time (the task
// lock of the install keeps a second run out).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/netproxy/http.h"

namespace zolt::cliinstall::installtask {

struct Downloaded {
  int64_t bytes = 0;   // What the part file holds.
  std::string sha256;  // Of all of it, 64 lower-case hex digits.
};

// Called with the bytes held so far and the expected total (-1: unknown), at
// most every 100 ms and once at the end.
using DownloadProgress = std::function<void(int64_t bytes, int64_t total)>;

// A client for direct sources: `timeout` over the whole exchange (zero: none),
// redirects only to HTTPS and at most three of them.
netproxy::Client DirectClient(std::chrono::nanoseconds timeout);

// Downloads `url` into `part`, continuing from the bytes a part file already
// holds (Range "bytes=<held>-"). A 200 answer to a range request starts again
// from byte 0; a 416 answer whose "bytes */<size>" confirms the part as whole
// sends nothing more. A part longer than `known_size` (when not -1), or one a
// 416 does not confirm, is stale: it is deleted and the download starts over.
// `limit` bounds the whole download. Errors: "HTTP <status>", "open <path>:
// ...", "reopen partial: ...", "seed digest: ...", the transport's.
Result<Downloaded> StreamToPart(const ctx::Context& context, const netproxy::Client& client, const std::string& url,
                                const std::filesystem::path& part, int64_t known_size,
                                std::chrono::nanoseconds limit, const DownloadProgress& progress);

// The hash a checksum document gives `asset`: the first line (trimmed) whose
// text after its first two consecutive spaces, trimmed and without one
// leading "*", is exactly the asset name. Error: "asset <name> not found in
// checksum doc".
Result<std::string> ParseSha256Doc(std::string_view doc, std::string_view asset);

// GETs the checksum document at `url` (its first 1 MiB counts) and parses it.
// Errors: "fetch checksum doc <url>: ...", "fetch checksum doc <url>: HTTP
// <status>", "read checksum doc <url>: ...", "parse checksum doc <url>: ...".
Result<std::string> LookupSha256Doc(const ctx::Context& context, const netproxy::Client& client,
                                    const std::string& url, const std::string& asset);

}  // namespace zolt::cliinstall::installtask
