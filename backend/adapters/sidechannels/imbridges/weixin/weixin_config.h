#pragma once
// The engine-side configuration of the WeChat channel, as pure steps over the
// decoded settings, for the bridge's settings transaction. Any thread.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/contract/errors/result.h"

namespace zolt::sidechannels::weixinbridge {

// The top-level mapping of a YAML text as JSON (null for an empty text).
// Error: yaml-cpp's parse error.
Result<nlohmann::ordered_json> DecodeYAML(std::string_view text);

// `base` with `overlay` merged over it: objects merge member by member at
// every depth, every other value of the overlay (lists too) replaces.
nlohmann::ordered_json MergeConfigMaps(const nlohmann::ordered_json& base, const nlohmann::ordered_json& overlay);

// 18 random bytes as 36 lower-case hexadecimal characters. Error: the random
// source's.
Result<std::string> GenWeixinSecret();

}  // namespace zolt::sidechannels::weixinbridge
