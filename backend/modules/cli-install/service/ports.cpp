#include "backend/modules/cli-install/service/ports.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>

#include "backend/adapters/cliinstall/installtask/task.h"
#include "backend/modules/managed-settings/process/process.h"
#include "backend/primitives/quote/quote.h"

namespace zolt::cliinstall::service {
namespace {

struct Ports {
  std::shared_mutex mu;
  std::shared_ptr<const api::ProfileRegistry> registry;  // Guarded by mu.
  std::shared_ptr<const api::Runtime> runtime;           // Guarded by mu.
  ToolchainGate gate;                                    // Guarded by mu.
};

Ports& Held() {
  static Ports* const ports = new Ports;
  return *ports;
}

constexpr std::string_view kYAMLSuffix = ".yaml";

}  // namespace

void InstallRegistry(std::shared_ptr<const api::ProfileRegistry> registry) {
  const std::unique_lock lock(Held().mu);
  Held().registry = std::move(registry);
}

std::shared_ptr<const api::ProfileRegistry> InstalledRegistry() {
  const std::shared_lock lock(Held().mu);
  return Held().registry;
}

void InstallRuntime(std::shared_ptr<const api::Runtime> runtime) {
  const std::unique_lock lock(Held().mu);
  Held().runtime = std::move(runtime);
}

std::shared_ptr<const api::Runtime> InstalledRuntime() {
  const std::shared_lock lock(Held().mu);
  return Held().runtime;
}

void InstallToolchainGate(ToolchainGate gate) {
  const std::unique_lock lock(Held().mu);
  Held().gate = std::move(gate);
}

ToolchainGate InstalledToolchainGate() {
  const std::shared_lock lock(Held().mu);
  return Held().gate;
}

bool ToolchainInstallAllowed() {
  const ToolchainGate gate = InstalledToolchainGate();
  return !gate || gate();
}

Result<void> ValidateProfileID(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string_view::npos) {
    return Fail(api::ErrInvalidID);
  }
  return Ok();
}

Result<std::vector<api::Profile>> ApprovedProfiles(const ModulePredicate& module_off) {
  const std::shared_ptr<const api::ProfileRegistry> registry = InstalledRegistry();
  if (!registry) return Fail("profile_registry_unavailable");
  Result<std::vector<std::string>> names = registry->Names();
  if (!names) return Fail(errors::Wrap(names.error(), "embedded_profiles"));
  std::sort(names->begin(), names->end());
  std::vector<api::Profile> approved;
  for (std::string_view name : *names) {
    std::string id(name.ends_with(kYAMLSuffix) ? name.substr(0, name.size() - kYAMLSuffix.size()) : name);
    if (module_off && module_off(id)) continue;
    Result<api::Profile> profile = registry->Load(id);
    if (!profile) return Fail(errors::Wrap(profile.error(), fmt::format("embedded_profile {}", quote::Quote(id))));
    if (profile->id != id) return Fail(fmt::format("embedded_profile {}: id mismatch", quote::Quote(id)));
    if (profile->title.empty()) continue;
    approved.push_back(std::move(*profile));
  }
  return approved;
}

Result<api::Profile> ApprovedProfile(std::string_view id, const ModulePredicate& module_off) {
  TRY(ValidateProfileID(id));
  if (module_off && module_off(id)) return Fail(api::ErrModuleOff);
  const std::shared_ptr<const api::ProfileRegistry> registry = InstalledRegistry();
  if (!registry) return Fail("profile_registry_unavailable");
  Result<api::Profile> profile = registry->Load(id);
  if (!profile || profile->id != id || profile->title.empty()) return Fail(fmt::format("package_unknown: {}", id));
  return profile;
}

void WireManagedToolchainInstallGate() {
  InstallToolchainGate([] { return managedsettings::ProcessGoverned().ToolchainInstallAllowed(); });
  installtask::SetToolchainInstallGate([] { return ToolchainInstallAllowed(); });
}

}  // namespace zolt::cliinstall::service
