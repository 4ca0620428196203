#include "backend/modules/cli-install/impl/registry.h"

namespace zolt::cliinstall::impl {
namespace {

class EmbeddedRegistry final : public api::ProfileRegistry {
 public:
  Result<std::vector<std::string>> Names() const override { return profiles::EmbeddedProfiles(); }
  Result<api::Profile> Load(std::string_view id) const override {
    return ToPackageProfile(TRY(profiles::LoadEmbeddedProfile(id)));
  }
};

}  // namespace

api::Profile ToPackageProfile(const profiles::Profile& profile) {
  return api::Profile{.id = profile.id,
                      .title = profile.metadata.title,
                      .description = profile.metadata.description,
                      .homepage = profile.metadata.homepage,
                      .target_version = profile.expect.version,
                      .env = profile.env,
                      .raw = profile};
}

std::shared_ptr<const api::ProfileRegistry> NewEmbeddedRegistry() { return std::make_shared<EmbeddedRegistry>(); }

}  // namespace zolt::cliinstall::impl
