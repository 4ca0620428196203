#include "shell/preflight/preflight.h"

#include <fmt/format.h>

namespace zolt::preflight {

const Error ErrChromiumNotInstalled = errors::New("chromium is not installed; install the Debian package chromium");

Result<cdp::BrowserVersion> PreflightChecks(const std::string& binary, const applog::Logger& logger) {
  auto version = cdp::ProbeVersion(binary);
  if (!version) {
    logger.Error("browser preflight failed", {{"binary", binary}, {"error", version.error()}});
    return Fail(ErrChromiumNotInstalled);
  }
  logger.Debug(fmt::format("Chromium version '{}' installed. Minimum version required: {}.", version->text,
                           kMinimumMajor));
  if (version->major < kMinimumMajor) {
    logger.Error("browser too old", {{"binary", binary}, {"version", version->text}});
    return Fail(ErrChromiumNotInstalled);
  }
  return version;
}

}  // namespace zolt::preflight
