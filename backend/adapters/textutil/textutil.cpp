#include "backend/adapters/textutil/textutil.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "backend/adapters/textutil/utf8.h"
#include "backend/primitives/icontoken/icontoken.h"
#include "backend/primitives/sys/file.h"

namespace zolt::textutil {
namespace {

Result<void> SystemRandom(std::span<std::uint8_t> out) { return sys::RandomBytes(out); }

std::int64_t SystemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Process-wide slots; empty means the default.
std::atomic<std::shared_ptr<const MillisClock>> clock_slot;
std::atomic<std::shared_ptr<const RandomSource>> random_slot;

std::string LowerHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

}  // namespace

Result<std::string> RandomHex(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  const std::shared_ptr<const RandomSource> source = random_slot.load();
  TRY(source ? (*source)(bytes) : SystemRandom(bytes));
  return LowerHex(bytes);
}

std::string GenWeixinID() {
  std::uint8_t bytes[16];
  if (SystemRandom(bytes)) return LowerHex(bytes);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return fmt::format("wx-{}", nanos);
}

std::int64_t NowMillis() {
  const std::shared_ptr<const MillisClock> clock = clock_slot.load();
  return clock ? (*clock)() : SystemMillis();
}

void SetNowMillisForTest(MillisClock clock) {
  clock_slot.store(clock ? std::make_shared<const MillisClock>(std::move(clock)) : nullptr);
}

void SetRandomSourceForTest(RandomSource source) {
  random_slot.store(source ? std::make_shared<const RandomSource>(std::move(source)) : nullptr);
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && IsSpace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::size_t CharCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    text.remove_prefix(DecodeRune(text).length);
    ++count;
  }
  return count;
}

std::string EnvOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

bool ValidIconToken(std::string_view key) { return icontoken::Valid(key); }

}  // namespace zolt::textutil
