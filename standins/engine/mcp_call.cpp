#include "standins/engine/mcp_call.h"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/modules/sessionmcp/envelope/envelope.h"

namespace zolt::standin::engine {
namespace {

namespace envelope = sessionmcp::envelope;
using Json = nlohmann::ordered_json;

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

std::string NewNonce() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

// Adds the identity envelope to params._meta; false without a secret.
bool Sign(Json& params, const std::string& session) {
  const std::string secret = Env("ZOLT_DESKTOP_MCP_CALLER_IDENTITY_SECRET");
  const std::string audience = Env("ZOLT_DESKTOP_MCP_CALLER_IDENTITY_AUDIENCE");
  if (secret.empty() || !params.is_object()) return false;
  const std::string tool = params.value("name", std::string());
  const std::string arguments = params.contains("arguments") ? params["arguments"].dump() : "";
  const auto digest = envelope::ArgumentsSHA256(arguments);
  if (!digest) return false;
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const std::string nonce = NewNonce();
  const std::string signature = envelope::HmacSha256Hex(
      secret, envelope::CallerIdentitySigningInput(1, session, tool, *digest, audience, now, nonce));
  params["_meta"][std::string(envelope::kIdentityMetaKey)] = Json{
      {"version", 1},        {"session_id", session}, {"tool_name", tool}, {"arguments_sha256", *digest},
      {"audience", audience}, {"issued_at_ms", now},   {"nonce", nonce},   {"signature", signature}};
  return true;
}

}  // namespace

Reply McpCall(const Request& request) {
  const Json in = Json::parse(request.body, nullptr, false);
  if (in.is_discarded() || !in.is_object() || !in.contains("method") || !in["method"].is_string()) {
    return Reply::Error(400, "bad_request", "want {url|server, method, params?, caller_session?, sign?}", false);
  }
  if (!in.contains("url") || !in["url"].is_string()) {
    return Reply::Error(404, "unknown_server", "no MCP registry entry for that server", false);
  }
  Json rpc = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", in["method"]}};
  Json params = in.contains("params") ? in["params"] : Json(nullptr);
  bool signed_call = false;
  if (in.value("sign", false) && in["method"] == "tools/call") {
    signed_call = Sign(params, in.value("caller_session", std::string("standin-s1")));
  }
  if (!params.is_null()) rpc["params"] = params;
  const std::string url = in["url"].get<std::string>();
  const std::string body = rpc.dump();
  std::string answer;
  char error[CURL_ERROR_SIZE] = {};
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return Reply::Error(500, "curl", "curl_easy_init failed", false);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  const CURLcode result = curl_easy_perform(easy.get());
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  const Json out = {{"status", result == CURLE_OK ? status : 0},
                    {"body", answer},
                    {"signed", signed_call},
                    {"error", result == CURLE_OK ? "" : (error[0] ? error : curl_easy_strerror(result))}};
  return Reply::Json(200, out.dump());
}

void RegisterMcpCallRoutes(RouteTable& table) {
  table.Add({.method = "POST", .pattern = "/api/standin/mcp-call", .handler = McpCall});
}

}  // namespace zolt::standin::engine
