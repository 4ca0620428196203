// Entry of the test variant of the desktop program, which only tests build.
// With ZOLT_STANDIN_TEST=1 it lets a test point the managed package mode at
// its own world before the entry runs: extra install profiles from
// ZOLT_TEST_PROFILES_DIR, the loopback mirror origins of ZOLT_TEST_MIRROR_ORIGINS
// (a JSON object of CDN id to URL) for those profiles' mirror lanes, the
// certificate authority of ZOLT_TEST_CA_FILE for their downloads, and a file
// ZOLT_TEST_AUDIT_FILE that receives every audit event as a JSON line. The
// release program has none of these reads, so nothing in the field can
// redirect a download.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/entry/entry.h"
#include "backend/adapters/cliinstall/installtask/task.h"
#include "backend/adapters/cliinstall/lanes/lane_contract.h"
#include "backend/adapters/cliinstall/profiles/profile.h"
#include "backend/adapters/mirrorlane/mirrorlane.h"
#include "backend/modules/cli-install/impl/registry.h"
#include "backend/modules/cli-install/service/ports.h"
#include "backend/primitives/auditport/auditport.h"
#include "backend/primitives/netproxy/transport.h"

namespace {

namespace fs = std::filesystem;
using namespace zolt;
using namespace zolt::cliinstall;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

[[noreturn]] void Refuse(const std::string& what) {
  std::fprintf(stderr, "zolt test variant: %s\n", what.c_str());
  std::exit(70);
}

// The embedded profiles and those of a directory ("<id>.yaml"), which win.
class TestRegistry final : public api::ProfileRegistry {
 public:
  explicit TestRegistry(std::map<std::string, profiles::Profile> extra) : extra_(std::move(extra)) {}
  Result<std::vector<std::string>> Names() const override {
    std::vector<std::string> names = profiles::EmbeddedProfiles();
    for (const auto& [name, profile] : extra_) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
  }
  Result<api::Profile> Load(std::string_view id) const override {
    const std::string name = std::string(id) + ".yaml";
    if (const auto found = extra_.find(name); found != extra_.end()) return impl::ToPackageProfile(found->second);
    return impl::ToPackageProfile(TRY(profiles::LoadEmbeddedProfile(id)));
  }

 private:
  std::map<std::string, profiles::Profile> extra_;
};

bool UsesMirror(const profiles::Profile& profile) {
  for (const auto& [name, def] : profile.sources.defs) {
    if (def.kind == "officecli_mirror") return true;
  }
  return false;
}

void ConfigureTestWorld() {
  if (Env("ZOLT_STANDIN_TEST") != "1") return;

  std::shared_ptr<netproxy::RoundTripper> transport;
  if (const std::string ca = Env("ZOLT_TEST_CA_FILE"); !ca.empty()) {
    netproxy::TransportOptions options = netproxy::DefaultTransportOptions();
    options.ca_file_for_test = ca;
    transport = std::make_shared<netproxy::Transport>(std::move(options));
    installtask::SetSharedTransportForTest(transport);
  }

  std::map<std::string, std::string> origins;
  if (const std::string raw = Env("ZOLT_TEST_MIRROR_ORIGINS"); !raw.empty()) {
    const nlohmann::json parsed = nlohmann::json::parse(raw, nullptr, false);
    if (!parsed.is_object()) Refuse("ZOLT_TEST_MIRROR_ORIGINS is not a JSON object");
    for (const auto& [id, url] : parsed.items()) {
      if (!url.is_string()) Refuse("ZOLT_TEST_MIRROR_ORIGINS holds a value that is not text");
      origins[id] = url.get<std::string>();
    }
    if (auto checked = mirrorlane::TestOrigins(origins); !checked) Refuse(checked.error().Text());
  }

  if (const std::string dir = Env("ZOLT_TEST_PROFILES_DIR"); !dir.empty()) {
    std::map<std::string, profiles::Profile> extra;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
      if (entry.path().extension() != ".yaml") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      Result<profiles::Profile> profile = profiles::DecodeProfile(text.str());
      if (!profile) Refuse(entry.path().string() + ": " + profile.error().Text());
      if (!origins.empty() && UsesMirror(*profile)) {
        installtask::SetMirrorLaneForTest(profile->id, lanes::OfficeLaneContract().WithApprovedOriginsForTest(origins),
                                          transport);
      }
      extra.emplace(entry.path().filename().string(), std::move(*profile));
    }
    if (ec) Refuse("ZOLT_TEST_PROFILES_DIR: " + ec.message());
    service::InstallRegistry(std::make_shared<TestRegistry>(std::move(extra)));
  }

  if (const std::string audit = Env("ZOLT_TEST_AUDIT_FILE"); !audit.empty()) {
    auditport::SetEmitter([audit](const auditport::Event& event) {
      static std::mutex mu;
      nlohmann::ordered_json fields = nlohmann::ordered_json::object();
      for (const auditport::Field& field : event.fields) {
        std::visit([&](const auto& value) { fields[field.key] = value; }, field.value);
      }
      const std::lock_guard lock(mu);
      std::ofstream(audit, std::ios::app)
          << nlohmann::ordered_json{{"name", event.name}, {"module", event.module}, {"fields", fields}}.dump() << "\n";
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  ConfigureTestWorld();
  return zolt::entry::Run(argc, argv);
}
