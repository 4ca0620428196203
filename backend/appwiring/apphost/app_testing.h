#pragma once
// Test-only: what the tests that run the App with an engine give it.
#include <string_view>

namespace zolt::apphost {

// Managed settings whose feature profile switches the "self-update" module
// off, and with it the managed OfficeCLI's start-up install, which reaches for
// the release mirrors once the engine runs. For tests that are not about it.
inline constexpr std::string_view kOfficeStartupOff = R"({"featureProfile":{"disabled":{"self-update":true}}})";

}  // namespace zolt::apphost
