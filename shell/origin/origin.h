#pragma once
// Which pages may talk to the backend: the shell's own start origin plus the
// configured extra origins, each exact or a pattern where "*" matches any run
// of characters (dots and colons included). The page channel checks both the
// page's and the message's origin against it.
//
// Thread-safety: immutable after construction; any thread.

#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::shell::origin {

class OriginValidator {
 public:
  // The list is the start URL's scheme, "://" and host (with its port), then,
  // when `extra` is not empty, the comma-separated entries of `extra`, each
  // trimmed of surrounding white space and of one trailing "/"; empty entries
  // are dropped.
  OriginValidator(std::string_view start_url, std::string_view extra);

  // Never for an empty origin; otherwise when some entry matches exactly
  // (case-sensitive) or as a pattern.
  bool IsOriginAllowed(std::string_view origin) const;

  const std::vector<std::string>& allowed_origins() const { return allowed_; }

 private:
  std::vector<std::string> allowed_;
};

// Whether `pattern` equals `origin`, or contains "*" and matches the whole
// origin with "*" standing for any run of characters.
bool MatchesOriginPattern(std::string_view pattern, std::string_view origin);

// The URL's scheme (lower case), "://" and host, with ":<port>" when the URL
// names one. Errors: "empty URL", "invalid URL: <reason>", "URL missing scheme
// or host".
Result<std::string> GetOriginFromURL(std::string_view url);

}  // namespace zolt::shell::origin
