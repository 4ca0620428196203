#include "testsupport/mcpclient/mcpclient.h"

#include <atomic>
#include <chrono>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "backend/modules/sessionmcp/envelope/envelope.h"

namespace zolt::testsupport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

McpReply McpClient::Post(std::string_view body, bool event_stream,
                         const std::vector<std::pair<std::string, std::string>>& headers) const {
  return Send(true, body, event_stream, headers);
}

McpReply McpClient::Get() const { return Send(false, "", false, {}); }

McpReply McpClient::Send(bool post, std::string_view body, bool event_stream,
                         const std::vector<std::pair<std::string, std::string>>& headers) const {
  std::string_view rest = url_;
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  const std::size_t slash = rest.find('/');
  const std::string authority(rest.substr(0, slash));
  const std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const std::size_t colon = authority.rfind(':');
  try {
    asio::io_context io;
    tcp::socket socket(io);
    tcp::resolver resolver(io);
    asio::connect(socket, resolver.resolve(authority.substr(0, colon), authority.substr(colon + 1)));
    http::request<http::string_body> request{post ? http::verb::post : http::verb::get, target, 11};
    request.set(http::field::host, authority);
    bool typed = !post;
    for (const auto& [name, value] : headers) typed = typed || name == "Content-Type";
    if (!typed) request.set(http::field::content_type, "application/json");
    if (event_stream) request.set(http::field::accept, "application/json, text/event-stream");
    for (const auto& [name, value] : headers) request.set(name, value);
    if (post) {
      request.body() = std::string(body);
      request.prepare_payload();
    }
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    http::read(socket, buffer, parser);
    const auto& response = parser.get();
    return {.status = static_cast<int>(response.result_int()),
            .content_type = std::string(response[http::field::content_type]),
            .body = response.body()};
  } catch (const std::exception&) {
    return {};
  }
}

McpReply McpClient::Call(std::string_view method, std::string_view params, bool event_stream) const {
  std::string body = fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"{}")", method);
  if (!params.empty()) body += fmt::format(R"(,"params":{})", params);
  body += "}";
  return Post(body, event_stream);
}

std::string SignedCallerMeta(const CallerSigner& signer, std::string_view tool, std::string_view arguments,
                             const CallerOrigin* origin) {
  namespace envelope = sessionmcp::envelope;
  static std::atomic<std::uint64_t> counter{0};
  const std::string digest = envelope::ArgumentsSHA256(arguments).value_or("");
  const std::int64_t issued =
      signer.issued_at_ms != 0
          ? signer.issued_at_ms
          : std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  const auto fresh_nonce = [&] {
    return fmt::format("00000000-0000-4000-8000-{:012x}",
                       (static_cast<std::uint64_t>(issued) << 8 | counter++) & 0xffffffffffffULL);
  };
  const std::string nonce = !signer.nonce.empty() ? signer.nonce : fresh_nonce();
  const std::string signature = envelope::HmacSha256Hex(
      signer.secret, envelope::CallerIdentitySigningInput(1, signer.session_id, tool, digest, signer.audience,
                                                          static_cast<std::uint64_t>(issued), nonce));
  std::string meta = fmt::format(
      R"({{"zolt/desktopCallerIdentityV1":{{"version":1,"session_id":{},"tool_name":{},"arguments_sha256":"{}","audience":{},"issued_at_ms":{},"nonce":"{}","signature":"{}"}})",
      envelope::WriteCanonicalJSONString(signer.session_id), envelope::WriteCanonicalJSONString(tool), digest,
      envelope::WriteCanonicalJSONString(signer.audience), issued, nonce, signature);
  if (origin != nullptr) {
    envelope::CallerContextEnvelope context{
        .version = 1,
        .session_id = origin->session_id.empty() ? signer.session_id : origin->session_id,
        .tool_name = std::string(tool),
        .arguments_sha256 = digest,
        .audience = signer.audience,
        .origin_kind = origin->origin_kind,
        .im_channel = origin->im_channel,
        .source_turn_id = origin->source_turn_id,
        .issued_at_ms = static_cast<std::uint64_t>(issued),
        .nonce = fresh_nonce(),
    };
    context.signature = envelope::HmacSha256Hex(signer.secret, envelope::CallerContextSigningInput(context));
    meta += fmt::format(
        R"(,"zolt/desktopCallerContextV1":{{"version":1,"session_id":{},"tool_name":{},"arguments_sha256":"{}","audience":{},"origin_kind":{},"im_channel":{},"source_turn_id":{},"issued_at_ms":{},"nonce":"{}","signature":"{}"}})",
        envelope::WriteCanonicalJSONString(context.session_id), envelope::WriteCanonicalJSONString(tool), digest,
        envelope::WriteCanonicalJSONString(signer.audience), envelope::WriteCanonicalJSONString(context.origin_kind),
        envelope::WriteCanonicalJSONString(context.im_channel),
        envelope::WriteCanonicalJSONString(context.source_turn_id), issued, context.nonce, context.signature);
  }
  return meta + "}";
}

std::string SignedToolCallParams(const CallerSigner& signer, std::string_view tool, std::string_view arguments,
                                 const CallerOrigin* origin) {
  std::string params = fmt::format(R"({{"name":{})", sessionmcp::envelope::WriteCanonicalJSONString(tool));
  if (!arguments.empty()) params += fmt::format(R"(,"arguments":{})", arguments);
  params += fmt::format(R"(,"_meta":{}}})", SignedCallerMeta(signer, tool, arguments, origin));
  return params;
}

}  // namespace zolt::testsupport
