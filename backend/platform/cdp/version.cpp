#include "backend/platform/cdp/version.h"

#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "backend/primitives/quote/quote.h"
#include "backend/primitives/sysproc/command.h"

namespace zolt::cdp {

Result<BrowserVersion> ProbeVersion(const std::string& binary) {
  sysproc::Cmd cmd = sysproc::Command(binary, {"--version"});
  const std::string out = TRY(cmd.Output());
  // "Chromium 120.0.6099.224 built on ...": the first word that starts with a
  // digit is the version.
  std::string_view rest = out;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \t\r\n"), rest.size());
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    if (word.empty() || word[0] < '0' || word[0] > '9') continue;
    BrowserVersion version{std::string(word), 0};
    const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), version.major);
    if (ec == std::errc() && (ptr == word.data() + word.size() || *ptr == '.')) return version;
    break;
  }
  return Fail(fmt::format("unrecognised browser version output {}", quote::Quote(out)));
}

}  // namespace zolt::cdp
