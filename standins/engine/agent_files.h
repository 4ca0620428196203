#pragma once
// The files the engine keeps in the agent home: its bearer token, its
// published endpoint and its pidfile, plus its start-up self-heal journal.
// Nothing here touches a file the desktop owns.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "standins/engine/behaviour.h"

namespace zolt::standin::engine {

inline constexpr std::string_view kTokenFile = "gateway.token";
inline constexpr std::string_view kEndpointFile = "gateway.endpoint.json";
inline constexpr std::string_view kPidFile = "zolt-gateway.pid";
inline constexpr std::string_view kSelfHealFile = "recovery/self-heal.jsonl";

// Replaces `path` whole or not at all, with mode `mode`: a uniquely named,
// exclusively created temp file beside it, written, synced, renamed over
// `path`, and the directory synced (fsio::AtomicWrite). Blocks on disk I/O.
Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

struct EndpointFacts {
  std::string http_base{};
  pid_t pid = 0;
  std::int64_t started_at = 0;  // Unix seconds.
  std::string version{};
  std::string token_file{};  // Empty when the gateway runs without a token.
};

// The endpoint record as JSON text, with `fields_json` (an object) merged
// over it.
std::string EndpointRecord(const EndpointFacts& facts, std::string_view fields_json);

// Appends one line to recovery/self-heal.jsonl, the directory created 0700.
Result<void> AppendSelfHeal(const std::filesystem::path& agent_home, const SelfHealRecord& record,
                            std::int64_t at_ms);

// Removes `path` when it still holds exactly `content`: a later engine that
// took the file over keeps it.
void RemoveIfStill(const std::filesystem::path& path, std::string_view content);

// Creates `dir` and its missing parents with mode 0700.
Result<void> MakePrivateDirs(const std::filesystem::path& dir);

}  // namespace zolt::standin::engine
