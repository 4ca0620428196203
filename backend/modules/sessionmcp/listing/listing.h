#pragma once
// Session listing and transcript search for the agent: "list_sessions" lists
// the user's other sessions newest first with title, directory, mode and
// flags; "search_transcripts" finds the sessions whose transcript mentions a
// text and returns a snippet around the first mention. Both read the engine
// and overlay the desktop's own session metadata; the calling session is
// never listed. Also the session title rule and the JSON writer of the tool
// answers.
//
//   listing::Sessions sessions({.engine = &engine, .meta = meta, .caller_session_id = caller});
//   std::string answer = TRY(sessions.ListSessions(call, R"({"limit":10})"));
//
// Thread-safety: any thread; no state of its own.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/contract/errors/result.h"
#include "backend/modules/session/meta/session_meta.h"
#include "backend/modules/sessionmcp/engineapi/engineapi.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sessionmetaapi {
class SessionMetaAPI;
}

namespace zolt::sessionmcp::listing {

// Compact JSON with <, > and & written as they are.
Result<std::string> MarshalToolJSON(const nlohmann::ordered_json& value);

// The calling session of a tool call: the verified caller, else the session
// the page shows, else empty.
using CallerSessionID = std::function<std::string(const ctx::Context& call)>;

struct Deps {
  const engineapi::Engine* engine = nullptr;         // Required.
  sessionmetaapi::SessionMetaAPI* meta = nullptr;    // Optional.
  CallerSessionID caller_session_id{};
};

// One session of the engine's list, as far as it is read here.
struct Summary {
  std::string id{};
  std::string name{};
  std::string cwd{};
  std::string modified_iso{};
  std::string first_message{};
  std::string source{};
  std::string surface{};
  std::string current_surface{};
};

struct ListedSession {
  std::string id{};
  std::string title{};
  std::string cwd{};
  std::string modified_iso{};
  bool archived = false;
  std::string im_channel{};
  std::string surface{};
  std::string birth_surface{};
};
nlohmann::ordered_json ToJSON(const ListedSession& session);

struct ArchivedIDs {
  std::set<std::string> ids{};
  bool known = false;  // False: the engine has no archived rows listing.
};

class Sessions {
 public:
  explicit Sessions(Deps deps) : deps_(std::move(deps)) {}

  Result<std::string> ListSessions(const ctx::Context& call, std::string_view arguments) const;
  Result<std::string> SearchTranscripts(const ctx::Context& call, std::string_view arguments) const;

  // At most `count` sessions other than the caller's, archived ones only when asked.
  Result<std::vector<ListedSession>> FetchSessions(const ctx::Context& call, bool include_archived, int count) const;
  Result<ArchivedIDs> FetchArchivedSessionIDs(const ctx::Context& call) const;

 private:
  Deps deps_;
};

// The first message whose text contains `folded_query` (case-folded), as the
// trimmed window of 120 bytes around the match, cut to 400 bytes.
std::optional<std::string> FirstSnippet(const std::vector<std::string>& texts, std::string_view folded_query);

// The custom name, else the engine's name, else the first message's title, else "Untitled".
std::string SessionTitle(const Summary& summary, const sessionmeta::SessionMeta* meta);
// The first non-blank line, at most 50 characters then "…"; empty for "(no messages)".
std::string DeriveTitleFromFirstMessage(std::string_view text);

}  // namespace zolt::sessionmcp::listing
