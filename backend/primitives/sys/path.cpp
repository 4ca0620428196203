#include "backend/primitives/sys/path.h"

#include <unistd.h>

#include <cerrno>

namespace zolt::sys {
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) parts.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  for (std::string_view part : SplitPath(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  return result.empty() ? "." : result;
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail(errors::Wrap(errors::Errno(errno), "getwd"));
    buf.resize(buf.size() * 2);
  }
  return CleanPath(std::string(buf.data()) + "/" + std::string(path));
}

std::optional<std::string> RelPath(std::string_view base, std::string_view target) {
  const std::string clean_base = CleanPath(base);
  const std::string clean_target = CleanPath(target);
  if ((clean_base.front() == '/') != (clean_target.front() == '/')) return std::nullopt;
  if (clean_base == clean_target) return std::string(".");
  std::vector<std::string_view> b = SplitPath(clean_base);
  std::vector<std::string_view> t = SplitPath(clean_target);
  if (clean_base == ".") b.clear();
  if (clean_target == ".") t.clear();
  std::size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::string result;
  for (std::size_t i = common; i < b.size(); ++i) {
    // Climbing out of a ".." of the base would need to know what it names.
    if (b[i] == "..") return std::nullopt;
    if (!result.empty()) result += '/';
    result += "..";
  }
  for (std::size_t i = common; i < t.size(); ++i) {
    if (!result.empty()) result += '/';
    result += t[i];
  }
  return result;
}

std::string DirName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace zolt::sys
