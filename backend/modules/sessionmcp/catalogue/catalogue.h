#pragma once
// The tool catalogues of the "sessions" and "computer-use" profiles: names,
// titles, hints, input schemas and the descriptions the model reads to decide
// when and how to call each tool. Every call builds a new list, so a caller
// may change its copy freely.
//
// Pure functions; any thread.

#include <cstddef>
#include <vector>

#include "backend/modules/sessionmcp/server/server.h"

namespace zolt::sessionmcp::catalogue {

// The body cap of the web source fetch, which its description names.
inline constexpr std::size_t kWebSourceBodyCap = 32 * 1024;

// The fifteen fixed tools of the sessions profile, in their order.
std::vector<server::ToolDescriptor> McpToolDescriptors();
// The four computer-use tools, in their order.
std::vector<server::ToolDescriptor> ComputerUseToolDescriptors();

}  // namespace zolt::sessionmcp::catalogue
