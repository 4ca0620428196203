#pragma once
// The page side of renderer recovery: the start URL marked with a recovery
// generation, and the check of the page's "zolt:renderer-ready:<generation>"
// message that confirms a reloaded page is alive. Plain functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/primitives/netproxy/url.h"

namespace zolt::shell::recoveryhooks {

inline constexpr std::string_view kGenerationKey = "zoltRecoveryGeneration";
inline constexpr std::string_view kReadyPrefix = "zolt:renderer-ready:";

// `start` with its query key "zoltRecoveryGeneration" set to `generation`:
// earlier values of that key dropped, other pairs kept in order.
std::string MarkedStartURL(const netproxy::URL& start, std::uint64_t generation);

// The generation a ready message confirms, or nullopt when the message is to
// be dropped: not the prefix followed by a canonical decimal, 0, not the
// last committed generation, or a sender or source URL that is not the start
// page (scheme, host, path) marked with that generation.
std::optional<std::uint64_t> ReadyGeneration(std::string_view message, std::uint64_t committed,
                                             const netproxy::URL& start, std::string_view sender_url,
                                             std::string_view source_url);

}  // namespace zolt::shell::recoveryhooks
