#include "backend/primitives/logbudget/budgets.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "backend/primitives/applog/plain.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/quote/quote.h"

namespace zolt::logbudget {
namespace {

std::int64_t EnvPositiveInt64(const char* name, std::int64_t fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  std::string_view text = ascii::TrimSpace(raw);
  if (text.empty()) return fallback;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  const bool whole = !digits.empty() && digits.front() != '-' && ec == std::errc() &&
                     end == digits.data() + digits.size();
  if (whole && value > 0) return value;
  applog::Plain(fmt::format("applog: invalid {}={}; using default {}", name, quote::Quote(raw), fallback));
  return fallback;
}

}  // namespace

std::int64_t MaxFileBytesFromEnv() { return EnvPositiveInt64("ZOLT_LOG_MAX_FILE_BYTES", kDefaultMaxFileBytes); }

std::int64_t MaxDirBytesFromEnv() { return EnvPositiveInt64("ZOLT_LOG_DIR_BUDGET_BYTES", kDefaultMaxDirBytes); }

std::chrono::hours MaxBackupAgeFromEnv() {
  std::int64_t days = EnvPositiveInt64("ZOLT_LOG_MAX_AGE_DAYS", kDefaultMaxAgeDays);
  if (days > kMaxAgeDaysCap) days = kMaxAgeDaysCap;
  return std::chrono::hours(days * 24);
}

}  // namespace zolt::logbudget
