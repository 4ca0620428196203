#include "backend/modules/session/impl/pre_switches.h"

#include <array>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/contract/errors/error.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/boundedread/boundedread.h"

namespace zolt::session {
namespace {

struct Registered {
  std::string_view name;
  bool fallback;
};

constexpr std::array<Registered, 3> kRegistry = {{
    {kUnifiedSessionEventStream, false},
    {"memory-provenance-gate", false},
    {"memory-recycle-bin", false},
}};

const Registered* Lookup(std::string_view name) {
  for (const auto& entry : kRegistry) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// The overrides of a pre_switches.json, or the reason they are not usable.
struct Overrides {
  std::map<std::string, bool, std::less<>> values;
  std::string problem;  // Empty when the file was usable or missing.
};

Overrides ReadOverrides(const std::filesystem::path& file) {
  Overrides out;
  std::error_code ec;
  if (file.empty() || !std::filesystem::exists(file, ec)) return out;
  auto text = boundedread::ReadBoundedFile(file, kPreSwitchesFileLimit, "pre-switch file");
  if (!text) {
    out.problem = text.error().Text();
    return out;
  }
  auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    out.problem = "not a JSON object";
    return out;
  }
  auto version = doc.find("version");
  auto overrides = doc.find("overrides");
  if (version == doc.end() || !version->is_number_integer() || *version != 1 || overrides == doc.end() ||
      !overrides->is_object()) {
    out.problem = "needs version 1 and an overrides object";
    return out;
  }
  for (auto it = overrides->begin(); it != overrides->end(); ++it) {
    if (it->is_boolean()) out.values.insert_or_assign(it.key(), it->get<bool>());
  }
  return out;
}

void NoteIgnored(const std::filesystem::path& file, std::string_view why) {
  applog::For("preswitch").Warn("pre-switch overrides ignored", {{"path", file.string()}, {"reason", std::string(why)}});
}

std::mutex installed_mu;
std::shared_ptr<const PreSwitchAPI> installed;  // Guarded by installed_mu.

}  // namespace

bool PreSwitches::Enabled(std::string_view name, bool fallback) const {
  const Registered* registered = Lookup(name);
  if (registered == nullptr) return fallback;
  if (!options_.overrides_honoured) return registered->fallback;
  const Overrides overrides = ReadOverrides(options_.file);
  if (!overrides.problem.empty() && !noted_malformed_.exchange(true)) NoteIgnored(options_.file, overrides.problem);
  auto it = overrides.values.find(name);
  return it == overrides.values.end() ? registered->fallback : it->second;
}

bool OverridesHonoured(std::string_view, bool release_integrity, std::string_view channel, bool channel_found) {
  if (!release_integrity) return true;
  return channel_found && channel == "pre";
}

PreSwitchAPI::PreSwitchAPI(Options options) : options_(std::move(options)) {
  Overrides loaded = ReadOverrides(options_.file);
  if (!loaded.problem.empty()) NoteIgnored(options_.file, loaded.problem);
  overrides_ = std::move(loaded.values);
}

bool PreSwitchAPI::Honoured() const { return options_.honoured && options_.honoured(); }

bool PreSwitchAPI::Enabled(std::string_view name, bool fallback) const {
  const Registered* registered = Lookup(name);
  if (registered == nullptr) return fallback;
  if (!Honoured()) return registered->fallback;
  if (options_.blocked && !options_.blocked(name).empty()) return registered->fallback;
  auto it = overrides_.find(name);
  return it == overrides_.end() ? registered->fallback : it->second;
}

void to_json(nlohmann::json& out, const PreSwitchSnapshot& snapshot) {
  out = nlohmann::json{{"Honoured", snapshot.honoured}, {"Switches", snapshot.switches}};
}

PreSwitchSnapshot PreSwitchAPI::List() {
  PreSwitchSnapshot snapshot{.honoured = Honoured(), .switches = {}};
  for (const Registered& entry : kRegistry) {
    snapshot.switches.emplace(std::string(entry.name), Enabled(entry.name, entry.fallback));
  }
  return snapshot;
}

shell::bindings::TypeDescription<PreSwitchAPI> PreSwitchAPI::Describe() {
  return {"PreSwitchAPI", {shell::bindings::Method<&PreSwitchAPI::List>("List")}};
}

void InstallPreSwitch(std::shared_ptr<const PreSwitchAPI> api) {
  const std::lock_guard lock(installed_mu);
  installed = std::move(api);
}

bool PreSwitchEnabled(std::string_view name, bool fallback) {
  std::shared_ptr<const PreSwitchAPI> api;
  {
    const std::lock_guard lock(installed_mu);
    api = installed;
  }
  return api ? api->Enabled(name, fallback) : fallback;
}

}  // namespace zolt::session
