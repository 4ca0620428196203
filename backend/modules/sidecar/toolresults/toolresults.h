#pragma once
// Persisted tool results and folded test logs, read for the page. The engine
// writes a tool's oversized output to a text file in a `tool-results`
// directory of the conversation and hands the page its path; with test-log
// folding on it also archives long test logs there and hands the page a
// reference (session, tool call, digest, size). This module only reads them:
// every read is bounded, a persisted result must be a `tool-results` text
// file beneath the agent home's `sessions` directory, and a folded log is
// found by a fixed name inside its session's directory and proven by its size
// and SHA-256 digest.
//
//   std::shared_ptr<ToolResultsAPI> api = NewToolResultsAPI(agent_home, folding_enabled);
//   Result<std::string> text = api->ReadPersistedToolResult(path);
//
// Thread-safety: no shared mutable state; every call opens and closes its own
// files and directory handles.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "backend/contract/errors/result.h"

namespace zolt::shell::bindings {
template <typename T>
struct TypeDescription;
}

namespace zolt::sidecar::toolresults {

inline constexpr std::int64_t kPersistedLimit = 16 * 1024 * 1024;
inline constexpr std::int64_t kFoldedLogLimit = 2 * 1024 * 1024;

// The page's reference to a folded test log.
struct FoldedToolLogReference {
  std::int64_t version = 0;    // "version": only 1.
  std::string session_id{};    // "session_id"
  std::string tool_call_id{};  // "tool_call_id"
  std::string sha256{};        // "sha256": 64 lower-case hex digits.
  std::int64_t bytes = 0;      // "bytes"
};
void from_json(const nlohmann::json& in, FoldedToolLogReference& out);
void to_json(nlohmann::json& out, const FoldedToolLogReference& in);

// The files behind the service.
class ResultReader {
 public:
  virtual ~ResultReader() = default;
  // The folded log `file_name` of the session, at most `limit` bytes.
  virtual Result<std::string> ReadFoldedLog(const std::string& session_id, const std::string& file_name,
                                            std::int64_t limit) = 0;
  // A persisted result at `path` (already cleaned), at most `limit` bytes;
  // `given` is the page's path for messages.
  virtual Result<std::string> ReadPersisted(const std::string& path, const std::string& given, std::int64_t limit) = 0;
};

// The reader over an agent home: everything is opened through confined
// handles on its `sessions` directory, so no name or link leads outside, and
// a persisted result must be a regular file that is not itself a link.
std::shared_ptr<ResultReader> NewResultReader(std::filesystem::path agent_dir);

// The file name of a folded log: "test-log-<call>-<digest>.txt" when that
// stem is at most 180 bytes of ASCII letters, digits, "-" and "_"; else
// "call~<sha256 of the stem>.txt".
std::string FoldedLogFilename(const std::string& tool_call_id, const std::string& sha256);

class ToolResultsService {
 public:
  // `folded_log` may be empty: folded logs are then disabled.
  ToolResultsService(std::shared_ptr<ResultReader> reader, std::function<bool()> folded_log);
  Result<std::string> ReadPersistedToolResult(const std::string& path) const;
  Result<std::string> ReadFoldedToolLog(const FoldedToolLogReference& reference) const;

 private:
  std::shared_ptr<ResultReader> reader_;
  std::function<bool()> folded_log_;
};

// The bound object.
class ToolResultsAPI {
 public:
  explicit ToolResultsAPI(ToolResultsService service) : svc_(std::move(service)) {}
  Result<std::string> ReadPersistedToolResult(std::string path);
  Result<std::string> ReadFoldedToolLog(FoldedToolLogReference reference);
  static shell::bindings::TypeDescription<ToolResultsAPI> Describe();

 private:
  ToolResultsService svc_;
};

std::shared_ptr<ToolResultsAPI> NewToolResultsAPI(std::filesystem::path agent_dir, std::function<bool()> folded_log);

}  // namespace zolt::sidecar::toolresults
