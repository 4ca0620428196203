#include "backend/primitives/envcontract/envcontract.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/bindingsafe/held.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::envcontract {
namespace {

constexpr std::array<std::string_view, 8> kLanes = {kLaneKernelSidecar, kLaneNodeBridge, kLaneWextornInstall,
                                                    kLaneWextornRun,    kLaneManagedCLI, kLaneGitTool,
                                                    kLaneHostMutation,  kLaneSystemProbe};

struct ConflictKey {
  std::string_view key;
  std::vector<std::string_view> stripped_in;

  bool StrippedIn(std::string_view lane) const {
    return std::find(stripped_in.begin(), stripped_in.end(), lane) != stripped_in.end();
  }
};

// In this order: with case ignored, the first matching row wins. Built once,
// then only read.
const std::vector<ConflictKey>& ConflictKeys() {
  static const std::vector<ConflictKey> keys = [] {
    const std::vector<std::string_view> node = {kLaneNodeBridge, kLaneWextornInstall, kLaneWextornRun, kLaneManagedCLI,
                                                kLaneHostMutation};
    const std::vector<std::string_view> git = {kLaneGitTool};
    return std::vector<ConflictKey>{
        {"NODE_OPTIONS", node},
        {"NODE_EXTRA_CA_CERTS", {}},
        {"NPM_CONFIG_REGISTRY", {}},
        {"npm_config_registry", {}},
        {"NPM_CONFIG_USERCONFIG", {}},
        {"npm_config_proxy", {}},
        {"GIT_DIR", git},
        {"GIT_WORK_TREE", git},
        {"GIT_INDEX_FILE", git},
        {"GIT_OBJECT_DIRECTORY", git},
        {"GIT_COMMON_DIR", git},
        {"GIT_ALTERNATE_OBJECT_DIRECTORIES", git},
    };
  }();
  return keys;
}

// The one conflict family, stripped in every lane.
constexpr std::string_view kConflictPrefix = "VEZEVAZO_";
constexpr std::array<std::string_view, 2> kObservedPrefixes = {"NPM_CONFIG_", "npm_config_"};
constexpr std::string_view kReleasable = "NODE_OPTIONS";
constexpr std::string_view kAllowVariable = "ZOLT_ENV_ALLOW";

constexpr std::string_view kStripped = "env_key_stripped";
constexpr std::string_view kAllowed = "env_key_allowed";
constexpr std::string_view kObserved = "env_key_observed";
constexpr std::string_view kSettingsRefused = "env_key_settings_allow_refused";
constexpr std::string_view kAllowRefused = "env_key_allow_refused";

bool Registered(std::string_view lane) { return std::find(kLanes.begin(), kLanes.end(), lane) != kLanes.end(); }

void CheckLane(std::string_view lane, std::string_view action) {
  if (Registered(lane)) return;
  throw Panic(fmt::format("envcontract: unregistered lane {} — the lane set is closed (EE-P3); register the lane in "
                          "backend/primitives/envcontract before {} with it",
                          quote::Quote(lane), action));
}

std::string ToUpper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const utf8::DecodedRune r = utf8::DecodeRune(text);
    const UChar32 upper = u_toupper(static_cast<UChar32>(r.rune));
    char buf[4];
    std::size_t n = 0;
    U8_APPEND_UNSAFE(buf, n, upper);
    out.append(buf, n);
    text.remove_prefix(r.length);
  }
  return out;
}

const ConflictKey* MatchConflict(std::string_view key, bool fold_case) {
  for (const ConflictKey& row : ConflictKeys()) {
    if (KeysEqualForPlatform(key, row.key, fold_case)) return &row;
  }
  return nullptr;
}

bool HasPrefixByRule(std::string_view key, std::string_view prefix, bool fold_case) {
  return key.size() >= prefix.size() && KeysEqualForPlatform(key.substr(0, prefix.size()), prefix, fold_case);
}

// --- Hooks and telemetry ---

struct ProviderSlot {
  std::mutex mu;
  std::shared_ptr<const AllowProvider> provider;  // Guarded by mu.
};
// Per process: the allow provider shapes the environment of every child it starts.
ProviderSlot& Providers() {
  static ProviderSlot* const slot = new ProviderSlot;
  return *slot;
}

struct Telemetry {
  std::mutex mu;
  std::optional<applog::Logger> logger;  // Guarded by mu.
  std::set<std::string> seen;            // Guarded by mu; only grows.
};
// Per process, so each event, lane and key is logged once in the process's life.
Telemetry& TelemetryState() {
  static Telemetry* const state = new Telemetry;
  return *state;
}

void Record(std::string_view event, std::string_view lane, std::string_view key) {
  Telemetry& state = TelemetryState();
  std::string triple = fmt::format("{}{}{}{}{}", event, '\0', lane, '\0', key);
  applog::Logger logger;
  {
    auto held = bindingsafe::Hold(state.mu);
    if (!state.seen.insert(std::move(triple)).second) return;
    if (state.logger) logger = *state.logger;
  }
  logger.Info(event, {{"lane", lane}, {"key", key}});
}

std::vector<std::string> ProviderItems() {
  std::shared_ptr<const AllowProvider> provider;
  {
    ProviderSlot& slot = Providers();
    std::lock_guard lock(slot.mu);
    provider = slot.provider;
  }
  return provider && *provider ? (*provider)() : std::vector<std::string>{};
}

// --- Building ---

void Release(std::string_view lane, std::string_view item, std::string_view refusal, bool fold_case,
             std::set<std::string_view>& released) {
  const std::string_view trimmed = utf8::TrimUnicodeSpace(item);
  if (trimmed.empty()) return;
  if (const ConflictKey* row = MatchConflict(trimmed, fold_case)) {
    if (row->key == kReleasable) {
      released.insert(row->key);
    } else {
      Record(refusal, lane, row->key);
    }
    return;
  }
  const std::string upper = ToUpper(trimmed);
  if (upper.starts_with(kConflictPrefix)) Record(refusal, lane, upper);
}

std::set<std::string_view> AllowedReleases(std::string_view lane, const EnvList& env, bool fold_case) {
  std::set<std::string_view> released;
  for (const std::string& item : ProviderItems()) Release(lane, item, kSettingsRefused, fold_case, released);
  if (auto allow = EffectiveValueForPlatform(env, kAllowVariable, fold_case); allow && !allow->empty()) {
    std::string_view rest = *allow;
    for (;;) {
      const std::size_t comma = rest.find(',');
      Release(lane, rest.substr(0, comma), kAllowRefused, fold_case, released);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return released;
}

enum class Mode { kRetained, kFull };

void ObservePresentRosterKeys(std::string_view lane, const EnvList& env, bool fold_case, Mode mode) {
  std::vector<std::string> reported;
  auto reported_by_rule = [&](std::string_view key) {
    return std::any_of(reported.begin(), reported.end(),
                       [&](const std::string& seen) { return KeysEqualForPlatform(seen, key, fold_case); });
  };
  auto reported_exactly = [&](const std::string& key) {
    return std::find(reported.begin(), reported.end(), key) != reported.end();
  };
  for (const ConflictKey& row : ConflictKeys()) {
    if (mode == Mode::kRetained && row.StrippedIn(lane)) continue;
    if (reported_by_rule(row.key)) continue;
    if (auto value = EffectiveValueForPlatform(env, row.key, fold_case); value && !value->empty()) {
      Record(kObserved, lane, row.key);
      reported.emplace_back(row.key);
    }
  }
  for (const std::string& entry : env) {
    const KV kv = SplitKV(entry);
    if (!kv.ok || kv.value.empty()) continue;
    const std::string upper = ToUpper(kv.key);
    if (upper.starts_with(kConflictPrefix)) {
      // The family is stripped in every lane, so a build has none left to report.
      if (reported_exactly(upper) || mode == Mode::kRetained) continue;
      Record(kObserved, lane, upper);
      reported.push_back(upper);
      continue;
    }
    const bool observed_family = std::any_of(kObservedPrefixes.begin(), kObservedPrefixes.end(), [&](auto prefix) {
      return HasPrefixByRule(kv.key, prefix, fold_case);
    });
    if (!observed_family || reported_exactly(upper) || MatchConflict(kv.key, fold_case) != nullptr) continue;
    if (auto value = EffectiveValueForPlatform(env, kv.key, fold_case); value && !value->empty()) {
      Record(kObserved, lane, upper);
      reported.push_back(upper);
    }
  }
}

BuildReport BuildForPlatformReport(std::string_view lane, const EnvList& env, bool fold_case) {
  CheckLane(lane, "spawning");
  const std::set<std::string_view> released = AllowedReleases(lane, env, fold_case);
  BuildReport report;
  auto strip = [&](const std::string& key) {
    Record(kStripped, lane, key);
    if (std::find(report.stripped.begin(), report.stripped.end(), key) == report.stripped.end()) {
      report.stripped.push_back(key);
    }
  };
  for (const std::string& entry : env) {
    const KV kv = SplitKV(entry);
    if (!kv.ok) {
      report.env.push_back(entry);
      continue;
    }
    if (const std::string upper = ToUpper(kv.key); upper.starts_with(kConflictPrefix)) {
      strip(upper);
      continue;
    }
    const ConflictKey* row = MatchConflict(kv.key, fold_case);
    if (row != nullptr && row->StrippedIn(lane)) {
      if (released.contains(row->key)) {
        Record(kAllowed, lane, row->key);
        report.env.push_back(entry);
      } else {
        strip(std::string(row->key));
      }
      continue;
    }
    report.env.push_back(entry);
  }
  ObservePresentRosterKeys(lane, report.env, fold_case, Mode::kRetained);
  return report;
}

}  // namespace

EnvList Build(std::string_view lane, const EnvList& env) { return BuildForPlatformReport(lane, env, true).env; }

BuildReport BuildWithReport(std::string_view lane, const EnvList& env) {
  return BuildForPlatformReport(lane, env, true);
}

void Observe(std::string_view lane, const EnvList& env) { ObserveForPlatform(lane, env, true); }

void ObserveForPlatform(std::string_view lane, const EnvList& env, bool fold_case) {
  CheckLane(lane, "observing");
  ObservePresentRosterKeys(lane, env, fold_case, Mode::kFull);
}

KV SplitKV(std::string_view entry) {
  const std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) return {};
  return {.key = std::string(entry.substr(0, eq)), .value = std::string(entry.substr(eq + 1)), .ok = true};
}

EnvList SetValue(EnvList list, std::string_view key, std::string_view value) {
  return SetValueForPlatform(std::move(list), key, value, true);
}

EnvList SetValueForPlatform(EnvList list, std::string_view key, std::string_view value, bool fold_case) {
  std::erase_if(list, [&](const std::string& entry) {
    const KV kv = SplitKV(entry);
    return kv.ok && KeysEqualForPlatform(kv.key, key, fold_case);
  });
  list.push_back(fmt::format("{}={}", key, value));
  return list;
}

std::optional<std::string> EffectiveValue(const EnvList& list, std::string_view key) {
  return EffectiveValueForPlatform(list, key, true);
}

std::optional<std::string> EffectiveValueForPlatform(const EnvList& list, std::string_view key, bool fold_case) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    KV kv = SplitKV(*it);
    if (kv.ok && KeysEqualForPlatform(kv.key, key, fold_case)) return std::move(kv.value);
  }
  return std::nullopt;
}

bool KeysEqual(std::string_view a, std::string_view b) { return KeysEqualForPlatform(a, b, true); }

bool KeysEqualForPlatform(std::string_view a, std::string_view b, bool fold_case) {
  if (!fold_case) return a == b;
  while (!a.empty() && !b.empty()) {
    const utf8::DecodedRune ra = utf8::DecodeRune(a);
    const utf8::DecodedRune rb = utf8::DecodeRune(b);
    if (ra.rune != rb.rune && u_foldCase(static_cast<UChar32>(ra.rune), U_FOLD_CASE_DEFAULT) !=
                                  u_foldCase(static_cast<UChar32>(rb.rune), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    a.remove_prefix(ra.length);
    b.remove_prefix(rb.length);
  }
  return a.empty() && b.empty();
}

void SetSettingsAllowProvider(AllowProvider provider) {
  std::shared_ptr<const AllowProvider> next;
  if (provider) next = std::make_shared<const AllowProvider>(std::move(provider));
  ProviderSlot& slot = Providers();
  std::lock_guard lock(slot.mu);
  slot.provider.swap(next);
}

void SetLogger(std::optional<applog::Logger> logger) {
  Telemetry& state = TelemetryState();
  auto held = bindingsafe::Hold(state.mu);
  state.logger = std::move(logger);
}

void ResetTelemetryForTest() {
  Telemetry& state = TelemetryState();
  auto held = bindingsafe::Hold(state.mu);
  state.seen.clear();
}

}  // namespace zolt::envcontract
