#include "shell/origin/origin.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

namespace zolt::shell::origin {
namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

std::vector<std::string> ParseAllowedOrigins(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view piece = TrimSpace(list.substr(0, comma));
    if (piece.ends_with('/')) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// Glob match where only "*" is special: iterative with one backtrack point,
// linear in practice and never recursive.
bool Glob(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlFree>;

CurlString Part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK) return nullptr;
  return CurlString(value);
}

}  // namespace

OriginValidator::OriginValidator(std::string_view start_url, std::string_view extra) {
  std::string list;
  if (Result<std::string> start = GetOriginFromURL(start_url)) list = *start;
  if (!extra.empty()) list += fmt::format(",{}", extra);
  allowed_ = ParseAllowedOrigins(list);
}

bool OriginValidator::IsOriginAllowed(std::string_view origin) const {
  if (origin.empty()) return false;
  for (const std::string& entry : allowed_) {
    if (MatchesOriginPattern(entry, origin)) return true;
  }
  return false;
}

bool MatchesOriginPattern(std::string_view pattern, std::string_view origin) {
  if (pattern == origin) return true;
  if (pattern.find('*') == std::string_view::npos) return false;
  return Glob(pattern, origin);
}

Result<std::string> GetOriginFromURL(std::string_view url) {
  if (url.empty()) return Fail("empty URL");
  const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return Fail("invalid URL: out of memory");
  const std::string text(url);
  if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK) {
    return Fail(fmt::format("invalid URL: {}", curl_url_strerror(code)));
  }
  const CurlString scheme = Part(parsed.get(), CURLUPART_SCHEME);
  const CurlString host = Part(parsed.get(), CURLUPART_HOST);
  if (!scheme || !host || *scheme.get() == '\0' || *host.get() == '\0') return Fail("URL missing scheme or host");
  std::string origin = fmt::format("{}://{}", scheme.get(), host.get());
  if (const CurlString port = Part(parsed.get(), CURLUPART_PORT)) origin += fmt::format(":{}", port.get());
  return origin;
}

}  // namespace zolt::shell::origin
