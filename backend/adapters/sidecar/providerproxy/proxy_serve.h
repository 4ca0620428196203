#pragma once
// The pieces of answering one connection of a loopback forward proxy that
// every proxy of the engine shares: plain-text answers, the hand-over of a
// CONNECT to a tunnel, and the streaming of a forwarded answer.
//
// Thread-safety: any thread; nothing here keeps state.

#include <string>
#include <string_view>

#include "backend/adapters/sidecar/providerproxy/upstream.h"
#include "backend/primitives/netproxy/http.h"
#include "backend/primitives/sys/unique_fd.h"

namespace zolt::sidecar::providerproxy {

// A whole plain-text answer: status, `extra_headers` (each ending in CR LF),
// content sniffing off, and `message` followed by a line feed.
std::string PlainReply(int status, std::string_view message, std::string_view extra_headers = "");
// Writes all of `data`; false when the peer went away.
bool WriteAllFd(int fd, std::string_view data);
// Answers 200 on `client`, passes on what each side sent ahead of the
// tunnel (`early` from the client, the upstream's pending bytes), and copies
// both ways on two tasks named `task`; either end closing ends both.
void StartTunnel(sys::UniqueFd client, UpstreamConn upstream, std::string_view early, const std::string& task);
// Writes `response` to `fd`: its headers without hop-by-hop ones, then the
// body as it arrives (chunked when its length is unknown), so event streams
// go out event by event. Closes the body. False when the client went away.
bool WriteForwardedResponse(int fd, netproxy::Response& response, bool head, bool keep_alive);

}  // namespace zolt::sidecar::providerproxy
