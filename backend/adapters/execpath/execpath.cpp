#include "backend/adapters/execpath/execpath.h"

#include <algorithm>
#include <cstdlib>

#include "backend/adapters/gitruntime/gitruntime.h"
#include "backend/primitives/agenthome/agenthome.h"

namespace zolt::execpath {
namespace {

constexpr char kListSeparator = ':';

std::vector<std::string> SplitList(std::string_view value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  for (;;) {
    const std::size_t at = value.find(kListSeparator);
    out.emplace_back(value.substr(0, at));
    if (at == std::string_view::npos) return out;
    value.remove_prefix(at + 1);
  }
}

std::string JoinList(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += kListSeparator;
    out += entries[i];
  }
  return out;
}

bool IsPathAssignment(std::string_view entry) {
  const std::size_t eq = entry.find('=');
  if (eq != 4) return false;
  return std::equal(entry.begin(), entry.begin() + 4, "PATH", [](char a, char b) {
    return (a >= 'a' && a <= 'z' ? a - 32 : a) == b;
  });
}

}  // namespace

std::vector<std::string> SearchDirs() {
  std::vector<std::string> dirs;
  if (const std::string home = agenthome::HomeDir(); !home.empty()) {
    dirs.push_back(home + "/.local/bin");
    dirs.push_back(home + "/.cargo/bin");
  }
  dirs.emplace_back("/opt/homebrew/bin");
  dirs.emplace_back("/usr/local/bin");
  for (const std::string& dir : gitruntime::Resolve().path_dirs) dirs.push_back(dir);
  return dirs;
}

std::string AugmentPATH(std::string_view value) {
  std::vector<std::string> entries;
  auto add = [&](const std::string& entry) {
    if (!entry.empty() && std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(entry);
  };
  for (const std::string& entry : SplitList(value)) add(entry);
  for (const std::string& dir : SearchDirs()) add(dir);
  return JoinList(entries);
}

std::string LookupInDirs(std::string_view name, const std::vector<std::string>& dirs) {
  if (name.empty()) return {};
  return sysproc::FindExecutable(name, dirs);
}

std::string ResolveCommand(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  std::string found = LookupInDirs(name, SplitList(AugmentPATH(path != nullptr ? path : "")));
  return found.empty() ? std::string(name) : found;
}

std::vector<std::string> AugmentedEnv(const std::optional<std::vector<std::string>>& env) {
  std::vector<std::string> out = env ? *env : sysproc::Environ();
  for (std::string& entry : out) {
    if (!IsPathAssignment(entry)) continue;
    entry = entry.substr(0, 5) + AugmentPATH(std::string_view(entry).substr(5));
    return out;
  }
  out.push_back("PATH=" + AugmentPATH(""));
  return out;
}

sysproc::Cmd CommandContext(const ctx::Context& context, std::string_view name, std::vector<std::string> args) {
  sysproc::Cmd cmd = sysproc::CommandContext(context, ResolveCommand(name), std::move(args));
  cmd.env = AugmentedEnv();
  return cmd;
}

}  // namespace zolt::execpath
