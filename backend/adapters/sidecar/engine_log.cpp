// The engine log file, its run markers and the startup self-heal record.

#include "backend/adapters/sidecar/engine_log.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/redact/redact.h"
#include "backend/adapters/sidecar/contract.h"
#include "backend/adapters/sidecar/digest.h"
#include "backend/adapters/sidecar/logger.h"
#include "backend/adapters/sidecar/spawnenv/gateway_env.h"
#include "backend/contract/clock/clock.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/sys/file.h"

namespace zolt::sidecar {
namespace {

constexpr std::int64_t kSelfHealReadBytes = 65536;
constexpr std::array<std::string_view, 6> kKnownSelfHealKinds = {
    "gateway_config_restored", "gateway_config_reset", "settings_restored",
    "settings_reset",          "sidecar_log_moved",    "sidecar_log_disabled"};

// A random version-4 UUID, lower case.
std::string NewUUID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The marker only has to tell runs apart; the time and pid do that too.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>((now >> (i % 8 * 8)) ^ ::getpid());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

// Reads [from, to) of an open file; empty on any error.
std::optional<std::string> ReadRange(int fd, std::int64_t from, std::int64_t to) {
  std::string out(static_cast<std::size_t>(to - from), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::optional<std::string> ReadTailBytes(const std::filesystem::path& path, std::int64_t max_bytes) {
  auto file = datafile::Open(path);
  if (!file) return std::nullopt;
  auto st = file->Stat();
  if (!st) return std::nullopt;
  const std::int64_t size = st->st_size;
  return ReadRange(file->fd(), std::max<std::int64_t>(0, size - max_bytes), size);
}

}  // namespace

std::string PreferredSidecarLogPath(const std::filesystem::path& agent_home) {
  return (std::filesystem::path(agent_home) / "logs" / "sidecar.log").string();
}

Result<OpenedLog> TrySidecarLog(const std::filesystem::path& dir, const std::string& base,
                                const LogWriterFactory& factory) {
  std::shared_ptr<logbudget::Writer> writer;
  if (factory) {
    writer = TRY(factory(dir, base));
  } else {
    writer = std::make_shared<logbudget::Writer>(TRY(logbudget::Writer::New({.dir = dir, .base = base})));
  }
  return OpenedLog{.writer = std::move(writer), .path = (dir / (base + ".log")).string()};
}

OpenedLog OpenSidecarLogWithFallback(const std::filesystem::path& agent_home, const LogWriterFactory& factory) {
  const std::filesystem::path logs = agent_home / "logs";
  const std::string tag = Sha256Hex(agent_home.string()).substr(0, 8);
  const std::array<std::pair<std::filesystem::path, std::string>, 3> locations = {{
      {logs, "sidecar"},
      {logs, "sidecar-fallback"},
      {std::filesystem::path(sys::TempDir()) / "zolt-logs" / tag, "sidecar"},
  }};
  for (std::size_t i = 0; i < locations.size(); ++i) {
    const auto& [dir, base] = locations[i];
    auto opened = TrySidecarLog(dir, base, factory);
    if (!opened) {
      Log().Warn("sidecar log not writable; trying the next location",
                 {{"dir", dir.string()}, {"base", base}, {"err", opened.error()}});
      continue;
    }
    if (i > 0) {
      Log().Warn("sidecar log moved to a fallback location (self-heal)",
                 {{"path", opened->path}, {"wanted", PreferredSidecarLogPath(agent_home)}});
    }
    return std::move(*opened);
  }
  Log().Warn("no writable location for the sidecar log; starting the daemon without one (self-heal)");
  return {};
}

RunMarker WriteLogRunMarker(logbudget::Writer* writer) {
  const std::int64_t unix_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock::System().Now().time_since_epoch()).count();
  std::string marker = fmt::format("{}{} run={} ---", kRunMarkerPrefix, unix_seconds, NewUUID());
  const std::string line = "\n" + marker + "\n";
  if (writer == nullptr) return {.marker = std::move(marker), .epoch = 0};  // The discard writer takes it all.
  const logbudget::WriteResult written = writer->WriteWithContinuity(line);
  if (written.err || written.written != line.size()) return {.marker = "", .epoch = written.epoch};
  return {.marker = std::move(marker), .epoch = written.epoch};
}

std::string ReadLogSince(const std::string& path, std::int64_t offset) {
  if (path.empty() || offset < 0) return {};
  auto file = datafile::Open(path);
  if (!file) return {};
  auto st = file->Stat();
  if (!st) return {};
  const std::int64_t size = st->st_size;
  if (offset >= size) return {};
  const std::int64_t from = std::max(offset, size - kSpawnLogSliceBytes);
  return ReadRange(file->fd(), from, size).value_or(std::string());
}

std::string ReadLastLines(const std::string& path, int n) {
  if (path.empty()) return {};
  return spawnenv::TailLogFile(path, n).value_or(std::string());
}

std::optional<StartupSelfHeal> ReadLastKernelSelfHeal(const std::filesystem::path& agent_home) {
  const auto data = ReadTailBytes(std::filesystem::path(agent_home) / engine::kSelfHealLog, kSelfHealReadBytes);
  if (!data) return std::nullopt;
  const std::string_view text = ascii::TrimSpace(*data);
  std::size_t end = text.size();
  while (true) {
    const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string_view line = text.substr(begin, end - begin);
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("at_ms") && j["at_ms"].is_number_integer() && j.contains("kind") &&
        j["kind"].is_string() && j.value("file", nlohmann::json("")).is_string() &&
        j.value("original", nlohmann::json("")).is_string()) {
      const std::string kind = j["kind"].get<std::string>();
      if (std::find(kKnownSelfHealKinds.begin(), kKnownSelfHealKinds.end(), kind) != kKnownSelfHealKinds.end()) {
        return StartupSelfHeal{.at_ms = j["at_ms"].get<std::int64_t>(),
                               .kind = kind,
                               .file = j.value("file", std::string()),
                               .original = j.value("original", std::string())};
      }
    }
    if (nl == std::string_view::npos) return std::nullopt;
    end = nl;
  }
}

std::optional<StartupSelfHeal> NewerSelfHeal(const std::optional<StartupSelfHeal>& kernel,
                                             const std::optional<StartupSelfHeal>& supervisor) {
  if (kernel && (!supervisor || kernel->at_ms >= supervisor->at_ms)) return kernel;
  return supervisor;
}

std::string StartupSelfHealDiagnosticsText(const std::optional<StartupSelfHeal>& record) {
  if (!record) return {};
  const std::time_t seconds = static_cast<std::time_t>(record->at_ms / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  std::array<char, 32> at{};
  std::strftime(at.data(), at.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return fmt::format("\n## Startup self-heal (last)\n\n- kind: {}\n- file: {}\n- original: {}\n- at: {}\n",
                     record->kind, record->file, record->original, at.data());
}

// --- EngineLog ---

EngineLog::EngineLog(std::filesystem::path agent_home) : agent_home_(std::move(agent_home)) {}

void EngineLog::EnsureOpen() {
  const std::lock_guard lock(mu_);
  if (opened_) return;
  OpenedLog opened = OpenSidecarLogWithFallback(agent_home_);
  opened_ = true;
  writer_ = std::move(opened.writer);
  path_ = opened.path;
  const std::string wanted = PreferredSidecarLogPath(agent_home_);
  if (path_ == wanted) return;
  self_heal_ = StartupSelfHeal{.at_ms = clock::UnixMillis(clock::System().Now()),
                               .kind = path_.empty() ? "sidecar_log_disabled" : "sidecar_log_moved",
                               .file = "logs/sidecar.log",
                               .original = wanted};
}

std::shared_ptr<logbudget::Writer> EngineLog::Writer() const {
  const std::lock_guard lock(mu_);
  return writer_;
}

void EngineLog::Write(std::string_view text) const {
  if (const std::shared_ptr<logbudget::Writer> writer = Writer()) writer->Write(text);
}

RunMarker EngineLog::WriteRunMarker() const { return WriteLogRunMarker(Writer().get()); }

std::string EngineLog::OpenedPath() const {
  const std::lock_guard lock(mu_);
  return path_;
}

std::string EngineLog::Path() const {
  const std::lock_guard lock(mu_);
  return opened_ ? path_ : PreferredSidecarLogPath(agent_home_);
}

std::int64_t EngineLog::CurrentSize() const {
  const std::string path = Path();
  if (path.empty()) return 0;
  auto st = sys::Stat(path);
  return st ? static_cast<std::int64_t>(st->st_size) : 0;
}

std::string EngineLog::ReadSince(std::int64_t offset) const { return ReadLogSince(Path(), offset); }

std::string EngineLog::Tail(int n) const { return redact::RedactFreeText(ReadLastLines(Path(), n)); }

std::uint64_t EngineLog::ContinuityEpoch() const {
  const std::shared_ptr<logbudget::Writer> writer = Writer();
  return writer ? writer->ContinuityEpoch() : 0;
}

std::optional<StartupSelfHeal> EngineLog::LastStartupSelfHeal() const {
  std::optional<StartupSelfHeal> own;
  {
    const std::lock_guard lock(mu_);
    own = self_heal_;
  }
  return NewerSelfHeal(ReadLastKernelSelfHeal(agent_home_), own);
}

}  // namespace zolt::sidecar
