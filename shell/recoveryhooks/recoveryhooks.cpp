#include "shell/recoveryhooks/recoveryhooks.h"

#include <charconv>
#include <vector>

namespace zolt::shell::recoveryhooks {
namespace {

std::vector<std::string_view> Pairs(std::string_view query) {
  std::vector<std::string_view> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) pairs.push_back(pair);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component decoding ("+" is a blank); nullopt on a broken escape.
std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexDigit(text[i + 1]);
      const int lo = HexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string_view KeyOf(std::string_view pair) { return pair.substr(0, pair.find('=')); }

// The first value of the generation key in `query`, decoded.
std::optional<std::string> FirstGeneration(std::string_view query) {
  for (std::string_view pair : Pairs(query)) {
    const std::optional<std::string> key = Unescape(KeyOf(pair));
    if (!key || *key != kGenerationKey) continue;
    const std::size_t eq = pair.find('=');
    return eq == std::string_view::npos ? std::string{} : Unescape(pair.substr(eq + 1));
  }
  return std::nullopt;
}

bool IsMarkedStart(std::string_view text, const netproxy::URL& start, std::string_view generation) {
  auto url = netproxy::ParseURL(text);
  if (!url) return false;
  if (url->scheme != start.scheme || url->host != start.host || url->path != start.path) return false;
  return FirstGeneration(url->raw_query) == generation;
}

}  // namespace

std::string MarkedStartURL(const netproxy::URL& start, std::uint64_t generation) {
  std::string query;
  for (std::string_view pair : Pairs(start.raw_query)) {
    if (Unescape(KeyOf(pair)) == kGenerationKey) continue;
    query.append(pair).append("&");
  }
  query.append(kGenerationKey).append("=").append(std::to_string(generation));
  netproxy::URL marked = start;
  marked.raw_query = std::move(query);
  return marked.String();
}

std::optional<std::uint64_t> ReadyGeneration(std::string_view message, std::uint64_t committed,
                                             const netproxy::URL& start, std::string_view sender_url,
                                             std::string_view source_url) {
  if (!message.starts_with(kReadyPrefix)) return std::nullopt;
  const std::string_view digits = message.substr(kReadyPrefix.size());
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Canonical only: from_chars takes leading zeros, which another writer of
  // the same number would not put there.
  if (std::to_string(n) != digits) return std::nullopt;
  if (n == 0 || n != committed) return std::nullopt;
  if (!IsMarkedStart(sender_url, start, digits) || !IsMarkedStart(source_url, start, digits)) return std::nullopt;
  return n;
}

}  // namespace zolt::shell::recoveryhooks
