#pragma once
// One health observation of an engine gateway: GET <base>/api/health, and for
// a gateway of the web-enabled build GET <base>/healthz, each within its
// request budget. Internal to the supervisor's module. Any thread; blocks for
// at most the connect budget plus the request budget per route.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/error.h"

namespace zolt::sidecar {

enum class ProbeFailure { kNone = 0, kConnRefused = 1, kTimeout = 2, kTransport = 3, kBadStatus = 4, kBody = 5 };

struct HealthProbe {
  bool ok = false;  // 200 and the body (at most 4096 bytes) read.
  std::string crate_name{};
  std::vector<std::string> features{};
  std::string git_sha{};
  bool git_dirty = false;
  ProbeFailure failure = ProbeFailure::kNone;
  int http_status = 0;
  std::optional<Error> err{};
  std::chrono::nanoseconds budget{};

  // The text that explains the failure to the user; empty without one.
  std::string Diagnostic() const;
  // "conn_refused", "timeout", "transport_error", "bad_status", "body_error"
  // or empty.
  std::string DiagnosticCode() const;
};

enum class Readiness { kNotReady = 0, kServing = 1, kBootShell = 2, kIncompatible = 3 };

// Per-probe budgets of the supervise loop, the readiness watchers and the
// liveness watch.
struct ProbeBudget {
  std::chrono::nanoseconds tcp = std::chrono::milliseconds(800);
  std::chrono::nanoseconds http = std::chrono::milliseconds(1500);
};

// One answer of a route: the status of any HTTP answer, or the transport
// failure (kConnRefused, kTimeout, kTransport) with its error.
struct RouteAnswer {
  ProbeFailure failure = ProbeFailure::kNone;
  int status = 0;
  std::optional<Error> err{};
};
// GET <base_url><path>: the connection within `connect`, the exchange within
// `request`; the body is read (at most 1 MiB) and dropped.
RouteAnswer ProbeRoute(const std::string& base_url, std::string_view path, std::chrono::nanoseconds connect,
                       std::chrono::nanoseconds request);

// The health route of `base_url` (trailing slashes ignored).
HealthProbe RunHealthProbe(const std::string& base_url, std::chrono::nanoseconds connect,
                           std::chrono::nanoseconds request);
// The verdict of one observation of `base_url`.
std::pair<Readiness, HealthProbe> ObserveReadiness(const std::string& base_url, const ProbeBudget& budget);

}  // namespace zolt::sidecar
