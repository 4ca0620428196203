#pragma once
// The stand-in's MCP server (`officecli mcp`) and its .NET-failure knob.

#include <filesystem>

#include <nlohmann/json.hpp>

namespace zolt::standin::officecli {

// Serves JSON-RPC 2.0 on standard input and output until input ends. Records
// its pid and environment in <state>/mcp-start.jsonl and every message it
// receives in <state>/mcp.jsonl. Knobs: "mcp_hang" (a tool whose call is never
// answered), "mcp_exit" (a tool whose call ends the process), "mcp_ask_parent"
// (tools/call first sends a request to the parent and records the answer),
// "mcp_numeric_id" (tools/call is answered under a numeric id),
// "mcp_no_newline" (answers are separated by a blank, not a line feed).
int ServeMCP(const nlohmann::json& knobs, const std::filesystem::path& state);

// With the knob "dotnet_missing" naming `command`: prints what a missing .NET
// runtime prints and returns 1; otherwise returns -1.
int DotnetMissing(const nlohmann::json& knobs, const std::string& command);

}  // namespace zolt::standin::officecli
