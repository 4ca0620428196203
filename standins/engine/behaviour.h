#pragma once
// Test-only behaviour of the engine stand-in. It is read from
// `<agent home>/standin-engine/behaviour.json` and changed through the
// /api/standin/behaviour route, and both only while the test switch
// (ZOLT_STANDIN_TEST=1) is in the environment; otherwise the defaults hold and
// the stand-in serves the plain contract.
//
// Durations are milliseconds. From the file they count from the process start
// (exit_after_ms), from the moment listening begins (boot_shell_ms,
// stall_after_ms) or are plain waits (listen_delay_ms, version_delay_ms);
// set through the route they count from that request. A negative boot shell or
// grandchild duration lasts until changed or killed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::standin::engine {

// The environment variable that turns on the test-only behaviour, recordings
// and routes; only the value "1" counts.
inline constexpr std::string_view kTestSwitch = "ZOLT_STANDIN_TEST";
// Test-only: the port the gateway takes when no bind address is given or the
// bind address is ignored, so parallel tests never share 9700.
inline constexpr std::string_view kTestDefaultPortVar = "ZOLT_TEST_DEFAULT_GATEWAY_PORT";

struct SelfHealRecord {
  std::string kind{};
  std::string file{};
  std::string original{};
};

struct Behaviour {
  // Start-up.
  std::int64_t listen_delay_ms = 0;
  bool never_listen = false;
  std::optional<std::int64_t> exit_after_ms{};  // Then exits with exit_code.
  int exit_code = 0;
  std::string boot_failure_code{};  // Printed as the boot-failure marker when set.
  bool schema_refusal = false;    // Prints the newer-schema refusal line.
  // Ends any command line right after its launch is recorded, the way the
  // system loader ends a program that lacks this shared library: its line on
  // standard error, exit status 127.
  std::optional<std::string> missing_library{};
  bool ignore_bind = false;       // Listens on the default address instead.
  bool ipv6_only = false;         // Listens on ::1 only.
  std::optional<std::int64_t> grandchild_ms{};  // A grandchild holds stdout this long.
  // SIGTERM is ignored, by the grandchild too: only a kill ends the engine.
  bool ignore_sigterm = false;
  std::optional<SelfHealRecord> self_heal{};    // Appended to recovery/self-heal.jsonl.
  // Files in the agent home.
  bool omit_endpoint_file = false;
  std::string endpoint_fields = "{}";  // JSON object merged over the endpoint record.
  std::optional<std::string> endpoint_raw{};  // Written in place of the record.
  bool omit_token_file = false;
  std::optional<std::string> token{};  // A fixed token in place of a fresh one.
  bool auth_off = false;             // No token at all: /api is open.
  bool omit_pidfile = false;
  std::optional<std::string> pidfile_raw{};
  // --version.
  bool version_blank = false;
  std::int64_t version_delay_ms = 0;
  // Serving (also changeable through the route).
  std::string crate_name = "zolt-webui";
  bool health_non_json = false;
  std::optional<std::int64_t> boot_shell_ms{};
  std::optional<std::int64_t> stall_after_ms{};
  // The instance proof and the local token (also changeable through the route).
  std::optional<std::int64_t> healthz_pid{};  // Reported by /healthz in place of the own pid.
  std::optional<std::string> local_token{};   // Answered by /api/local-token in place of the token.
  // Each /healthz answer after the first reports a start time this much later
  // than the answer before it, as if the engine had restarted in between;
  // pid and uptime stay true.
  std::int64_t start_jump_ms = 0;
  // The conversations other agents left that an import could take in: a JSON
  // list of candidate records (each with at least "candidate_id" and
  // "source"), also changeable through the route.
  std::string import_candidates = "[]";
  std::optional<std::string> native_host_script{};  // JSON list of steps (native_host.h).
  // Lock files (imgate.h, consent.h).
  bool im_gate_silent = false;    // No IM module gate line at all.
  bool im_channel_start = false;  // Prints an IM channel's start line.
  std::optional<std::string> echo_line{};  // Printed verbatim at start.
  bool consent_ignore_reload = false;      // The consent lock file is read at start only.
};

// Strict: unknown keys and values of the wrong type are refused.
Result<Behaviour> ParseBehaviour(std::string_view json);

// The behaviour file of `agent_home`; defaults when there is none.
Result<Behaviour> LoadBehaviour(const std::filesystem::path& agent_home);

std::filesystem::path BehaviourPath(const std::filesystem::path& agent_home);

// Applies a JSON object of serving keys (crate_name, health_non_json,
// boot_shell_ms, stall_after_ms, exit_after_ms, exit_code, healthz_pid,
// local_token, start_jump_ms, import_candidates) to `behaviour` and
// returns the keys it set. Any other key is refused and nothing changes.
Result<std::vector<std::string>> ApplyLivePatch(Behaviour& behaviour, std::string_view json);

// All keys as a JSON object.
std::string BehaviourJson(const Behaviour& behaviour);

}  // namespace zolt::standin::engine
