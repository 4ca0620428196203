#pragma once
// The loopback JSON-RPC guard for Boost.Beast servers. Include only in the
// .cpp of a server: Beast is heavy.
//
//   if (!loopbackhttp::EnforceJSONRPCBoundary(response, request, true)) return response;

#include <boost/beast/http.hpp>

#include "backend/adapters/loopbackhttp/loopbackhttp.h"

namespace zolt::loopbackhttp {

// Writes the refusal into `response` and returns false, or returns true and
// leaves `response` alone when the handler may go on.
template <typename RequestBody, typename Fields>
bool EnforceJSONRPCBoundary(boost::beast::http::response<boost::beast::http::string_body>& response,
                            const boost::beast::http::request<RequestBody, Fields>& request, bool require_json) {
  namespace http = boost::beast::http;
  const auto origin = request.find(http::field::origin);
  const BoundaryRequest view{
      .method = std::string_view(request.method_string().data(), request.method_string().size()),
      .host = std::string_view(request[http::field::host].data(), request[http::field::host].size()),
      .origin = origin == request.end()
                    ? std::nullopt
                    : std::optional<std::string_view>(std::string_view(origin->value().data(), origin->value().size())),
      .sec_fetch_site = std::string_view(request["Sec-Fetch-Site"].data(), request["Sec-Fetch-Site"].size()),
      .access_control_request_private_network =
          std::string_view(request["Access-Control-Request-Private-Network"].data(),
                           request["Access-Control-Request-Private-Network"].size()),
      .content_type =
          std::string_view(request[http::field::content_type].data(), request[http::field::content_type].size()),
  };
  const auto refusal = JSONRPCBoundaryRefusal(view, require_json);
  if (!refusal) return true;
  response.result(static_cast<unsigned>(refusal->status));
  response.version(request.version());
  response.set(http::field::content_type, kRefusalContentType);
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = refusal->body;
  response.prepare_payload();
  return false;
}

}  // namespace zolt::loopbackhttp
