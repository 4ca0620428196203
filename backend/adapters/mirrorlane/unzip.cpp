#include "backend/adapters/mirrorlane/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "backend/adapters/mirrorlane/storefs.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/sys/file.h"

namespace zolt::mirrorlane {
namespace {

namespace fs = std::filesystem;

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

Error Bad(std::string text) { return errors::Make<BadArchiveError>(errors::New(std::move(text))); }
Error Bad(Error err) { return errors::Make<BadArchiveError>(std::move(err)); }

std::string ZipText(zip_error_t* error) { return zip_error_strerror(error); }

uint32_t Le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

// The entry names exactly as the central directory stores them, in its
// order. The zip reader hands names out as C strings, which would hide a NUL
// byte inside one. Empty when the directory cannot be walked here (the
// reader then decides).
std::vector<std::string> RawNames(const fs::path& payload) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(payload, ec);
  if (ec || size < 22) return {};
  const uintmax_t tail_size = std::min<uintmax_t>(size, 65557);
  Result<sys::File> opened = sys::Open(payload, O_RDONLY);
  if (!opened) return {};
  const sys::File& file = *opened;
  std::string tail(tail_size, '\0');
  if (::pread(file.fd(), tail.data(), tail.size(), static_cast<off_t>(size - tail_size)) != static_cast<ssize_t>(tail.size())) return {};
  const size_t eocd = tail.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos || eocd + 22 > tail.size()) return {};
  const uint32_t count = Le(tail, eocd + 10, 2);
  const uint32_t cd_size = Le(tail, eocd + 12, 4);
  const uint32_t cd_offset = Le(tail, eocd + 16, 4);
  if (cd_offset == 0xFFFFFFFF || static_cast<uintmax_t>(cd_offset) + cd_size > size) return {};
  std::string cd(cd_size, '\0');
  if (::pread(file.fd(), cd.data(), cd.size(), cd_offset) != static_cast<ssize_t>(cd.size())) return {};
  std::vector<std::string> names;
  size_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 46 > cd.size() || Le(cd, at, 4) != 0x02014b50) return {};
    const size_t name_len = Le(cd, at + 28, 2), extra = Le(cd, at + 30, 2), comment = Le(cd, at + 32, 2);
    if (at + 46 + name_len > cd.size()) return {};
    names.push_back(cd.substr(at + 46, name_len));
    at += 46 + name_len + extra + comment;
  }
  return names;
}

}  // namespace

bool IsBadArchive(const Error& err) { return errors::As<BadArchiveError>(err) != nullptr; }

Result<void> UnzipBundle(const fs::path& payload, const fs::path& destination, const UnzipRules& rules) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(payload.c_str(), ZIP_RDONLY, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = ZipText(&error);
    zip_error_fini(&error);
    return Fail(Bad("zip open: " + text));
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return Fail(Bad("zip open: " + ZipText(zip_get_error(archive.get()))));
  if (count > rules.max_entries) {
    return Fail(Bad(fmt::format("bundle declares {} entries, above the {} entry ceiling", count, rules.max_entries)));
  }
  const std::vector<std::string> raw_names = RawNames(payload);
  int64_t inflated = 0;
  std::vector<char> buf(256 * 1024);
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), i, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
      return Fail(Bad("zip open: " + ZipText(zip_get_error(archive.get()))));
    }
    const std::string name = raw_names.size() == static_cast<size_t>(count) ? raw_names[i] : std::string(st.name);
    const std::string quoted = quote::Quote(name);
    if (const std::string problem = EntryPathProblem(name); !problem.empty()) {
      return Fail(Bad(fmt::format("zip entry {}: {}", quoted, problem)));
    }
    if (rules.reserved && rules.reserved(name)) {
      return Fail(Bad(fmt::format("zip entry {}: reserved store artifact name", quoted)));
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), i, 0, &opsys, &attributes) != 0) {
      return Fail(Bad("zip open: " + ZipText(zip_get_error(archive.get()))));
    }
    const mode_t unix_mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    if (S_ISLNK(unix_mode)) return Fail(Bad(fmt::format("zip entry {}: symlink entries are forbidden in bundles", quoted)));
    Result<std::string> target = SafeJoin(destination.string(), name);
    if (!target) return Fail(Bad(target.error()));
    std::error_code ec;
    if (name.ends_with('/') || S_ISDIR(unix_mode)) {
      fs::create_directories(*target, ec);
      if (ec) return Fail(errors::PathErrno("mkdir", *target, ec.value()));
      continue;
    }
    fs::create_directories(fs::path(*target).parent_path(), ec);
    if (ec) return Fail(errors::PathErrno("mkdir", fs::path(*target).parent_path().string(), ec.value()));
    const mode_t perm = (unix_mode & 0777) != 0 ? (unix_mode & 0777) : 0644;
    sys::File out = TRY(sys::Open(*target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, perm));
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), i, 0));
    if (!entry) return Fail(Bad(fmt::format("extract {}: {}", quoted, ZipText(zip_get_error(archive.get())))));
    // At most the rest of the budget plus one byte, so passing it is seen.
    int64_t left = rules.inflate_cap - inflated + 1;
    while (left > 0) {
      const zip_int64_t n = zip_fread(entry.get(), buf.data(), static_cast<zip_uint64_t>(std::min<int64_t>(left, buf.size())));
      if (n < 0) return Fail(Bad(fmt::format("extract {}: {}", quoted, ZipText(zip_file_get_error(entry.get())))));
      if (n == 0) break;
      if (Result<void> wrote = out.Write(std::string_view(buf.data(), static_cast<size_t>(n))); !wrote) {
        return Fail(errors::WrapText(fmt::format("extract {}: {}", quoted, wrote.error().Text()), wrote.error()));
      }
      left -= n;
      inflated += n;
    }
    TRY(out.Chmod(perm));
    TRY(out.Close());
    if (inflated > rules.inflate_cap) return Fail(Bad(fmt::format("bundle inflates past {} bytes", rules.inflate_cap)));
  }
  return Ok();
}

}  // namespace zolt::mirrorlane
