#pragma once
// Reading the small JSON files of this module. Internal: included by the
// module's sources only, so nlohmann stays out of its public headers.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zolt::noderuntime {

// The first JSON value of the first `limit` bytes of `path`, what follows it
// unread; nullopt when the file cannot be opened or no value decodes.
std::optional<nlohmann::json> ReadFirstValue(const std::filesystem::path& path, std::size_t limit);

// Up to `limit` bytes of `path` (limit + 1 asked, so a caller can see that
// the file is larger); nullopt when it cannot be read.
std::optional<std::string> ReadUpTo(const std::filesystem::path& path, std::size_t limit);

// The whole of `text` as one JSON value; nullopt when it is not one.
std::optional<nlohmann::json> DecodeWhole(const std::string& text);

// The text member `key` of `object`: "" when absent; nullopt when of another type.
std::optional<std::string> TextMember(const nlohmann::json& object, const char* key);
// Whether member `key` of `object` is the integer `value`.
bool IntegerMemberIs(const nlohmann::json& object, const char* key, std::int64_t value);

}  // namespace zolt::noderuntime
