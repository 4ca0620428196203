#include "backend/modules/session/impl/pre_switches.h"

#include <array>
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

constexpr std::array<Registered, 1> kRegistry = {{{kUnifiedSessionEventStream, false}}};

const Registered* Lookup(std::string_view name) {
  for (const auto& entry : kRegistry) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace

bool PreSwitches::Enabled(std::string_view name, bool fallback) const {
  const Registered* registered = Lookup(name);
  if (registered == nullptr) return fallback;
  if (!options_.overrides_honoured || options_.file.empty()) return registered->fallback;

  std::error_code ec;
  if (!std::filesystem::exists(options_.file, ec)) return registered->fallback;

  auto note = [&](std::string_view why) {
    if (noted_malformed_.exchange(true)) return;
    applog::For("preswitch").Warn("pre-switch overrides ignored",
                                  {{"path", options_.file.string()}, {"reason", std::string(why)}});
  };
  auto text = boundedread::ReadBoundedFile(options_.file, kPreSwitchesFileLimit, "pre-switch file");
  if (!text) {
    note(text.error().Text());
    return registered->fallback;
  }
  auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    note("not a JSON object");
    return registered->fallback;
  }
  auto version = doc.find("version");
  auto overrides = doc.find("overrides");
  if (version == doc.end() || !version->is_number_integer() || *version != 1 || overrides == doc.end() ||
      !overrides->is_object()) {
    note("needs version 1 and an overrides object");
    return registered->fallback;
  }
  auto value = overrides->find(std::string(name));
  if (value == overrides->end() || !value->is_boolean()) return registered->fallback;
  return value->get<bool>();
}

}  // namespace zolt::session
