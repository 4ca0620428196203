#pragma once
// Versions found in free text (program output, file names, manifest fields)
// and their order: the numeric core as in semantic versioning, build metadata
// ignored, and the product's own prerelease channels in a fixed order
// ("pre" before "beta", both before the release: 1.1.0-pre.3 < 1.1.0-beta.1 <
// 1.1.0-beta.65 < 1.1.0). Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace zolt::semver {

// The first version token (three dot-joined runs of digits, optionally one
// "-" or "+" and a run of letters, digits, dots and hyphens) in `text` after
// trimming, or empty text when there is none.
std::string ParseToken(std::string_view text);

// -1, 0 or 1 as the version in `a` orders before, equal to or after the one in
// `b`. A text without a valid version orders before any valid one; two such
// texts are equal. Never fails.
int Compare(std::string_view a, std::string_view b);

// The release channel a program version's own form names: "stable" for
// 1.2.3 (build metadata ignored), "beta" for 1.2.3-beta[.N], "pre" for
// 1.2.3-pre[.]N, where N has no leading zero; none for any other form.
std::optional<std::string> ReleaseChannel(std::string_view version);

}  // namespace zolt::semver
