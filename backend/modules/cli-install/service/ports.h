#pragma once
// The package service: the three replaceable ports of the managed package
// mode (profile registry, package runtime, toolchain install gate) and the
// rules that say which profiles the mode may offer.
//
//   InstallRegistry(impl::NewEmbeddedRegistry());            // program start
//   auto profile = ApprovedProfile("klipra", ModuleOff);      // a sub-command
//
// Thread-safety: any thread. One reader-writer lock guards the three ports;
// reads share it, setters take it alone. Ports are called outside it.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/modules/cli-install/api/package.h"

namespace zolt::cliinstall::service {

using ToolchainGate = std::function<bool()>;
// Tells, for a package id, whether its module is off.
using ModulePredicate = std::function<bool(std::string_view id)>;

void InstallRegistry(std::shared_ptr<const api::ProfileRegistry> registry);
std::shared_ptr<const api::ProfileRegistry> InstalledRegistry();
void InstallRuntime(std::shared_ptr<const api::Runtime> runtime);
std::shared_ptr<const api::Runtime> InstalledRuntime();
void InstallToolchainGate(ToolchainGate gate);
ToolchainGate InstalledToolchainGate();

// True without a gate, else the gate's answer.
bool ToolchainInstallAllowed();

// api::ErrInvalidID for an empty id, ".", "..", or one holding "/" or "\".
Result<void> ValidateProfileID(std::string_view id);

// The approved profiles (loaded, id equal to the file name without ".yaml",
// non-empty title) in file name order, skipping ids whose module is off.
// Errors: "profile_registry_unavailable", "embedded_profiles: <cause>",
// "embedded_profile \"<id>\": <cause>", "embedded_profile \"<id>\": id
// mismatch". `module_off` may be empty.
Result<std::vector<api::Profile>> ApprovedProfiles(const ModulePredicate& module_off);

// The approved profile of `id`. Errors: ValidateProfileID's; api::ErrModuleOff;
// "profile_registry_unavailable"; "package_unknown: <id>".
Result<api::Profile> ApprovedProfile(std::string_view id, const ModulePredicate& module_off);

// Installs the managed policy's "toolchainInstallAllowed" as this service's
// gate, then this service's ToolchainInstallAllowed as the install pipeline's.
void WireManagedToolchainInstallGate();

}  // namespace zolt::cliinstall::service
