#pragma once
// Command-line switches of the desktop application that are not modes.
#include <string_view>

namespace zolt::apphost {

// Anywhere among the arguments: the desktop starts without showing its window,
// a later launch with it leaves the running one as it is, and a relaunch
// drops it.
inline constexpr std::string_view kStartHiddenSwitch = "--zolt-start-hidden";

}  // namespace zolt::apphost
