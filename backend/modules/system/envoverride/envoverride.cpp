#include "backend/modules/system/envoverride/envoverride.h"

#include "backend/adapters/sidecar/embedded.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/boundedread/boundedread.h"

namespace zolt::system::envoverride {
namespace {

constexpr std::string_view kProductionFloor = "production floor";

}  // namespace

OverrideRead ReadEnvironmentOverride(const std::filesystem::path& agent_home) {
  if (sidecar::ReleaseIntegrityEnabled() || ascii::TrimSpace(agent_home.native()).empty()) return {};
  Result<std::string> read =
      boundedread::ReadBoundedFile(agent_home / kOverrideFile, kOverrideLimit, "environment override");
  if (!read) {
    if (errors::Is(read.error(), errors::ErrNotExist)) return {};
    return {.text = {}, .problem = read.error().Text()};
  }
  return {.text = std::string(ascii::TrimSpace(*read)), .problem = {}};
}

std::string LoadEnvironmentOverride(const std::filesystem::path& agent_home) {
  return ReadEnvironmentOverride(agent_home).text;
}

buildenv::Resolution ResolveEnvironment(const std::filesystem::path& agent_home) {
  if (sidecar::ReleaseIntegrityEnabled()) {
    return {buildenv::Production(), {false, std::string(kProductionFloor) + " (release build)"}};
  }
  const OverrideRead read = ReadEnvironmentOverride(agent_home);
  buildenv::Resolution resolved = buildenv::ResolveExplained(read.text);
  if (resolved.selection.source == kProductionFloor) {
    if (!read.problem.empty()) {
      resolved.selection.source = std::string(kProductionFloor) + " (debug lab override unreadable: " + read.problem + ")";
    } else if (!read.text.empty()) {
      resolved.selection.source = std::string(kProductionFloor) + " (debug lab override names no environment)";
    }
  }
  return resolved;
}

}  // namespace zolt::system::envoverride
