#pragma once
// One request on the native host's paths, for a Beast server that has read
// its header: the service's prechecks, the body (at most 65,536 bytes), then
// the answer or the watch stream. Used by the native host's own listener and
// by any loopback server that mounts the native host's routes. Include only
// in the .cpp of a server: Beast is heavy.

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "backend/adapters/nativehost/service.h"

namespace zolt::nativehost {

// Sets the service's request deadline on the socket's reads and writes.
void SetExchangeDeadlines(int fd, std::chrono::milliseconds deadline);

// Serves the request whose header `parser` has read (its body limit must be
// at least 65,537). Returns whether the connection may carry another request.
bool ServeExchange(Service& service, boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                   boost::beast::http::request_parser<boost::beast::http::string_body>& parser,
                   const std::string& peer);

}  // namespace zolt::nativehost
