#pragma once
// The engine's session transcripts, "sessions/<id>.jsonl" in the agent home,
// read directly: the header (first line) of one transcript gives the
// session's working directory, and the store listing tells which sessions
// are gone. Only the first line is read, through one open handle compared
// with the path's entry, so a file swapped while it is read is refused.
//
// Thread-safety: pure functions over the file system; any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::sessionmcp::transcript {

// The read budget of a header line.
inline constexpr std::size_t kHeaderBudget = 16384;

struct SessionHeader {
  std::string type{};
  std::string id{};
  std::string cwd{};
  std::string surface{};
};

// The header of the transcript at `path`, which must name session `id`.
// Errors: "session header is unavailable", "session header changed during
// read", "session header exceeds the read budget", "session header is
// invalid", "session workspace is unavailable". `swap_for_test` runs between
// the look at the path and the open.
Result<SessionHeader> ReadSessionHeader(const std::filesystem::path& path, std::string_view id,
                                        const std::function<void()>& swap_for_test = {});

// 1 to 128 letters, digits, "-" and "_", and no reserved device name.
bool SafeSessionID(std::string_view id);

// The working directory of a session from its transcript header, trimmed;
// empty whenever it cannot be learned.
std::string SessionCWD(const std::filesystem::path& agent_home, std::string_view id);

struct StoreListing {
  std::set<std::string> names{};  // Lower-cased entry names.
  bool populated = false;         // Holds a lower-case UUID transcript that is not a directory.
};
// Nullopt when the "sessions" directory cannot be listed.
std::optional<StoreListing> SessionStoreListing(const std::filesystem::path& agent_home);

// The ids (trimmed, safe) whose transcript is not in a populated store; an
// unreadable or never-populated store reports none.
std::set<std::string> SessionTranscriptsMissing(const std::filesystem::path& agent_home,
                                                const std::vector<std::string>& ids);
bool SessionTranscriptMissing(const std::filesystem::path& agent_home, std::string_view id);

}  // namespace zolt::sessionmcp::transcript
