#include "backend/adapters/cliinstall/genstore/payload_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "backend/adapters/cliinstall/genstore/file_io.h"
#include "backend/adapters/cliinstall/genstore/layout.h"
#include "backend/adapters/cliinstall/genstore/store_internal.h"
#include "backend/adapters/cliinstall/genstore/tree_internal.h"
#include "backend/adapters/cliinstall/oplocks/durable_file.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/sys/path.h"

namespace zolt::cliinstall::genstore {

namespace fs = std::filesystem;

namespace internal {

std::string LowerPath(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      continue;
    }
    const UChar32 lower = u_tolower(c);
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buffer, n, lower);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> MkdirAllBeneath(const sys::Root& root, const std::string& rel, mode_t mode) {
  std::string prefix;
  for (std::string_view element : sys::SplitPath(rel)) {
    if (!prefix.empty()) prefix += '/';
    prefix += element;
    auto st = root.Lstat(prefix);
    if (st) {
      if (!S_ISDIR(st->st_mode)) return Fail(errors::PathErrno("mkdir", prefix, ENOTDIR));
      continue;
    }
    if (!errors::Is(st.error(), errors::ErrNotExist)) return Fail(st.error());
    if (auto made = root.Mkdir(prefix, mode); !made) {
      if (!errors::Is(made.error(), errors::ErrExist)) return made;
      auto again = root.Lstat(prefix);
      if (!again || !S_ISDIR(again->st_mode)) return made;
    }
  }
  return Ok();
}

Result<void> ChmodDirBeneath(const sys::Root& root, const std::string& rel, mode_t mode) {
  sys::File dir = TRY(root.OpenFile(rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  TRY(dir.Chmod(mode));
  return dir.Close();
}

Result<void> MkdirArchiveDirectoryBeneath(const sys::Root& root, const std::string& rel, mode_t mode) {
  const mode_t wanted = (mode & 0777) | 0700;
  TRY(MkdirAllBeneath(root, rel, wanted));
  return ChmodDirBeneath(root, rel, wanted);
}

Result<void> RestoreDirectoryModesBeneath(const sys::Root& root, const std::map<std::string, mode_t>& modes) {
  // Descending byte order puts every child before its parent, so a parent
  // that loses its write bit is changed last.
  for (auto it = modes.rbegin(); it != modes.rend(); ++it) {
    TRY(ChmodDirBeneath(root, it->first, it->second & 0777));
  }
  return Ok();
}

Result<int64_t> CopyIntoNewFile(const sys::Root& root, const std::string& rel, mode_t mode, int64_t limit,
                                const EntryReader& reader) {
  const std::string parent = sys::DirName(rel);
  if (parent != ".") TRY(MkdirAllBeneath(root, parent, 0755));
  sys::File out = TRY(root.OpenFile(rel, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode & 0777));
  auto copied = [&]() -> Result<int64_t> {
    TRY(out.Chmod(mode & 0777));
    int64_t count = 0;
    std::vector<char> buffer(256 * 1024);
    while (count < limit) {
      const int64_t left = limit - count;
      const std::size_t want = static_cast<uint64_t>(left) < buffer.size() ? static_cast<std::size_t>(left)
                                                                          : buffer.size();
      const std::size_t n = TRY(reader(std::span(buffer.data(), want)));
      if (n == 0) break;
      TRY(out.Write(std::string_view(buffer.data(), n)));
      count += static_cast<int64_t>(n);
    }
    TRY(out.Sync());
    return count;
  }();
  if (!copied) {
    (void)out.Close();
    return copied;
  }
  TRY(out.Close());
  return *copied;
}

Result<void> WriteArchiveFile(const sys::Root& root, const std::string& rel, mode_t mode, int64_t size,
                              const EntryReader& reader) {
  // Never more than one byte past the declared size: enough to tell that the
  // entry is longer than it claims, without taking in what it smuggles.
  const int64_t count = TRY(CopyIntoNewFile(root, rel, mode, size + 1, reader));
  if (count != size) return Fail(fmt::format("archive entry size mismatch: {}", rel));
  return Ok();
}

Result<std::vector<std::string>> ReadDirNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Fail(errors::PathErrno("readdirent", dir.string(), ec.value()));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace internal

// --- Receipts ---------------------------------------------------------------

Result<void> ValidateTreeEntries(const TreeEntries& entries) {
  if (entries.empty() || entries.size() > kMaxTreeEntries) {
    return Fail("directory receipt entry count invalid");
  }
  std::set<std::string> seen;
  int64_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const GenerationTreeEntry& entry = entries[i];
    if (auto valid = ValidateRelativeBinary(entry.path); !valid) {
      return Fail(errors::WrapText(fmt::format("directory receipt entry {}: {}", i, valid.error().Text()),
                                   valid.error()));
    }
    if (!seen.insert(internal::LowerPath(entry.path)).second) {
      return Fail(fmt::format("directory receipt duplicate or case collision: {}", entry.path));
    }
    if (entry.kind == kKindDir) {
      if (!entry.sha256.empty() || entry.size != 0) {
        return Fail(fmt::format("directory receipt directory fields invalid: {}", entry.path));
      }
    } else if (entry.kind == kKindFile) {
      if (entry.size < 0 || !IsHexDigest(entry.sha256)) {
        return Fail(fmt::format("directory receipt file fields invalid: {}", entry.path));
      }
      if (entry.size > kMaxTreeBytes - total) return Fail("directory receipt exceeds expanded size bound");
      total += entry.size;
    } else {
      return Fail(fmt::format("directory receipt entry kind invalid: {}", entry.path));
    }
    if (entry.mode < 0 || entry.mode >= 512) {
      return Fail(fmt::format("directory receipt mode invalid: {}", entry.path));
    }
  }
  return Ok();
}

namespace {

struct Walk {
  const fs::path& root;
  TreeEntries entries{};
  int64_t total = 0;

  // Depth first, each directory in lexical order, as a walk that reports a
  // directory before descending into it.
  Result<void> Dir(const std::string& rel) {
    const fs::path dir = rel.empty() ? root : root / rel;
    const std::vector<std::string> names = TRY(internal::ReadDirNames(dir));
    for (const std::string& name : names) {
      const std::string child = rel.empty() ? name : rel + "/" + name;
      if (auto valid = ValidateRelativeBinary(child); !valid) {
        return Fail(errors::WrapText(
            fmt::format("payload path {}: {}", quote::Quote(child), valid.error().Text()), valid.error()));
      }
      if (entries.size() >= kMaxTreeEntries) return Fail("payload exceeds entry bound");
      const fs::path full = root / child;
      const struct stat st = TRY(sys::Lstat(full));
      if (S_ISDIR(st.st_mode)) {
        entries.push_back({.path = child, .kind = std::string(kKindDir), .mode = st.st_mode & 0777});
        TRY(Dir(child));
        continue;
      }
      if (!S_ISREG(st.st_mode)) {
        return Fail(fmt::format("payload contains unsupported file type: {}", child));
      }
      // The status size is checked first so an oversized file is refused
      // without reading it; the digest's own count is what is recorded.
      if (st.st_size > kMaxTreeBytes - total) return Fail("payload exceeds expanded size bound");
      const FileDigest digest = TRY(DigestFileNoFollow(full));
      if (digest.size > kMaxTreeBytes - total) return Fail("payload exceeds expanded size bound");
      total += digest.size;
      entries.push_back({.path = child,
                         .kind = std::string(kKindFile),
                         .sha256 = digest.sha256,
                         .size = digest.size,
                         .mode = st.st_mode & 0777});
    }
    return Ok();
  }
};

}  // namespace

Result<TreeEntries> DirectoryTreeReceipt(const fs::path& root) {
  const struct stat st = TRY(sys::Lstat(root));
  Walk walk{.root = root};
  if (S_ISDIR(st.st_mode)) TRY(walk.Dir(""));
  std::sort(walk.entries.begin(), walk.entries.end(),
            [](const GenerationTreeEntry& a, const GenerationTreeEntry& b) { return a.path < b.path; });
  TRY(ValidateTreeEntries(walk.entries));
  return std::move(walk.entries);
}

Result<void> VerifyDirectoryTree(const fs::path& root, const TreeEntries& expected) {
  const TreeEntries actual = TRY(DirectoryTreeReceipt(root));
  if (actual.size() != expected.size()) return Fail("directory payload tree mismatch");
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (!(actual[i] == expected[i])) {
      return Fail(fmt::format("directory payload tree mismatch at {}", expected[i].path));
    }
  }
  return Ok();
}

Result<void> CopyDirectoryTreeDurable(const fs::path& source, const fs::path& destination,
                                      const TreeEntries& entries) {
  TRY(ValidateTreeEntries(entries));
  const sys::Root target = TRY(sys::Root::Open(destination));
  std::map<std::string, mode_t> modes;
  for (const GenerationTreeEntry& entry : entries) {
    const auto mode = static_cast<mode_t>(entry.mode);
    if (entry.kind == kKindDir) {
      TRY(internal::MkdirArchiveDirectoryBeneath(target, entry.path, mode));
      modes[entry.path] = mode;
      continue;
    }
    sys::File in = TRY(oplocks::CreateRegularNoFollow(source / entry.path, O_RDONLY));
    auto reader = [&in](std::span<char> buffer) { return in.Read(buffer); };
    auto copied = internal::CopyIntoNewFile(target, entry.path, mode, entry.size + 1, reader);
    auto closed = in.Close();
    const int64_t count = TRY(copied);
    TRY(closed);
    // A source that is not what the receipt says is refused here, before
    // anything past its declared size is taken in.
    if (count != entry.size) return Fail(fmt::format("directory payload tree mismatch at {}", entry.path));
  }
  TRY(internal::RestoreDirectoryModesBeneath(target, modes));
  return VerifyDirectoryTree(destination, entries);
}

Result<void> MkdirArchiveDirectory(const fs::path& path, mode_t mode) {
  const mode_t wanted = (mode & 0777) | 0700;
  TRY(oplocks::MkdirAll(path, wanted));
  return sys::ChmodNoFollow(path, wanted);
}

Result<void> RestoreDirectoryModes(const fs::path& root, const std::map<std::string, mode_t>& modes) {
  const sys::Root handle = TRY(sys::Root::Open(root));
  return internal::RestoreDirectoryModesBeneath(handle, modes);
}

Result<void> RemoveAllNoFollow(const fs::path& path) {
  auto st = sys::Lstat(path);
  if (!st) {
    if (errors::Is(st.error(), errors::ErrNotExist)) return Ok();
    return Fail(st.error());
  }
  if (!S_ISDIR(st->st_mode)) {
    auto removed = sys::Remove(path);
    if (!removed && errors::Is(removed.error(), errors::ErrNotExist)) return Ok();
    return removed;
  }
  // A tree copied with read-only directory modes must still be removable by
  // its owner.
  if ((st->st_mode & 0700) != 0700) TRY(sys::ChmodNoFollow(path, (st->st_mode & 07777) | 0700));
  std::vector<std::string> names = TRY(internal::ReadDirNames(path));
  for (const std::string& name : names) TRY(RemoveAllNoFollow(path / name));
  auto removed = sys::Remove(path);
  if (!removed && errors::Is(removed.error(), errors::ErrNotExist)) return Ok();
  return removed;
}

}  // namespace zolt::cliinstall::genstore
