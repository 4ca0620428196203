#include "backend/adapters/officecli/install_path.h"

#include <fmt/format.h>

#include "backend/primitives/agenthome/agenthome.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/sys/path.h"

namespace zolt::officecli {

Result<std::string> resolveHomeRelativePath(std::string_view relative) {
  if (relative.empty()) return Fail("installPathFromHome is empty");
  if (relative.starts_with('/')) {
    return Fail(fmt::format("installPathFromHome {} must be relative to $HOME", quote::Quote(relative)));
  }
  const std::string cleaned = sys::CleanPath(relative);
  if (cleaned.starts_with("..") || cleaned.find("\\..\\") != std::string::npos) {
    return Fail(fmt::format("installPathFromHome {} escapes $HOME", quote::Quote(relative)));
  }
  const std::string home = agenthome::HomeDir();
  if (home.empty()) return Fail("resolve $HOME: $HOME is not defined");
  return sys::CleanPath(home + "/" + cleaned);
}

Result<std::string> ResolveInstallPath(std::string_view relative) { return resolveHomeRelativePath(relative); }

}  // namespace zolt::officecli
