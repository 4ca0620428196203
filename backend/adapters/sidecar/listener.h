#pragma once
// What listens on the engine's loopback port before a launch: nothing, an
// engine of this product reachable on 127.0.0.1, or a stranger; whether an
// engine of ours already serves its REST surface; and free loopback ports to
// move to. Probe failures are answers, never errors. Internal to the
// supervisor's module; any thread; holds no lock while probing.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"

namespace zolt::sidecar {

struct ProbeBudget;

enum class ListenerVerdict { kEmpty = 0, kOurs = 1, kStranger = 2 };

// "empty", "zolt-webui", "stranger", or "unknown(<n>)".
std::string ListenerVerdictName(ListenerVerdict verdict);

// `url` trimmed, with a "localhost" host (any case) replaced by "127.0.0.1"
// so that both name one gateway. An empty or unparsable URL is returned
// trimmed.
std::string NormalizeDesktopGatewayURL(std::string_view url);

struct GatewayHostPort {
  std::string host;
  std::string port;  // "443" for https and "80" otherwise when none is written.
};
Result<GatewayHostPort> SplitGatewayHostPort(std::string_view url);

// `url` with its host replaced by `stack_host` ("127.0.0.1" or "::1"), port
// kept; an unparsable URL is returned as is.
std::string StackPinnedURL(std::string_view url, std::string_view stack_host);

// Something accepts a TCP connection on `host`:`port` within `budget`.
bool TcpReachable(std::string_view host, int port, std::chrono::nanoseconds budget);

struct ListenerClassification {
  ListenerVerdict verdict = ListenerVerdict::kEmpty;
  std::string git_sha{};
  bool git_dirty = false;
};

// The listener at `url` on one stack host.
ListenerClassification ClassifySingle(std::string_view url, std::string_view stack_host, const ProbeBudget& budget);
// Both stacks: a stranger on either is a stranger; ours on 127.0.0.1 is ours;
// ours only on ::1 is a stranger (the engine would not be reachable the way
// the desktop calls it); nothing on either is empty.
ListenerClassification ClassifyListenerBuild(std::string_view url, const ProbeBudget& budget);

enum class RestSurface { kServing = 0, kBootShell = 1, kUnreachable = 2 };
// GET <url>/healthz within the request budget: 503 is the boot shell, any
// other answer serving, a transport failure unreachable.
RestSurface ProbeRESTSurfaceWithin(std::string_view url, const ProbeBudget& budget);

// A port the system handed out on 127.0.0.1 and that is free again now.
std::optional<int> PickUnusedLoopbackPort();
// 127.0.0.1:`port` can be listened on right now, binding as the engine does
// (with address reuse): the closed connections of an engine that just died
// leave it bindable, a socket bound or listening there does not.
bool LoopbackPortBindable(int port);

}  // namespace zolt::sidecar
