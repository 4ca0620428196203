#include "shell/browseropen/browseropen.h"

#include <fmt/format.h>

#include "backend/platform/sysopen/sysopen.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/netproxy/url.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::shell::browseropen {
namespace {

// Characters a shell would act on, blanks included; a URL that holds one is
// refused even though the opener never runs a shell, so no later hand-over
// can be fooled.
constexpr std::string_view kShellMeta = ";|`$\\<>*{}[]()~! \t\n\r";

// Characters that make a URL read differently from what it opens: controls,
// invisible blanks and marks, and the direction overrides and isolates.
bool Dangerous(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x2064) || (r >= 0x2066 && r <= 0x2069) ||
         r == 0x3000 || r == 0xFEFF;
}

bool KeptInPath(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@/%[]").find(static_cast<char>(c)) != std::string_view::npos;
}

// The path as a URL writer puts it: every byte a path may not hold as
// written (blanks, controls, non-ASCII, quotes) escaped; escapes kept.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (KeptInPath(u)) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace

Result<std::string> ValidateAndSanitizeURL(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return Fail("null bytes not allowed in URL");
  Result<netproxy::URL> parsed = netproxy::ParseURL(url);
  if (!parsed) return Fail(fmt::format("invalid URL format: {}", parsed.error().Text()));
  // Only web and mail links reach the browser; every other scheme (script,
  // data, file, custom handlers, none) is refused.
  const std::string scheme = ascii::Lower(parsed->scheme);
  if (scheme != "http" && scheme != "https" && scheme != "mailto") return Fail("scheme not allowed");
  if (scheme != "mailto" && parsed->host.empty()) return Fail(fmt::format("missing host for {} URL", scheme));
  parsed->path = EscapePath(parsed->path);
  std::string canonical = parsed->String();
  for (std::size_t at = 0; at < canonical.size();) {
    const utf8::DecodedRune rune = utf8::DecodeRune(std::string_view(canonical).substr(at));
    if (rune.valid && rune.rune < 0x20 && rune.rune != '\t') {
      return Fail(fmt::format("control character at position {} not allowed", at));
    }
    at += rune.length;
  }
  if (canonical.find_first_of(kShellMeta) != std::string::npos) return Fail("shell metacharacters not allowed");
  for (std::string_view rest = canonical; !rest.empty();) {
    const utf8::DecodedRune rune = utf8::DecodeRune(rest);
    if (!rune.valid || Dangerous(rune.rune)) return Fail("unicode dangerous characters not allowed");
    rest.remove_prefix(rune.length);
  }
  return canonical;
}

void BrowserOpenURL(std::string_view url, shelllog::Logger& log) {
  Result<std::string> canonical = ValidateAndSanitizeURL(url);
  if (!canonical) {
    log.Error("Invalid URL {}: {}", url, canonical.error().Text());
    return;
  }
  // The web opener takes only http(s); a mail link goes to the same opener directly.
  Result<void> opened = !canonical->starts_with("mailto:") ? sysopen::OpenWebURL(*canonical) : [&]() -> Result<void> {
    sysproc::Cmd opener = TRY(sysopen::OpenCmdForPlatform(sysopen::kPlatform, *canonical));
    return sysopen::RunOpenCommand(opener);
  }();
  if (!opened) log.Error("Unable to open default system browser: {}", opened.error().Text());
}

}  // namespace zolt::shell::browseropen
