#include "backend/primitives/semver/semver.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::semver {
namespace {

// Consumes a run of digits at the front of `s`; false when there is none.
bool TakeDigits(std::string_view& s, std::string_view* taken = nullptr) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return false;
  if (taken != nullptr) *taken = s.substr(0, n);
  s.remove_prefix(n);
  return true;
}

// The whole of `s` is a number without a leading zero.
bool IsPlainNumber(std::string_view s) {
  std::string_view digits;
  if (!TakeDigits(s, &digits) || !s.empty()) return false;
  return digits.size() == 1 || digits.front() != '0';
}

bool TakePrefix(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

const re2::RE2& TokenPattern() {
  static const re2::RE2 re(R"((\d+\.\d+\.\d+(?:[-+][0-9A-Za-z.-]+)?))");
  return re;
}

struct Version {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  std::string prerelease;
  bool valid = false;
};

// A run of ASCII digits as a signed 64-bit value; nullopt on overflow or
// when `digits` is empty or holds anything else.
std::optional<std::int64_t> ParseDecimal(std::string_view digits) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '-') {
    return std::nullopt;
  }
  return value;
}

Version Parse(std::string_view text) {
  Version v;
  std::string token = ParseToken(text);
  if (token.empty()) return v;
  std::string_view rest = token;
  rest = rest.substr(0, rest.find('+'));
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.prerelease = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
  }
  std::int64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return Version{};
    const std::optional<std::int64_t> n = ParseDecimal(rest.substr(0, dot));
    if (!n) return Version{};
    *parts[i] = *n;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
  }
  v.valid = true;
  return v;
}

int Sign(auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); }

struct Channel {
  int kind = 0;  // 0 "pre", 1 "beta".
  std::int64_t number = 0;
};

// "pre" or "beta", then optionally an optional "." and digits, nothing else;
// read in lower case.
std::optional<Channel> ProductPrerelease(std::string_view text) {
  const std::string lower = ascii::Lower(text);
  std::string_view rest = lower;
  Channel channel;
  if (rest.starts_with("beta")) {
    channel.kind = 1;
    rest.remove_prefix(4);
  } else if (rest.starts_with("pre")) {
    rest.remove_prefix(3);
  } else {
    return std::nullopt;
  }
  if (rest.empty()) return channel;
  if (rest.front() == '.') rest.remove_prefix(1);
  if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::optional<std::int64_t> n = ParseDecimal(rest);
  if (!n) return std::nullopt;
  channel.number = *n;
  return channel;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digit runs compare by value (by bytes when a run is too long for 64 bits),
// everything else byte by byte.
int NaturalCompare(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      std::size_t ei = i;
      std::size_t ej = j;
      while (ei < a.size() && IsDigit(a[ei])) ++ei;
      while (ej < b.size() && IsDigit(b[ej])) ++ej;
      const std::string_view run_a = a.substr(i, ei - i);
      const std::string_view run_b = b.substr(j, ej - j);
      const std::optional<std::int64_t> na = ParseDecimal(run_a);
      const std::optional<std::int64_t> nb = ParseDecimal(run_b);
      const int c = (na && nb) ? Sign(*na, *nb) : Sign(run_a.compare(run_b), 0);
      if (c != 0) return c;
      i = ei;
      j = ej;
      continue;
    }
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return Sign(ca, cb);
    ++i;
    ++j;
  }
  return Sign(a.size() - i, b.size() - j);
}

int ComparePrerelease(std::string_view a, std::string_view b) {
  const std::optional<Channel> ca = ProductPrerelease(a);
  const std::optional<Channel> cb = ProductPrerelease(b);
  if (ca && cb) {
    if (ca->kind != cb->kind) return Sign(ca->kind, cb->kind);
    return Sign(ca->number, cb->number);
  }
  return NaturalCompare(a, b);
}

}  // namespace

std::string ParseToken(std::string_view text) {
  text = utf8::TrimUnicodeSpace(text);
  re2::StringPiece token;
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), TokenPattern(), &token)) return {};
  return std::string(token.data(), token.size());
}

int Compare(std::string_view a, std::string_view b) {
  const Version va = Parse(a);
  const Version vb = Parse(b);
  if (!va.valid || !vb.valid) return Sign(va.valid, vb.valid);
  if (const int c = Sign(va.major, vb.major)) return c;
  if (const int c = Sign(va.minor, vb.minor)) return c;
  if (const int c = Sign(va.patch, vb.patch)) return c;
  if (va.prerelease.empty() || vb.prerelease.empty()) {
    // A release orders after any of its prereleases.
    return Sign(va.prerelease.empty(), vb.prerelease.empty());
  }
  return ComparePrerelease(va.prerelease, vb.prerelease);
}

std::optional<std::string> ReleaseChannel(std::string_view version) {
  std::string_view s = version.substr(0, version.find('+'));
  for (int part = 0; part < 3; ++part) {
    if (part > 0 && !TakePrefix(s, ".")) return std::nullopt;
    if (!TakeDigits(s)) return std::nullopt;
  }
  if (s.empty()) return "stable";
  if (TakePrefix(s, "-beta")) {
    if (s.empty() || (TakePrefix(s, ".") && IsPlainNumber(s))) return "beta";
    return std::nullopt;
  }
  if (TakePrefix(s, "-pre")) {
    TakePrefix(s, ".");
    if (IsPlainNumber(s)) return "pre";
  }
  return std::nullopt;
}

}  // namespace zolt::semver
