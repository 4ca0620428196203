// Expansion of archive payloads: zip through libzip, tar.gz through zlib and a
// tar header reader of our own (one that keeps a directory's declared size, so
// a directory with a body can be refused).

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <zip.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "backend/adapters/cliinstall/genstore/layout.h"
#include "backend/adapters/cliinstall/genstore/payload_tree.h"
#include "backend/adapters/cliinstall/genstore/tree_internal.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sys/path.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::cliinstall::genstore {

namespace fs = std::filesystem;

namespace {

const Error ErrEntryBound = errors::New("payload exceeds entry bound");
const Error ErrSizeBound = errors::New("payload exceeds expanded size bound");

bool IsControl(char32_t rune) { return rune <= 0x1F || (rune >= 0x7F && rune <= 0x9F); }

// The runes of `text` (valid UTF-8 assumed).
std::vector<char32_t> Runes(std::string_view text) {
  std::vector<char32_t> runes;
  while (!text.empty()) {
    const utf8::DecodedRune rune = utf8::DecodeRune(text);
    runes.push_back(rune.rune);
    text.remove_prefix(rune.length);
  }
  return runes;
}

}  // namespace

bool WindowsArchiveDeviceName(std::string_view segment) {
  std::string_view base = segment.substr(0, segment.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::vector<char32_t> runes = Runes(base);
  for (char32_t& rune : runes) rune = static_cast<char32_t>(u_toupper(static_cast<UChar32>(rune)));
  const auto is = [&](std::u32string_view name) { return std::u32string_view(runes.data(), runes.size()) == name; };
  if (is(U"CON") || is(U"PRN") || is(U"AUX") || is(U"NUL") || is(U"CONIN$") || is(U"CONOUT$")) return true;
  if (runes.size() != 4) return false;
  const std::u32string_view head(runes.data(), 3);
  if (head != U"COM" && head != U"LPT") return false;
  const char32_t last = runes[3];
  return (last >= U'1' && last <= U'9') || last == U'\u00B9' || last == U'\u00B2' || last == U'\u00B3';
}

Result<std::string> ArchivePayloadPath(std::string_view name) {
  const auto unsafe = [&] { return Fail(fmt::format("unsafe archive path {}", quote::Quote(name))); };
  if (name.empty() || !utf8::ValidUTF8(name) || name.front() == '/' ||
      name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
    return unsafe();
  }
  if (sys::CleanPath(name) != name || name == "." || name == ".." || name.starts_with("../")) return unsafe();
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view segment =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return unsafe();
    if (segment.back() == '.' || segment.back() == ' ') return unsafe();
    if (segment.find_first_of("<>\"|?*") != std::string_view::npos) return unsafe();
    if (WindowsArchiveDeviceName(segment)) return unsafe();
    for (char32_t rune : Runes(segment)) {
      if (IsControl(rune)) return unsafe();
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(name);
}

namespace {

std::string_view WithoutTrailingSlash(std::string_view name) {
  if (name.ends_with('/')) name.remove_suffix(1);
  return name;
}

// Tracks the bounds and the case-insensitive uniqueness of written entries.
struct EntryBook {
  std::set<std::string> seen{};
  int64_t total = 0;

  Result<void> Admit(const std::string& path) {
    if (!seen.insert(internal::LowerPath(path)).second) {
      return Fail(fmt::format("archive duplicate or case collision: {}", path));
    }
    if (seen.size() > kMaxTreeEntries) return Fail(ErrEntryBound);
    return Ok();
  }

  Result<void> AddSize(int64_t size) {
    if (size < 0 || size > kMaxTreeBytes - total) return Fail(ErrSizeBound);
    total += size;
    return Ok();
  }
};

// --- zip ---------------------------------------------------------------------

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string ZipErrorText(zip_error_t* error) { return zip_error_strerror(error); }

std::string ZipCodeText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

struct ArchiveEntry {
  zip_uint64_t index = 0;
  std::string path{};
  bool dir = false;
  mode_t mode = 0;
  int64_t size = 0;
};

constexpr uint32_t kGoModeDir = 1;
constexpr uint32_t kGoModeSpecial = 2;

// The type and permission bits of a zip entry as its creator recorded them:
// Unix and macOS creators keep a Unix mode in the high half of the external
// attributes; FAT, NTFS and VFAT creators keep MS-DOS attributes; a name ending
// in "/" is a directory whatever the attributes say.
std::pair<uint32_t, mode_t> ZipEntryMode(std::string_view raw_name, zip_uint8_t opsys, zip_uint32_t attributes) {
  uint32_t kind = 0;
  mode_t perm = 0;
  switch (opsys) {
    case 3:   // Unix.
    case 19: {  // macOS.
      const uint32_t mode = attributes >> 16;
      perm = mode & 0777;
      switch (mode & S_IFMT) {
        case 0:
        case S_IFREG:
          break;
        case S_IFDIR:
          kind = kGoModeDir;
          break;
        default:
          kind = kGoModeSpecial;
          break;
      }
      break;
    }
    case 0:    // MS-DOS (FAT).
    case 11:   // NTFS.
    case 14:   // VFAT.
      if ((attributes & 0x10) != 0) {
        kind = kGoModeDir;
        perm = 0777;
      } else {
        perm = 0666;
      }
      if ((attributes & 0x01) != 0) perm &= ~mode_t{0222};
      break;
    default:
      break;
  }
  if (raw_name.ends_with('/')) kind = kGoModeDir;
  return {kind, perm};
}

Result<TreeEntries> WriteZipEntries(const fs::path& destination, zip_t* archive,
                                    const std::vector<ArchiveEntry>& entries) {
  const sys::Root target = TRY(sys::Root::Open(destination));
  EntryBook book;
  std::map<std::string, mode_t> modes;
  for (const ArchiveEntry& entry : entries) {
    TRY(book.Admit(entry.path));
    TRY(book.AddSize(entry.size));
    if (entry.dir) {
      if (entry.size != 0) return Fail(fmt::format("archive directory has a body: {}", entry.path));
      TRY(internal::MkdirArchiveDirectoryBeneath(target, entry.path, entry.mode));
      modes[entry.path] = entry.mode;
      continue;
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, entry.index, 0));
    if (!file) return Fail(fmt::format("zip open entry {}: {}", entry.path, ZipErrorText(zip_get_error(archive))));
    auto reader = [&file](std::span<char> buffer) -> Result<std::size_t> {
      const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
      if (n < 0) return Fail(fmt::format("zip read: {}", ZipErrorText(zip_file_get_error(file.get()))));
      return static_cast<std::size_t>(n);
    };
    auto written = internal::WriteArchiveFile(target, entry.path, entry.mode, entry.size, reader);
    const int closed = zip_fclose(file.release());
    TRY(written);
    if (closed != 0) return Fail(fmt::format("zip close entry {}: {}", entry.path, ZipCodeText(closed)));
  }
  TRY(internal::RestoreDirectoryModesBeneath(target, modes));
  return DirectoryTreeReceipt(destination);
}

Result<TreeEntries> ExpandZip(const fs::path& archive_path, const fs::path& destination) {
  sys::File file = TRY_CTX(sys::Open(archive_path, O_RDONLY), "zip open");
  int code = 0;
  ZipArchive archive(zip_fdopen(file.fd(), ZIP_RDONLY, &code));
  if (!archive) return Fail(fmt::format("zip open: {}", ZipCodeText(code)));
  (void)file.Release().Release();  // zip_fdopen owns the descriptor now.

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return Fail(fmt::format("zip open: {}", ZipErrorText(zip_get_error(archive.get()))));
  if (static_cast<uint64_t>(count) > kMaxTreeEntries) return Fail(ErrEntryBound);

  // Everything about every entry is checked before the first byte is written.
  std::vector<ArchiveEntry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw = zip_get_name(archive.get(), i, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return Fail(fmt::format("zip open: {}", ZipErrorText(zip_get_error(archive.get()))));
    const std::string_view raw_name(raw);
    const std::string path = TRY(ArchivePayloadPath(WithoutTrailingSlash(raw_name)));
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), i, 0, &opsys, &attributes) != 0) {
      return Fail(fmt::format("zip open: {}", ZipErrorText(zip_get_error(archive.get()))));
    }
    const auto [kind, perm] = ZipEntryMode(raw_name, opsys, attributes);
    if (kind == kGoModeSpecial) return Fail(fmt::format("unsupported archive entry: {}", raw_name));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), i, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
      return Fail(fmt::format("zip open: {}", ZipErrorText(zip_get_error(archive.get()))));
    }
    if (st.size > static_cast<zip_uint64_t>(kMaxTreeBytes)) return Fail(ErrSizeBound);
    entries.push_back({.index = i,
                       .path = path,
                       .dir = kind == kGoModeDir,
                       .mode = perm,
                       .size = static_cast<int64_t>(st.size)});
  }
  return WriteZipEntries(destination, archive.get(), entries);
}

// --- gzip --------------------------------------------------------------------

// A gzip stream (members concatenated) read from a file.
class GzipReader {
 public:
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  ~GzipReader() {
    if (initialized_) inflateEnd(&z_);
  }

  // Checks the gzip magic and starts decompression. Errors read "gzip: ..."
  // or the file's read error.
  static Result<std::unique_ptr<GzipReader>> Open(sys::File file) {
    std::unique_ptr<GzipReader> reader(new GzipReader(std::move(file)));
    TRY(reader->Fill());
    if (reader->z_.avail_in == 0) return Fail("unexpected EOF");
    if (reader->z_.avail_in < 2 || reader->in_[0] != 0x1f || reader->in_[1] != 0x8b) {
      return Fail("gzip: invalid header");
    }
    if (inflateInit2(&reader->z_, 16 + MAX_WBITS) != Z_OK) return Fail("gzip: cannot start decompression");
    reader->initialized_ = true;
    return reader;
  }

  // Fills `out` with up to its size; 0 at the end of the last member.
  Result<std::size_t> Read(std::span<char> out) {
    if (out.empty() || done_) return std::size_t{0};
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    while (z_.avail_out == out.size()) {
      if (z_.avail_in == 0) {
        TRY(Fill());
        if (z_.avail_in == 0) return Fail("unexpected EOF");
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // Another member may follow; the stream ends only at the end of the file.
        if (z_.avail_in == 0) TRY(Fill());
        if (z_.avail_in == 0) {
          done_ = true;
          break;
        }
        inflateReset(&z_);
        continue;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Fail(fmt::format("gzip: {}", z_.msg != nullptr ? z_.msg : "invalid data"));
      }
    }
    return out.size() - z_.avail_out;
  }

 private:
  explicit GzipReader(sys::File file) : file_(std::move(file)) {}

  Result<void> Fill() {
    const std::size_t n = TRY(file_.Read(std::span(reinterpret_cast<char*>(in_.data()), in_.size())));
    z_.next_in = in_.data();
    z_.avail_in = static_cast<uInt>(n);
    return Ok();
  }

  sys::File file_;
  z_stream z_{};
  bool initialized_ = false;
  bool done_ = false;
  std::array<Bytef, 64 * 1024> in_{};
};

// --- tar ---------------------------------------------------------------------

const Error ErrTarHeader = errors::New("archive/tar: invalid tar header");
const Error ErrTarFieldTooLong = errors::New("archive/tar: header field too long");
constexpr int64_t kMaxSpecialFileSize = 1 << 20;

struct TarHeader {
  std::string name{};
  char type = 0;
  int64_t size = 0;
  mode_t mode = 0;
  bool sparse = false;
};

// Reads the headers of a tar stream and the data of the current entry,
// following the layouts of V7, USTAR, PAX and GNU archives. Thread-safety: one
// owner.
class TarReader {
 public:
  explicit TarReader(GzipReader& in) : in_(in) {}

  // The next entry's header, or nullopt at the end of the archive.
  Result<std::optional<TarHeader>> Next() {
    TRY(SkipRest());
    std::map<std::string, std::string> pax;
    std::optional<std::string> long_name;
    for (;;) {
      std::array<char, 512> block{};
      const std::size_t got = TRY(ReadFull(block));
      if (got == 0) return std::optional<TarHeader>{};
      if (got < block.size()) return Fail("unexpected EOF");
      if (IsZero(block)) {
        const std::size_t again = TRY(ReadFull(block));
        if (again == 0) return std::optional<TarHeader>{};
        if (again < block.size()) return Fail("unexpected EOF");
        if (IsZero(block)) return std::optional<TarHeader>{};
        return Fail(ErrTarHeader);
      }
      TRY(CheckSum(block));
      TarHeader header;
      header.type = block[156];
      header.name = Field(block, 0, 100);
      const std::string_view magic(block.data() + 257, 6);
      const std::string_view version(block.data() + 263, 2);
      if (magic == std::string_view("ustar\0", 6) && version == "00") {
        const std::string prefix = Field(block, 345, 155);
        if (!prefix.empty()) header.name = prefix + "/" + header.name;
      }
      header.size = TRY(Numeric(std::string_view(block.data() + 124, 12)));
      header.mode = static_cast<mode_t>(TRY(Numeric(std::string_view(block.data() + 100, 8))) & 07777);

      if (header.type == 'x' || header.type == 'L' || header.type == 'K') {
        if (header.size < 0 || header.size > kMaxSpecialFileSize) return Fail(ErrTarFieldTooLong);
        std::string data(static_cast<std::size_t>(header.size), '\0');
        if (TRY(ReadFull(data)) != data.size()) return Fail("unexpected EOF");
        TRY(SkipPadding(header.size));
        if (header.type == 'x') {
          TRY(ParsePax(data, pax));
        } else if (header.type == 'L') {
          long_name = data.substr(0, data.find('\0'));
        }
        continue;
      }
      if (long_name) header.name = *long_name;
      if (auto it = pax.find("path"); it != pax.end()) header.name = it->second;
      if (auto it = pax.find("size"); it != pax.end()) {
        header.size = TRY(ParseDecimal(it->second));
      }
      for (const auto& [key, value] : pax) {
        if (key.starts_with("GNU.sparse.")) header.sparse = true;
      }
      if (header.type == '\0') header.type = header.name.ends_with('/') ? '5' : '0';
      if (header.type == 'S') header.sparse = true;
      // Only the data of regular files is part of the stream; headers of
      // other types announce none, whatever their size field says.
      remaining_ = header.type == '0' ? header.size : 0;
      padding_ = header.type == '0' ? Padding(header.size) : 0;
      return std::optional<TarHeader>(std::move(header));
    }
  }

  // Reads the current entry's data; 0 at its end. Data cut short by the end of
  // the stream fails with "unexpected EOF".
  Result<std::size_t> Read(std::span<char> out) {
    if (remaining_ <= 0 || out.empty()) return std::size_t{0};
    const std::size_t want =
        static_cast<uint64_t>(remaining_) < out.size() ? static_cast<std::size_t>(remaining_) : out.size();
    const std::size_t n = TRY(in_.Read(out.first(want)));
    if (n == 0) return Fail("unexpected EOF");
    remaining_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  static bool IsZero(const std::array<char, 512>& block) {
    for (char c : block) {
      if (c != 0) return false;
    }
    return true;
  }

  static int64_t Padding(int64_t size) { return (512 - size % 512) % 512; }

  static std::string Field(const std::array<char, 512>& block, std::size_t at, std::size_t length) {
    const std::string_view field(block.data() + at, length);
    return std::string(field.substr(0, field.find('\0')));
  }

  static Result<void> CheckSum(const std::array<char, 512>& block) {
    int64_t unsigned_sum = 0;
    int64_t signed_sum = 0;
    for (std::size_t i = 0; i < block.size(); ++i) {
      const char c = (i >= 148 && i < 156) ? ' ' : block[i];
      unsigned_sum += static_cast<unsigned char>(c);
      signed_sum += static_cast<signed char>(c);
    }
    const int64_t stored = TRY(Numeric(std::string_view(block.data() + 148, 8)));
    if (stored != unsigned_sum && stored != signed_sum) return Fail(ErrTarHeader);
    return Ok();
  }

  // An octal field (spaces and NULs around it ignored), or a base-256 field
  // (GNU) when its first byte has the high bit set.
  static Result<int64_t> Numeric(std::string_view field) {
    if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
      const bool negative = (static_cast<unsigned char>(field[0]) & 0x40) != 0;
      const unsigned char flip = negative ? 0xff : 0x00;
      uint64_t value = 0;
      for (std::size_t i = 0; i < field.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(field[i]) ^ flip;
        if (i == 0) c &= 0x7f;
        if ((value >> 56) != 0) return Fail(ErrTarHeader);
        value = (value << 8) | c;
      }
      if ((value >> 63) != 0) return Fail(ErrTarHeader);
      return negative ? ~static_cast<int64_t>(value) : static_cast<int64_t>(value);
    }
    std::size_t begin = 0;
    std::size_t end = field.size();
    while (begin < end && (field[begin] == ' ' || field[begin] == '\0')) ++begin;
    while (end > begin && (field[end - 1] == ' ' || field[end - 1] == '\0')) --end;
    int64_t value = 0;
    for (std::size_t i = begin; i < end; ++i) {
      if (field[i] < '0' || field[i] > '7') return Fail(ErrTarHeader);
      if (value > (INT64_MAX >> 3)) return Fail(ErrTarHeader);
      value = value * 8 + (field[i] - '0');
    }
    return value;
  }

  static Result<int64_t> ParseDecimal(std::string_view text) {
    if (text.empty()) return Fail(ErrTarHeader);
    int64_t value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return Fail(ErrTarHeader);
      if (value > (INT64_MAX - 9) / 10) return Fail(ErrTarHeader);
      value = value * 10 + (c - '0');
    }
    return value;
  }

  // Records "<length> <key>=<value>\n", the length counting the whole record.
  static Result<void> ParsePax(std::string_view data, std::map<std::string, std::string>& out) {
    while (!data.empty()) {
      const std::size_t space = data.find(' ');
      if (space == std::string_view::npos) return Fail(ErrTarHeader);
      const int64_t length = TRY(ParseDecimal(data.substr(0, space)));
      if (length <= static_cast<int64_t>(space) + 1 || static_cast<uint64_t>(length) > data.size()) {
        return Fail(ErrTarHeader);
      }
      std::string_view record = data.substr(space + 1, static_cast<std::size_t>(length) - space - 1);
      data.remove_prefix(static_cast<std::size_t>(length));
      if (!record.ends_with('\n')) return Fail(ErrTarHeader);
      record.remove_suffix(1);
      const std::size_t equals = record.find('=');
      if (equals == std::string_view::npos) return Fail(ErrTarHeader);
      out[std::string(record.substr(0, equals))] = std::string(record.substr(equals + 1));
    }
    return Ok();
  }

  Result<std::size_t> ReadFull(std::span<char> out) {
    std::size_t got = 0;
    while (got < out.size()) {
      const std::size_t n = TRY(in_.Read(out.subspan(got)));
      if (n == 0) break;
      got += n;
    }
    return got;
  }

  Result<void> Discard(int64_t count) {
    std::array<char, 4096> sink{};
    while (count > 0) {
      const std::size_t want = count < static_cast<int64_t>(sink.size()) ? static_cast<std::size_t>(count)
                                                                         : sink.size();
      const std::size_t n = TRY(ReadFull(std::span(sink.data(), want)));
      if (n < want) return Fail("unexpected EOF");
      count -= static_cast<int64_t>(n);
    }
    return Ok();
  }

  Result<void> SkipPadding(int64_t size) { return Discard(Padding(size)); }

  Result<void> SkipRest() {
    TRY(Discard(remaining_ + padding_));
    remaining_ = 0;
    padding_ = 0;
    return Ok();
  }

  GzipReader& in_;
  int64_t remaining_ = 0;
  int64_t padding_ = 0;
};

Result<TreeEntries> ExpandTarGz(const fs::path& archive_path, const fs::path& destination) {
  sys::File file = TRY(sys::Open(archive_path, O_RDONLY));
  auto opened = GzipReader::Open(std::move(file));
  if (!opened) {
    return Fail(errors::WrapText("gzip open: " + opened.error().Text(), opened.error()));
  }
  GzipReader& gzip = **opened;
  TarReader tar(gzip);
  const sys::Root target = TRY(sys::Root::Open(destination));
  EntryBook book;
  std::map<std::string, mode_t> modes;
  for (;;) {
    auto next = tar.Next();
    if (!next) return Fail(errors::WrapText("tar read: " + next.error().Text(), next.error()));
    if (!next->has_value()) break;
    const TarHeader& header = **next;
    const std::string path = TRY(ArchivePayloadPath(WithoutTrailingSlash(header.name)));
    TRY(book.Admit(path));
    if ((header.type != '0' && header.type != '5') || header.sparse) {
      return Fail(fmt::format("unsupported archive entry: {}", header.name));
    }
    TRY(book.AddSize(header.size));
    const mode_t mode = header.mode & 0777;
    if (header.type == '5') {
      if (header.size != 0) return Fail(fmt::format("archive directory has a body: {}", header.name));
      TRY(internal::MkdirArchiveDirectoryBeneath(target, path, mode));
      modes[path] = mode;
      continue;
    }
    auto reader = [&tar](std::span<char> buffer) { return tar.Read(buffer); };
    TRY(internal::WriteArchiveFile(target, path, mode, header.size, reader));
  }
  TRY(internal::RestoreDirectoryModesBeneath(target, modes));
  return DirectoryTreeReceipt(destination);
}

}  // namespace

Result<TreeEntries> ExpandDirectoryPayload(const fs::path& archive_path, std::string_view archive_name,
                                           const fs::path& destination) {
  if (archive_name.ends_with(".zip")) return ExpandZip(archive_path, destination);
  if (archive_name.ends_with(".tar.gz") || archive_name.ends_with(".tgz")) {
    return ExpandTarGz(archive_path, destination);
  }
  return Fail("directory payload requires zip or tar.gz archive");
}

}  // namespace zolt::cliinstall::genstore
