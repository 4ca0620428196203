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
#include <string_view>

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

}  // namespace zolt::session
