#include "backend/adapters/fsio/paths.h"

#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "backend/primitives/sys/path.h"

namespace zolt::fsio {
namespace {

// The path with every symbolic link resolved; nullopt when some element is
// missing or unreadable.
std::optional<std::string> ResolveLinks(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// The relative path from `root` to `path` when it stays inside; both are
// absolute and clean.
std::optional<std::string> InsideRel(const std::string& path, const std::string& root) {
  auto rel = sys::RelPath(root, path);
  if (!rel) return std::nullopt;
  if (*rel == ".." || rel->starts_with("../")) return std::nullopt;
  return rel;
}

}  // namespace

bool PathInside(std::string_view path, std::string_view root) {
  auto abs_path = sys::AbsPath(path);
  auto abs_root = sys::AbsPath(root);
  if (!abs_path || !abs_root) return false;
  return InsideRel(*abs_path, *abs_root).has_value();
}

std::optional<std::string> RelativeToReadableRoot(std::string_view path, std::string_view root) {
  auto abs_path = sys::AbsPath(path);
  auto abs_root = sys::AbsPath(root);
  if (!abs_path || !abs_root) return std::nullopt;
  if (auto rel = InsideRel(*abs_path, *abs_root)) return rel;
  auto real_path = ResolveLinks(*abs_path);
  auto real_root = ResolveLinks(*abs_root);
  if (!real_path || !real_root) return std::nullopt;
  return InsideRel(*real_path, *real_root);
}

std::optional<std::string> RelativeToReadableRootAllowMissing(std::string_view path, std::string_view root) {
  if (auto rel = RelativeToReadableRoot(path, root)) return rel;
  auto abs_path = sys::AbsPath(path);
  if (!abs_path) return std::nullopt;
  std::vector<std::string> missing;  // Deepest first.
  for (std::string current = *abs_path;;) {
    auto info = sys::Lstat(current);
    if (info.has_value()) {
      auto rel = RelativeToReadableRoot(current, root);
      if (!rel) return std::nullopt;
      std::string result = *rel == "." ? std::string() : *rel;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!result.empty()) result += '/';
        result += *it;
      }
      return result.empty() ? std::string(".") : result;
    }
    if (!errors::Is(info.error(), errors::ErrNotExist)) return std::nullopt;
    std::string parent = sys::DirName(current);
    if (parent == current) return std::nullopt;
    missing.push_back(sys::BaseName(current));
    current = std::move(parent);
  }
}

std::string SafeBasename(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string_view view = text;
  std::string element;
  if (view.empty()) {
    element = ".";
  } else if (view.find_first_not_of('/') == std::string_view::npos) {
    element = "/";
  } else {
    while (view.back() == '/') view.remove_suffix(1);
    const std::size_t slash = view.rfind('/');
    element = std::string(slash == std::string_view::npos ? view : view.substr(slash + 1));
  }
  if (element.empty() || element == "." || element == "..") return "file";
  std::replace(element.begin(), element.end(), '/', '_');
  return element;
}

Result<sys::File> OpenDirectory(const std::filesystem::path& path) {
  // O_DIRECTORY refuses anything else with ENOTDIR ("not a directory") before
  // opening it, so a FIFO at the path cannot make the open wait.
  return sys::Open(path, O_RDONLY | O_DIRECTORY);
}

Result<sys::Root> OpenDirectoryRoot(const std::filesystem::path& dir) {
  if (dir.empty()) return Fail(errors::Make<PathError>("open", "", errors::ErrInvalid));
  // "/." confines the directory a link leads to, and refuses a file.
  return sys::Root::Open(dir.native() + "/.");
}

Result<sys::Root> OpenChildDirectoryRoot(const sys::Root& root, const std::string& name) {
  if (name.empty()) return Fail(errors::Make<PathError>("openat", "", errors::ErrInvalid));
  return root.OpenRoot(name + "/.");
}

Result<sys::File> OpenRootFile(const sys::Root& root, const std::string& name) {
  return root.OpenFile(name, O_RDONLY);
}

}  // namespace zolt::fsio
