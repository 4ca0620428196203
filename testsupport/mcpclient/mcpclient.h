#pragma once
// A JSON-RPC client of the session MCP server for tests: one POST per call
// over a fresh loopback connection, the answer as the server sent it, and
// caller identity envelopes signed with a secret the test holds (taken from
// the engine stand-in's recorded launch environment where the hand-over is
// under test).
//
//   testsupport::McpClient client(url);
//   auto reply = client.Call("tools/list");
//   auto signed_params = testsupport::SignedToolCallParams(signer, "list_sessions", R"({"q":1})");
//
// Thread-safety: any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolt::testsupport {

struct McpReply {
  int status = 0;  // 0: no HTTP answer.
  std::string content_type{};
  std::string body{};
};

class McpClient {
 public:
  explicit McpClient(std::string url) : url_(std::move(url)) {}
  // POSTs `body` with "Content-Type: application/json" (unless `headers`
  // name another) and, when asked, "Accept: text/event-stream".
  McpReply Post(std::string_view body, bool event_stream = false,
                const std::vector<std::pair<std::string, std::string>>& headers = {}) const;
  // A GET of the URL, as a client that does not speak JSON-RPC would send.
  McpReply Get() const;
  // {"jsonrpc":"2.0","id":1,"method":...,"params":...}; `params` is JSON text, empty for none.
  McpReply Call(std::string_view method, std::string_view params = "", bool event_stream = false) const;

 private:
  McpReply Send(bool post, std::string_view body, bool event_stream,
                const std::vector<std::pair<std::string, std::string>>& headers) const;
  std::string url_;
};

struct CallerSigner {
  std::string secret{};
  std::string audience{};
  std::string session_id = "s-1";
  std::int64_t issued_at_ms = 0;  // 0: now.
  std::string nonce{};            // Empty: a fresh one.
};

// Where the signed turn came from (the caller context envelope).
struct CallerOrigin {
  std::string session_id{};  // Empty: the signer's.
  std::string origin_kind = "desktop_local";
  std::string im_channel{};
  std::string source_turn_id{};
};

// The "_meta" object of a call of `tool` with `arguments` (JSON text, empty
// for none): a caller identity envelope and, when `origin` is given, a caller
// context envelope, both signed with the signer's secret.
std::string SignedCallerMeta(const CallerSigner& signer, std::string_view tool, std::string_view arguments,
                             const CallerOrigin* origin = nullptr);

// The "params" of a "tools/call" of `tool` with `arguments` carrying
// SignedCallerMeta in "_meta".
std::string SignedToolCallParams(const CallerSigner& signer, std::string_view tool, std::string_view arguments,
                                 const CallerOrigin* origin = nullptr);

}  // namespace zolt::testsupport
