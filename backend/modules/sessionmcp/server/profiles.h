#pragma once
// The profile table of the session MCP server: each JSON-RPC profile with the
// key of its route token, its route prefix, the server name the engine
// registers it under (also its "initialize" name) and its "initialize" title.
// Private to the server's .cpp files.

#include <array>
#include <string_view>

namespace zolt::sessionmcp::server {

struct ProfileRow {
  std::string_view profile;
  std::string_view token;
  std::string_view prefix;
  std::string_view server_name;
  std::string_view title;
};

inline constexpr std::array<ProfileRow, 7> kProfileTable = {{
    {"sessions", "path", "/mcp/", "zolt-sessions", "Zolt Sessions"},
    {"computer-use", "computer", "/mcp/computer-use/", "computer-use", "Computer Use"},
    {"image-generation", "image", "/mcp/image-generation/", "image-generation", "AI Image Generation"},
    {"chart-generation", "chart", "/mcp/chart-generation/", "chart-generation", "Chart SVG Generation"},
    {"speech-generation", "speech", "/mcp/speech-generation/", "speech-generation", "AI Speech & Voice Cloning"},
    {"browser-pane", "browser", "/mcp/zolt-browser/", "zolt-browser", "Zolt Browser"},
    {"agent-context", "agent", "/mcp/agent-context/", "agent-context", "Agent Context"},
}};

// The account-connectors route: a token and a URL, served by its own handler.
inline constexpr ProfileRow kAccountConnectors = {"account-connectors", "account", "/mcp/account-connectors/",
                                                  "zolt-account-connectors", ""};

}  // namespace zolt::sessionmcp::server
