#pragma once
// The adapters behind the OfficeCLI readiness service's ports: Engine over the
// install pipeline and the shared coordinator of managed command-line
// installs, Registrar over the session MCP server's managed registrar, Prober
// and Skills over the OfficeCLI probe and skill installer, Environment over
// managed policy. None keeps state of its own beyond what it is given.
//
// Thread-safety: any thread; the coordinator, the inner registrar and the
// policy object do their own locking.

#include <memory>
#include <optional>
#include <string>

#include "backend/adapters/cliinstall/opcoordinator/coordinator.h"
#include "backend/adapters/officecli/registrar.h"
#include "backend/modules/officecli/service/ports.h"

namespace zolt::managedsettings {
class ManagedSettings;
}

namespace zolt::officecli::impl {

// The only home-relative path Probe looks at.
inline constexpr std::string_view kProbePath = ".officecli/bin/officecli";

class Engine final : public service::Engine {
 public:
  // Without a coordinator no install starts.
  explicit Engine(std::optional<cliinstall::opcoordinator::OperationCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}

  // The embedded "officecli" profile.
  zolt::Result<service::Profile> LoadProfile() override;
  Proof RecoverLocal(const ctx::Context& context, const service::Profile& profile,
                     const std::string& dest_root) override;
  zolt::Result<std::shared_ptr<service::Operation>> StartOrJoin(const ctx::Context& context,
                                                                const service::Profile& profile,
                                                                const std::string& contract_id,
                                                                const std::string& dest_root,
                                                                service::Options options) override;

 private:
  std::optional<cliinstall::opcoordinator::OperationCoordinator> coordinator_;
};

class Registrar final : public service::Registrar {
 public:
  // Without an inner registrar quiesce and resume do nothing and every
  // registration fails.
  explicit Registrar(std::shared_ptr<ManagedRegistrar> inner) : inner_(std::move(inner)) {}

  Result<void> QuiesceManagedOffice(const ctx::Context& context) override;
  zolt::Result<service::Registration> RegisterManagedOffice(const ctx::Context& context,
                                                            const service::Candidate& candidate) override;
  Result<void> ResumeManagedOffice(const ctx::Context& context) override;

 private:
  std::shared_ptr<ManagedRegistrar> inner_;
};

// Probes only kProbePath (".exe" added on Windows-style names, launch check
// within 8 s); any other path answers "resolve-path".
class Prober final : public service::Prober {
 public:
  service::ProbeResult Probe(const std::string& path) override;
};

class Skills final : public service::SkillInstaller {
 public:
  Result<void> InstallSkill(const std::string& agent_dir) override;
};

class Environment final : public service::Environment {
 public:
  // `policy` must outlive the adapter.
  explicit Environment(managedsettings::ManagedSettings& policy) : policy_(policy) {}
  // Whether managed policy leaves the "self-update" module on.
  bool SelfUpdateEnabled() override;

 private:
  managedsettings::ManagedSettings& policy_;
};

}  // namespace zolt::officecli::impl
