#pragma once
// External entries: a zolt:// link from the command line, from a later launch
// handed over by the single-instance receiver, or from the system's URL-open
// callback, read into the one place of the page it asks for. Parsing never
// fails: a malformed, foreign or unsafe link becomes an "error" entry whose
// reason the page shows. No part of a query that looks like a secret is ever
// copied into an entry.
//
//   for (Entry e : ParseLaunchArgs(args)) queue(e.WithSource("initial_launch"));
//   Entry e = ParseURL("zolt://code?cwd=/repo&pane=diff");  // "new_session", Path "/code?pane=diff"
//
// Pure functions on values; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zolt::externalentry {

inline constexpr std::string_view kKindRoute = "route";
inline constexpr std::string_view kKindSession = "session";
inline constexpr std::string_view kKindNewSession = "new_session";
inline constexpr std::string_view kKindFocus = "focus";
inline constexpr std::string_view kKindError = "error";

inline constexpr std::string_view kSourceInitialLaunch = "initial_launch";
inline constexpr std::string_view kSourceSecondInstance = "second_instance";
inline constexpr std::string_view kSourceProtocol = "protocol";

struct Entry {
  std::int64_t version = 1;
  std::string kind{};
  std::string source{};
  std::string surface{};     // "chat" or "code" for surface links.
  std::string path{};        // The page route with its query.
  std::string session_id{};  // Kind "session".
  std::string cwd{};         // An absolute workspace directory (code surface only).
  std::string reason{};      // Kind "error".
  std::string target{};      // Kind "error": a cleaned, shortened echo of what was asked for.

  // A copy whose source is `source` trimmed of white space.
  Entry WithSource(std::string_view source) const;

  bool operator==(const Entry&) const = default;
};

// The entry as the page receives it: "version" and "kind" always, the other
// keys only when not empty.
nlohmann::json ToJSON(const Entry& entry);

// One entry per argument that starts like a URL ("<scheme>://"), in argument
// order; switches, paths and words are ignored.
std::vector<Entry> ParseLaunchArgs(const std::vector<std::string>& args);

// The entry for one link; an "error" entry when it is refused.
Entry ParseURL(std::string_view text);

// Whether the administrator's list of surfaces admits the entry: an empty
// list or an entry without surface always passes; otherwise an item, trimmed,
// must equal the surface ignoring case.
bool SurfaceAllowed(const std::vector<std::string>& allowed, const Entry& entry);

// An "error" entry with `reason`, keeping the entry's source and naming its
// surface (or its trimmed path when it has none) as the target.
Entry BlockedEntry(std::string_view reason, const Entry& entry);

}  // namespace zolt::externalentry
