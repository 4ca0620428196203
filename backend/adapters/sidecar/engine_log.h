#pragma once
// The engine log: where the engine child's output goes (with fallbacks down to
// no log at all), the run marker that opens each spawn's part of it, the reads
// of the slice written since a spawn, and the newest automatic repair made at
// start-up. Internal to the supervisor's module. Any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/logbudget/writer.h"

namespace zolt::sidecar {

// Run markers start with this text; readers of the log find run starts by it.
inline constexpr std::string_view kRunMarkerPrefix = "--- sidecar spawn at unix=";
// At most this much of the slice since a spawn is read for failure analysis.
inline constexpr std::int64_t kSpawnLogSliceBytes = 16384;

// An automatic repair made at start-up, by the engine or by the supervisor.
struct StartupSelfHeal {
  std::int64_t at_ms = 0;
  std::string kind{};
  std::string file{};
  std::string original{};
  bool operator==(const StartupSelfHeal&) const = default;
};

struct RunMarker {
  std::string marker{};  // Empty when the line could not be written whole.
  std::uint64_t epoch = 0;
};

// Opens a rotating writer for (dir, base); replaces the default in tests.
using LogWriterFactory =
    std::function<Result<std::shared_ptr<logbudget::Writer>>(const std::filesystem::path& dir, const std::string& base)>;

struct OpenedLog {
  std::shared_ptr<logbudget::Writer> writer{};  // Null: the discard writer.
  std::string path{};                           // Empty with the discard writer.
};

// One attempt at (dir, base); the path is dir/base.log.
Result<OpenedLog> TrySidecarLog(const std::filesystem::path& dir, const std::string& base,
                                const LogWriterFactory& factory);
// The first writable location of: <home>/logs/sidecar.log,
// <home>/logs/sidecar-fallback.log, <tmp>/zolt-logs/<tag>/sidecar.log;
// else the discard writer. Never fails.
OpenedLog OpenSidecarLogWithFallback(const std::filesystem::path& agent_home, const LogWriterFactory& factory = {});
// <home>/logs/sidecar.log.
std::string PreferredSidecarLogPath(const std::filesystem::path& agent_home);

// Writes "\n<marker>\n" through `writer` (null: discarded, epoch 0).
RunMarker WriteLogRunMarker(logbudget::Writer* writer);

// The file at `path` from `offset` to its end, at most the last 16384 bytes
// of that range; empty when it cannot be read or offset is not below its size.
std::string ReadLogSince(const std::string& path, std::int64_t offset);
// The last `n` lines of the file at `path` (reading at most its last
// 128 KiB), empty when there is no path or it cannot be read.
std::string ReadLastLines(const std::string& path, int n);

// The newest record of a known kind in <home>/recovery/self-heal.jsonl.
std::optional<StartupSelfHeal> ReadLastKernelSelfHeal(const std::filesystem::path& agent_home);
// The newer of the two records; the engine's wins a tie.
std::optional<StartupSelfHeal> NewerSelfHeal(const std::optional<StartupSelfHeal>& kernel,
                                             const std::optional<StartupSelfHeal>& supervisor);
// The Markdown block for the diagnostics report; empty without a record.
std::string StartupSelfHealDiagnosticsText(const std::optional<StartupSelfHeal>& record);

// The engine log of one supervisor: opened at the first spawn, kept for the
// supervisor's life. Thread-safety: any thread. Its mutex is the innermost
// lock: taken while the record's is held, and nothing is locked under it.
class EngineLog {
 public:
  explicit EngineLog(std::filesystem::path agent_home);

  // Opens the log the first time (the fallbacks of OpenSidecarLogWithFallback)
  // and notes a moved or disabled log as a self-heal; later calls do nothing.
  void EnsureOpen();
  // Where the child's output goes; null before EnsureOpen and with the
  // discard writer.
  std::shared_ptr<logbudget::Writer> Writer() const;
  // Appends a note of the supervisor's own; dropped without a writer.
  void Write(std::string_view text) const;
  // Writes this spawn's run marker.
  RunMarker WriteRunMarker() const;
  // The opened file; empty before EnsureOpen and with the discard writer.
  std::string OpenedPath() const;
  // The opened file, or before EnsureOpen the preferred one.
  std::string Path() const;
  // The size of Path(); 0 when it cannot be examined.
  std::int64_t CurrentSize() const;
  // ReadLogSince of Path().
  std::string ReadSince(std::int64_t offset) const;
  // The last `n` lines of Path(), redacted.
  std::string Tail(int n) const;
  // The writer's continuity epoch; 0 without a writer.
  std::uint64_t ContinuityEpoch() const;
  // The newer of the engine's last self-heal record and this log's own note.
  std::optional<StartupSelfHeal> LastStartupSelfHeal() const;

 private:
  const std::filesystem::path agent_home_;
  mutable std::mutex mu_;
  bool opened_ = false;                               // Guarded by mu_.
  std::shared_ptr<logbudget::Writer> writer_;         // Guarded by mu_; null: output is discarded.
  std::string path_;                                  // Guarded by mu_; empty with the discard writer.
  std::optional<StartupSelfHeal> self_heal_;          // Guarded by mu_.
};

}  // namespace zolt::sidecar
