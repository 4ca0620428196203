#pragma once
// The grant file: where a local program running as the same user finds the
// product bridge's URL and a grant for the current boot. Owner-only (0600),
// written whole through a private temporary file, never through a link.

#include <filesystem>
#include <string>

#include "backend/modules/sessionmcp/productbridge/gate.h"

namespace zolt::sessionmcp::productbridge {

inline constexpr std::string_view kGrantFileName = "product-bridge.json";
inline constexpr std::string_view kGrantSchema = "zolt.product_bridge.grant.v1";

// Beside the agent home for the default one; inside its "desktop" directory
// for any other. Empty for an empty directory.
std::filesystem::path GrantFilePath(const std::filesystem::path& agent_home);

// Issues a grant for the absolute agent home and writes the file. Failures
// are logged at warn level and returned; they never stop the route.
Result<void> PublishGrantFile(Gate& gate, const std::string& url, const std::filesystem::path& agent_home);

// Removes the file when it is a regular file; a directory, link or other
// file of that name stays. Errors are ignored.
void RetractGrantFile(const std::filesystem::path& agent_home);

}  // namespace zolt::sessionmcp::productbridge
