#pragma once
// Developer pre-switches: named booleans that a developer may turn on or off
// in `desktop/pre_switches.json` of the agent home,
//
//   {"version":1,"overrides":{"unified-session-event-stream":true}}
//
// while the build honours such overrides (local and pre-release builds). A
// switch has its registered default unless an override applies. The file is
// read afresh on every call, so a change is seen at the next one; a missing
// file means no overrides, and so does a malformed or oversized one (noted in
// the log once per reader, never a failed call). Thread-safe.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/bindings/describe.h"

namespace zolt::session {

// Off by default: the command plane and its event stream instead of the
// per-session socket.
inline constexpr std::string_view kUnifiedSessionEventStream = "unified-session-event-stream";

// The bound on the file's size.
inline constexpr std::int64_t kPreSwitchesFileLimit = 256 * 1024;

class PreSwitches {
 public:
  struct Options {
    std::filesystem::path file{};     // The pre_switches.json to read.
    bool overrides_honoured = false;  // False in release builds.
  };
  explicit PreSwitches(Options options) : options_(std::move(options)) {}

  // The switch's effective value: `fallback` for a name that is not
  // registered; otherwise the user's boolean override when overrides are
  // honoured and one is set, else the registered default.
  bool Enabled(std::string_view name, bool fallback) const;

 private:
  Options options_;
  mutable std::atomic<bool> noted_malformed_{false};
};

// Whether a build honours developer overrides: only local builds (no release
// integrity) and pre-release builds do.
bool OverridesHonoured(std::string_view version, bool release_integrity, std::string_view channel,
                       bool channel_found);

struct PreSwitchSnapshot {
  bool honoured = false;
  std::map<std::string, bool> switches;  // Every registered switch's effective value.
};
// {"Honoured": bool, "Switches": {name: bool}}.
void to_json(nlohmann::json& out, const PreSwitchSnapshot& snapshot);

// The governed pre-switch: the overrides of pre_switches.json are loaded once,
// when it is built; the honour gate is asked at every read, so a build that
// does not qualify reads the registered defaults and never touches the file.
class PreSwitchAPI {
 public:
  struct Options {
    std::filesystem::path file{};
    std::function<bool()> honoured{};  // Empty: overrides are never honoured.
    // A non-empty reason blocks one switch: it then reads its default.
    std::function<std::string(std::string_view name)> blocked{};
  };
  explicit PreSwitchAPI(Options options);

  // `fallback` for a name that is not registered; else the override when
  // honoured, set and not blocked; else the registered default.
  bool Enabled(std::string_view name, bool fallback) const;
  // Bound.
  PreSwitchSnapshot List();
  static shell::bindings::TypeDescription<PreSwitchAPI> Describe();

 private:
  bool Honoured() const;
  Options options_;
  std::map<std::string, bool, std::less<>> overrides_;  // Set once at construction.
};

// Makes `api` the process-wide pre-switch every PreSwitchEnabled reads.
void InstallPreSwitch(std::shared_ptr<const PreSwitchAPI> api);
// The installed pre-switch's answer, or `fallback` when none is installed.
bool PreSwitchEnabled(std::string_view name, bool fallback);

}  // namespace zolt::session
