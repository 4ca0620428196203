#pragma once
// The app host's start-up repair of stored credentials: every credential file
// of the agent home that others may read is restricted to its owner. Owners
// so far: the user's gateway secret ("gateway token"). Blocking file I/O;
// any thread.

#include <filesystem>

namespace zolt::system::credentials {

// Restricts the stored credential files of `agent_home` to their owner; a
// missing file is skipped. A failure is logged (never the secret) and the
// other owners are still repaired. An empty path touches nothing.
void HardenStoredCredentials(const std::filesystem::path& agent_home);

}  // namespace zolt::system::credentials
