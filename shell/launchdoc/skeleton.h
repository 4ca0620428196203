#pragma once
#include <string_view>

namespace zolt::launchdoc {

// The layout skeleton the launch splash shows while the page loads.
std::string_view LaunchStructureMarkup();

}  // namespace zolt::launchdoc
