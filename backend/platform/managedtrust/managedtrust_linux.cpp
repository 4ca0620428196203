#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "backend/platform/managedtrust/managedtrust.h"

namespace zolt::managedtrust {
namespace {

namespace fs = std::filesystem;

// The kernel's binary form of an access ACL (the "system.posix_acl_access"
// attribute): a 4-byte version, then 8-byte entries {tag, perm, id}, little
// endian.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclWrite = 0x02;

std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A shell word for `path`: as is when it holds only safe characters, else in
// single quotes.
std::string ShellWord(const std::string& path) {
  const bool plain = !path.empty() && path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789/._-+,:@") == std::string::npos;
  if (plain) return path;
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct Facts {
  std::string label;  // "the file" or the folder's path.
  std::string path;
  bool folder = false;
  struct ::stat info {};
  std::string acl;  // Raw attribute; empty when the object has no access ACL.
};

// The attribute's bytes, or empty when the object carries none (or the file
// system has no ACLs). `fd` >= 0 reads through the descriptor.
std::optional<std::string> ReadAcl(int fd, const std::string& path, std::string& error) {
  std::vector<char> buffer(512);
  for (;;) {
    const ssize_t n = fd >= 0 ? ::fgetxattr(fd, "system.posix_acl_access", buffer.data(), buffer.size())
                              : ::lgetxattr(path.c_str(), "system.posix_acl_access", buffer.data(), buffer.size());
    if (n >= 0) return std::string(buffer.data(), static_cast<std::size_t>(n));
    if (errno == ENODATA || errno == ENOTSUP) return std::string();
    if (errno == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    error = std::strerror(errno);
    return std::nullopt;
  }
}

// The first named user or group other than root whose entry grants write once
// the mask is applied, as "user N" / "group N"; empty when none. A malformed
// attribute is reported as such.
std::string AclWriteGrant(const std::string& raw) {
  if (raw.empty()) return {};
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  if (raw.size() < 4 || (raw.size() - 4) % 8 != 0 || Le32(bytes) != kAclVersion) return "an entry it cannot read";
  std::uint16_t mask = 0x07;
  for (std::size_t at = 4; at < raw.size(); at += 8) {
    if (Le16(bytes + at) == kAclMask) mask = Le16(bytes + at + 2);
  }
  for (std::size_t at = 4; at < raw.size(); at += 8) {
    const std::uint16_t tag = Le16(bytes + at);
    const std::uint16_t perm = Le16(bytes + at + 2);
    const std::uint32_t id = Le32(bytes + at + 4);
    if ((tag != kAclUser && tag != kAclGroup) || id == 0) continue;
    if ((perm & mask & kAclWrite) == 0) continue;
    return fmt::format("{} {}", tag == kAclUser ? "user" : "group", id);
  }
  return {};
}

std::optional<TrustRefusal> Judge(const Facts& object) {
  const auto& st = object.info;
  std::vector<std::string> reasons;
  std::vector<std::string> fix;
  const std::string word = ShellWord(object.path);
  if (st.st_uid != 0) {
    reasons.push_back(fmt::format("{} is owned by uid {}, not by root", object.label, st.st_uid));
    fix.push_back(fmt::format("chown root:root {}", word));
  }
  const bool group_write = !object.folder && (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0;
  const bool other_write = (st.st_mode & S_IWOTH) != 0;
  if (group_write || other_write) {
    if (group_write) reasons.push_back(fmt::format("{} is writable by its group (gid {})", object.label, st.st_gid));
    if (other_write) reasons.push_back(fmt::format("{} is writable by others", object.label));
    fix.push_back(fmt::format("chmod go-w {}", word));
  }
  const std::string grant = AclWriteGrant(object.acl);
  if (!grant.empty()) {
    reasons.push_back(fmt::format("{}'s access control list grants write to {}", object.label, grant));
    fix.push_back(fmt::format("setfacl -b {}", word));
  }
  if (reasons.empty()) return std::nullopt;
  std::string reason = reasons[0];
  for (std::size_t i = 1; i < reasons.size(); ++i) reason += "; " + reasons[i];
  std::string fix_text = fix[0];
  for (std::size_t i = 1; i < fix.size(); ++i) fix_text += "\n" + fix[i];
  return TrustRefusal{.reason = std::move(reason), .fix = std::move(fix_text), .acl = !grant.empty()};
}

TrustRefusal Plain(std::string reason) { return TrustRefusal{.reason = std::move(reason), .fix = {}, .acl = false}; }

}  // namespace

std::optional<TrustRefusal> ManagedSettingsTrustRefusal(const sys::File& file, const fs::path& path) {
  if (!path.is_absolute()) return Plain(fmt::format("its path {} is not absolute", path.string()));
  const fs::path clean = path.lexically_normal();

  std::string real;
  {
    auto link = sys::ReadLink(fmt::format("/proc/self/fd/{}", file.fd()));
    if (!link) return Plain(fmt::format("where it really is could not be read ({})", link.error().Text()));
    real = *link;
  }
  if (real != clean.string()) {
    return Plain(fmt::format("it is reached through a symbolic link or mount point (it is really {})", real));
  }

  Facts file_facts{.label = "the file", .path = clean.string(), .folder = false, .info = {}, .acl = {}};
  {
    auto info = file.Stat();
    if (!info) return Plain(fmt::format("its owner and permissions could not be read ({})", info.error().Text()));
    file_facts.info = *info;
    std::string error;
    auto acl = ReadAcl(file.fd(), clean.string(), error);
    if (!acl) return Plain(fmt::format("its owner and permissions could not be read ({})", error));
    file_facts.acl = std::move(*acl);
  }

  std::vector<Facts> folders;
  for (fs::path dir = clean.parent_path();; dir = dir.parent_path()) {
    auto info = sys::Lstat(dir);
    if (!info) {
      return Plain(fmt::format("the owner and permissions of {} could not be read ({})", dir.string(),
                               info.error().Text()));
    }
    if (S_ISLNK(info->st_mode)) {
      return Plain(fmt::format("{} is a symbolic link; replace it with a real folder root owns", dir.string()));
    }
    if (!S_ISDIR(info->st_mode)) return Plain(fmt::format("{} is not a folder", dir.string()));
    std::string error;
    auto acl = ReadAcl(-1, dir.string(), error);
    if (!acl) {
      return Plain(fmt::format("the owner and permissions of {} could not be read ({})", dir.string(), error));
    }
    folders.push_back(Facts{.label = dir.string(), .path = dir.string(), .folder = true, .info = *info,
                            .acl = std::move(*acl)});
    if (dir == dir.parent_path()) break;
  }

  if (auto refusal = Judge(file_facts)) return refusal;
  for (const Facts& folder : folders) {
    if (auto refusal = Judge(folder)) return refusal;
  }
  return std::nullopt;
}

}  // namespace zolt::managedtrust
