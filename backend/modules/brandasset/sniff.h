#pragma once
// Which picture type a downloaded brand asset is, judged by its bytes first
// and by what the server declared only for SVG, which has no byte signature.

#include <optional>
#include <string>
#include <string_view>

namespace zolt::brandasset {

// The picture type of `body`: the image type its first 512 bytes show
// (icon, BMP, GIF, WebP, PNG, JPEG, by their signatures); else
// "image/svg+xml" when `declared_type` (its parameters ignored) says so and
// the body begins like an SVG document; else none.
std::optional<std::string> SniffBrandAssetMime(std::string_view body, std::string_view declared_type);

}  // namespace zolt::brandasset
