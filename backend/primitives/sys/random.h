#pragma once
// Random bytes from the kernel's cryptographic source, and random identifiers
// made of them. Thread-safety: any thread; the source of RandomHex is replaced
// only before concurrent use (tests).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "backend/contract/errors/result.h"

namespace zolt::sys {

// Fills `out` from the kernel's cryptographic random source. Error: "getrandom".
Result<void> RandomBytes(std::span<unsigned char> out);

// Fills `out` completely with random bytes, or fails.
using RandomSource = std::function<Result<void>(std::span<std::uint8_t> out)>;

// `n` bytes of the random source as 2n lower-case hexadecimal characters; an
// error of the random source is returned as is. 0 gives empty text.
[[nodiscard]] Result<std::string> RandomHex(std::size_t n);

// Replaces the source of RandomHex; an empty function restores RandomBytes.
void SetRandomSourceForTest(RandomSource source);

}  // namespace zolt::sys
