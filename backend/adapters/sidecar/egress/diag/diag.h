#pragma once
// Egress telemetry and diagnostics: every decision of the egress proxy and its
// approval broker is logged once per process for each distinct event, host
// and reason (logger domain "egress-policy"), and the first occurrences are
// kept in <agent home>/desktop/egress-policy-diag.json (at most 50, oldest
// first), which the page reads back through ReadEgressPolicyDiag.
//
//   SetEgressTelemetryLogger(applog::For("egress-policy"));
//   SetEgressDiagDir(agent_home);
//   recordEgressDeny("example.com", "prompt_denied");
//   EgressDiagReport report = ReadEgressPolicyDiag(agent_home);
//
// Nothing here fails a decision: write errors are swallowed and read errors
// give a report that is not available. Thread-safety: any thread.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/contract/errors/result.h"
#include "backend/primitives/applog/logger.h"

namespace zolt::sidecar::egress {

inline constexpr std::size_t kEgressDiagMaxEntries = 50;
inline constexpr std::int64_t kEgressDiagReadBound = 1048576;
inline constexpr std::size_t kEgressTelemetryKeyLimit = 4096;

struct EgressDiagDecision {
  std::string domain;
  std::string verdict;
  std::string detail;
  std::string recorded_at;  // RFC 3339 in UTC, whole seconds.
  bool operator==(const EgressDiagDecision&) const = default;
};

struct EgressDiagReport {
  bool available = false;
  std::vector<EgressDiagDecision> decisions;  // Newest first.
  bool operator==(const EgressDiagReport&) const = default;
};

void to_json(nlohmann::json& out, const EgressDiagDecision& decision);
void to_json(nlohmann::json& out, const EgressDiagReport& report);

void SetEgressTelemetryLogger(applog::Logger logger);
// Logs `event` at info with `attrs` unless (event, repeat key) was logged
// before in this process; returns whether it logged.
bool recordEgressTelemetry(std::string_view event, std::string_view repeat_key,
                           std::initializer_list<applog::Attr> attrs);

void recordEgressAllow(std::string_view host, std::string_view source);
// An empty reason is "policy_denied".
void recordEgressDeny(std::string_view host, std::string_view reason);
// Results: "allow_once", "allow_always", "deny", "timeout_deny".
void recordEgressPrompted(std::string_view host, std::string_view result);
void recordEgressListenerDied(std::uint64_t generation);
// Reasons: "listen_failed", "router_unwired".
void recordEgressFailClosed(std::string_view reason);

// The agent home the file is kept under ("" = not written). A different
// directory drops the entries kept so far.
void SetEgressDiagDir(const std::filesystem::path& agent_home);
std::filesystem::path egressDiagPath(const std::filesystem::path& agent_home);

// The file's bytes when it is a regular file of at most 1 MiB. Errors: the
// stat error, "egress diag file is not a bounded regular file", "egress diag
// file exceeds the read bound".
Result<std::string> egressDiagReadBounded(const std::filesystem::path& path);
EgressDiagReport ReadEgressPolicyDiag(const std::filesystem::path& agent_home);

// A field as the page may show it: at most 128 code points (else 125 and
// "..."), everything outside "!".."~" as "?".
std::string sanitizeEgressDiagField(std::string_view text);

// Forgets what was logged and kept, for tests that count records.
void ResetEgressTelemetryForTest();

}  // namespace zolt::sidecar::egress
