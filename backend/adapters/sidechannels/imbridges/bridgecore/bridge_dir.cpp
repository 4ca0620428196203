#include "backend/adapters/sidechannels/imbridges/bridgecore/bridge_dir.h"

#include "backend/adapters/noderuntime/lookup.h"

namespace zolt::sidechannels::bridgecore {

std::optional<std::filesystem::path> ResolveBridgeDirFrom(std::string_view name,
                                                          const std::filesystem::path& executable) {
  if (executable.empty()) return std::nullopt;
  for (const std::filesystem::path& resources : noderuntime::CandidateResourceDirs(executable)) {
    const std::filesystem::path dir = resources / name;
    std::error_code ec;
    if (std::filesystem::symlink_status(dir / kBridgeScript, ec).type() != std::filesystem::file_type::not_found &&
        !ec) {
      return dir;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> ResolveBridgeDir(std::string_view name) {
  return ResolveBridgeDirFrom(name, noderuntime::ExecutablePath());
}

}  // namespace zolt::sidechannels::bridgecore
