#pragma once
// What the engine side uses of the session MCP server: the live loopback URLs
// of its built-in profiles, which the engine's settings must point at.

#include <map>
#include <string>

namespace zolt::sessionmcp {

// Built-in profile name -> its live loopback URL (the path carries a token).
using BuiltinURLs = std::map<std::string, std::string>;

// Implemented by the session MCP server. Thread-safety: any thread.
class SessionMcpServer {
 public:
  virtual ~SessionMcpServer() = default;
  // The URL of every built-in profile the running server serves.
  virtual BuiltinURLs BuiltinLoopbackURLs() const = 0;
};

}  // namespace zolt::sessionmcp
