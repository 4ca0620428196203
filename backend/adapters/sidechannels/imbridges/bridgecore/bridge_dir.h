#pragma once
// Where an IM bridge's script lies: `<root>/<resources>/<name>/bridge.ts`, the
// roots being the running executable's directory and its parent, grandparent
// and great-grandparent, the resource names "resources" then "Resources"
// ("Resources" first under a root named "Contents"). The working directory is
// never searched: a bridge script planted wherever the program happens to be
// started would otherwise run as the user. Looks at the disk on every call;
// any thread.

#include <filesystem>
#include <optional>
#include <string_view>

namespace zolt::sidechannels::bridgecore {

inline constexpr std::string_view kBridgeScript = "bridge.ts";

// The first `<root>/<resources>/<name>` holding `bridge.ts` (any file type),
// for the executable at `executable`; nullopt when none does or the path is
// empty.
std::optional<std::filesystem::path> ResolveBridgeDirFrom(std::string_view name,
                                                          const std::filesystem::path& executable);
// ResolveBridgeDirFrom for the running executable.
std::optional<std::filesystem::path> ResolveBridgeDir(std::string_view name);

}  // namespace zolt::sidechannels::bridgecore
