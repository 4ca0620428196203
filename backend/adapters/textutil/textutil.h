#pragma once
// Small text functions many modules share: random hexadecimal identifiers, the
// millisecond clock, ASCII trimming and lowering, character counting and
// environment reads.
// None of them fails on any input except where noted. Any thread; the clock
// and the random source are replaced only before concurrent use (tests).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"

namespace zolt::textutil {

// Fills `out` completely with random bytes, or fails.
using RandomSource = std::function<Result<void>(std::span<std::uint8_t> out)>;
// The current time as Unix milliseconds.
using MillisClock = std::function<std::int64_t()>;

// `n` bytes of the random source as 2n lower-case hexadecimal characters; an
// error of the random source is returned as is. 0 gives empty text.
[[nodiscard]] Result<std::string> RandomHex(std::size_t n);

// 16 bytes of the system's cryptographic random generator as 32 lower-case
// hexadecimal characters; when that generator fails, "wx-" and the current
// Unix time in nanoseconds.
std::string GenWeixinID();

// The current time as Unix milliseconds: the system clock unless replaced.
std::int64_t NowMillis();

// Replace the clock / the random source; an empty function restores the
// default (the system clock / the system's cryptographic random generator).
void SetNowMillisForTest(MillisClock clock);
void SetRandomSourceForTest(RandomSource source);

// Bytes 9 to 13 and 32.
constexpr bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `text` without leading and trailing ASCII white space (IsSpace); other
// white space such as a no-break space stays.
std::string_view TrimSpace(std::string_view text);

// `text` with A-Z lowered; every other byte (non-ASCII included) unchanged.
std::string AsciiLower(std::string_view text);

// The number of characters of a UTF-8 text; each byte that does not start a
// valid sequence counts as one.
std::size_t CharCount(std::string_view text);

// The value of the environment variable `name` when it is set and non-empty
// (untrimmed), else `fallback`.
std::string EnvOr(const char* name, std::string_view fallback);

// Whether `key` is a valid icon key (icontoken::Valid).
bool ValidIconToken(std::string_view key);

}  // namespace zolt::textutil
