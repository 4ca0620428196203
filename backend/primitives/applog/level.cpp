#include "backend/primitives/applog/level.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "backend/primitives/applog/format_internal.h"
#include "backend/primitives/applog/plain.h"
#include "backend/primitives/ascii/ascii.h"

namespace zolt::applog {
namespace {

// The process's threshold, as ZOLT_LOG_LEVEL is. Initialised at first use, so
// an invalid ZOLT_LOG_LEVEL is reported once and only by a process that logs.
std::atomic<int>& ThresholdSlot() {
  static std::atomic<int> threshold{ToSlogLevel(LevelFromEnv())};
  return threshold;
}

}  // namespace

std::string_view String(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
  }
  return "info";
}

int ToSlogLevel(Level level) {
  switch (level) {
    case Level::kDebug: return kSeverityDebug;
    case Level::kInfo: return kSeverityInfo;
    case Level::kWarn: return kSeverityWarn;
    case Level::kError: return kSeverityError;
  }
  return kSeverityInfo;
}

std::string_view LevelTag(int severity) {
  if (severity >= kSeverityError) return "error";
  if (severity >= kSeverityWarn) return "warn";
  if (severity < kSeverityInfo) return "debug";
  return "info";
}

LevelParse ParseLevel(std::string_view text) {
  const std::string lower = ascii::Lower(ascii::TrimSpace(text));
  if (lower == "debug") return {Level::kDebug, true};
  if (lower == "info") return {Level::kInfo, true};
  if (lower == "warn" || lower == "warning") return {Level::kWarn, true};
  if (lower == "error") return {Level::kError, true};
  return {Level::kInfo, false};
}

Level LevelFromEnv() {
  const char* raw = std::getenv("ZOLT_LOG_LEVEL");
  const std::string_view value = ascii::TrimSpace(raw == nullptr ? "" : raw);
  if (value.empty()) return Level::kInfo;
  const LevelParse parsed = ParseLevel(value);
  if (!parsed.known) {
    std::string line = "applog: invalid ZOLT_LOG_LEVEL=";
    internal::AppendQuoted(line, value);
    line += "; using ";
    internal::AppendQuoted(line, String(Level::kInfo));
    Plain(line);
  }
  return parsed.level;
}

void SetBackendThreshold(Level level) { ThresholdSlot().store(ToSlogLevel(level), std::memory_order_relaxed); }

namespace internal {

int Threshold() { return ThresholdSlot().load(std::memory_order_relaxed); }

}  // namespace internal
}  // namespace zolt::applog
