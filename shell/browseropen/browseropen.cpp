#include "shell/browseropen/browseropen.h"

#include <fmt/format.h>

#include "backend/platform/sysopen/sysopen.h"
#include "backend/primitives/netproxy/url.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::shell::browseropen {
namespace {

// Characters a shell would act on; a URL that holds one is refused even
// though the opener never runs a shell, so no later hand-over can be fooled.
constexpr std::string_view kShellMeta = ";|`$<>\\";

// C0 and C1 controls, DEL, and the zero-width and direction marks that make a
// URL read differently from what it opens.
bool ControlOrInvisible(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2060 && r <= 0x2064) || (r >= 0x2066 && r <= 0x2069) || r == 0x00AD || r == 0xFEFF;
}

}  // namespace

Result<std::string> ValidateURL(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return Fail("URL contains a NUL byte");
  for (std::string_view rest = url; !rest.empty();) {
    const utf8::DecodedRune rune = utf8::DecodeRune(rest);
    if (!rune.valid || ControlOrInvisible(rune.rune)) return Fail("URL contains a control or invisible character");
    rest.remove_prefix(rune.length);
  }
  if (url.find_first_of(kShellMeta) != std::string_view::npos) return Fail("URL contains a shell metacharacter");
  Result<netproxy::URL> parsed = netproxy::ParseURL(url);
  if (!parsed) return Fail(errors::Wrap(parsed.error(), "invalid URL"));
  if (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "mailto") {
    return Fail(fmt::format("URL scheme not allowed: {}", parsed->scheme));
  }
  if (parsed->scheme != "mailto" && parsed->Hostname().empty()) return Fail("URL has no host");
  return std::move(parsed->scheme);
}

void BrowserOpenURL(std::string_view url, shelllog::Logger& log) {
  Result<std::string> scheme = ValidateURL(url);
  if (!scheme) {
    log.Error("Invalid URL {}: {}", url, scheme.error().Text());
    return;
  }
  // The web opener takes only http(s); a mail link goes to the same opener directly.
  Result<void> opened = *scheme != "mailto" ? sysopen::OpenWebURL(url) : [&]() -> Result<void> {
    sysproc::Cmd opener = TRY(sysopen::OpenCmdForPlatform(sysopen::kPlatform, url));
    return sysopen::RunOpenCommand(opener);
  }();
  if (!opened) log.Error("Unable to open default system browser: {}", opened.error().Text());
}

}  // namespace zolt::shell::browseropen
