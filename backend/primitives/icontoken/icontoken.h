#pragma once
// Icon keys that sessions and profiles store: empty, or at most 64 bytes of
// the form `name` or `name:variant`, each part a non-empty run of lower-case
// ASCII letters, digits and "-". Pure functions; any thread.

#include <cstddef>
#include <string_view>

namespace zolt::icontoken {

inline constexpr std::size_t kMaxKeyBytes = 64;

// Whether `key` is a valid icon key (empty included).
bool Valid(std::string_view key);

// Whether `text` is non-empty and every byte is a-z, 0-9 or "-".
bool ValidSlug(std::string_view text);

}  // namespace zolt::icontoken
