#include "backend/adapters/cliinstall/oplocks/operation_key.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/sys/path.h"

namespace zolt::cliinstall::oplocks {
namespace {

// realpath(3): every link resolved; the path must exist.
Result<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return Fail(errors::PathErrno("realpath", path, errno));
  return std::string(resolved.get());
}

}  // namespace

Result<std::string> CanonicalDestRoot(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return Fail("invalid destination root");
  }
  // Lexical first: "a/link/.." is "a", as the caller wrote it, before any link
  // is followed.
  const std::string clean = TRY(sys::AbsPath(path));

  // The deepest ancestor that resolves, and the segments below it (deepest
  // first) that are appended as written.
  std::vector<std::string> missing;
  std::string probe = clean;
  for (;;) {
    auto resolved = RealPath(probe);
    if (resolved) {
      std::string out = std::move(*resolved);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!out.ends_with('/')) out += '/';
        out += *it;
      }
      return sys::CleanPath(out);
    }
    const std::string parent = sys::DirName(probe);
    if (parent == probe) return Fail(resolved.error());
    missing.push_back(sys::BaseName(probe));
    probe = parent;
  }
}

Result<KeyAndHash> OperationKey(std::string_view contract_id, std::string_view dest_root) {
  const std::string_view id = ascii::TrimSpace(contract_id);
  if (id.empty() || id.find('\0') != std::string_view::npos) return Fail("contract id required");
  const std::string root = TRY(CanonicalDestRoot(dest_root));
  KeyAndHash out;
  out.key.reserve(id.size() + 1 + root.size());
  out.key.append(id);
  out.key.push_back('\0');
  out.key.append(root);
  out.key_hash = Sha256Hex(out.key);
  return out;
}

}  // namespace zolt::cliinstall::oplocks
