#pragma once
// The check that the browser the window needs is there, run while the shell
// application is created and before any window or browser process exists.
#include <string>
#include "backend/contract/errors/result.h"
#include "backend/platform/cdp/version.h"
#include "backend/primitives/applog/logger.h"

namespace zolt::preflight {

// The oldest major version with everything the window relies on: the Fetch
// domain, page bindings and the new headless mode.
inline constexpr int kMinimumMajor = 112;

// "chromium is not installed; install the Debian package chromium"
extern const Error ErrChromiumNotInstalled;

// Asks `binary` for its version. Passes (returning it) when the binary runs
// and reports a major version of at least kMinimumMajor, logging at debug level
// "Chromium version '<v>' installed. Minimum version required: 112.";
// otherwise logs why at error level and returns ErrChromiumNotInstalled.
// Nothing is installed or offered. Blocks for the version run; any thread.
[[nodiscard]] Result<cdp::BrowserVersion> PreflightChecks(const std::string& binary, const applog::Logger& logger);

}  // namespace zolt::preflight
