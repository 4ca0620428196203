#pragma once
// Test helpers of genstore: payload files, records, a whole-tree checksum, and
// writers of zip and tar.gz archives whose every field the test controls
// (names, types, modes, declared sizes), so hostile archives can be built
// without any archiving tool's own sanitising.

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/genstore/file_io.h"
#include "backend/adapters/cliinstall/genstore/payload_tree.h"
#include "backend/adapters/cliinstall/genstore/records.h"
#include "backend/adapters/cliinstall/genstore/store.h"
#include "backend/primitives/sha256/sha256.h"
#include "testsupport/temp_home.h"

namespace zolt::cliinstall::genstore::testing {

namespace fs = std::filesystem;

inline void WriteFile(const fs::path& path, std::string_view content, mode_t mode = 0755) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string Sha256Of(std::string_view data) { return sha256::Sha256Hex(data); }

// 2024-05-06T07:08:09.5Z.
inline RecordTime FixedTime(int64_t extra_seconds = 0) {
  using namespace std::chrono;
  const auto t = sys_days{year{2024} / 5 / 6} + hours{7} + minutes{8} + seconds{9 + extra_seconds} +
                 milliseconds{500};
  return UTCTime(timetext::TimePoint(duration_cast<nanoseconds>(t.time_since_epoch())));
}

inline timetext::TimePoint Now(int64_t extra_seconds = 0) { return *FixedTime(extra_seconds).time; }

inline GenerationMetadata Metadata(std::string version = "1.0.0", std::string relative_binary = "bin/tool") {
  return GenerationMetadata{.profile_id = "tool",
                            .version = std::move(version),
                            .relative_binary = std::move(relative_binary),
                            .source_used = "vendor/main",
                            .env = {{"TOOL_HOME", "x"}},
                            .created_at = FixedTime()};
}

inline GenerationReceipt SingleFileReceipt() { return GenerationReceipt{.artifact_size = -1}; }

// A test with its own home, a store root and a staging directory for payloads.
class StoreTestBase : public ::testing::Test {
 protected:
  explicit StoreTestBase(fs::path root_below_home = "store")
      : root(home.root() / root_below_home), staging(home.root() / "staging") {}

  testsupport::TempHome home;
  fs::path root;
  fs::path staging;
  GenerationStore store = NewGenerationStore(root).value();
};

// A store on `root` whose flushes of directory `dir` fail with EIO.
inline GenerationStore StoreFailingFlushOf(const fs::path& root, const fs::path& dir) {
  GenerationFS fs = DefaultGenerationFS();
  fs.sync_dir = [failing = dir.string(), inner = fs.sync_dir](const fs::path& path) -> Result<void> {
    if (path.string() == failing) return Fail(errors::PathErrno("sync", path.string(), EIO));
    return inner(path);
  };
  return NewGenerationStoreWithFSForTest(root, std::move(fs)).value();
}

// Stages a single-file payload under `staging` and prepares it as `id`.
inline Result<std::string> PrepareFile(GenerationStore& store, const fs::path& staging, const std::string& id,
                                       std::string_view content, std::string version = "1.0.0") {
  const fs::path source = staging / id / "tool";
  WriteFile(source, content, 0755);
  return store.Prepare(id, {}, Metadata(std::move(version)), SingleFileReceipt(), source);
}

// Stages a directory payload (bin/tool plus `extra` files) and prepares it.
inline Result<std::string> PrepareTree(GenerationStore& store, const fs::path& staging, const std::string& id,
                                       std::string_view tool, std::string version = "1.0.0") {
  const fs::path source = staging / (id + "-tree");
  fs::remove_all(source);
  WriteFile(source / "bin" / "tool", tool, 0755);
  WriteFile(source / "lib" / "data.txt", "data of " + id, 0644);
  GenerationReceipt receipt = SingleFileReceipt();
  receipt.tree = DirectoryTreeReceipt(source).value();
  return store.Prepare(id, {}, Metadata(std::move(version)), std::move(receipt), source);
}

// Everything below `root`, links not followed: each entry's relative path,
// type, permission bits, and content digest or link target. Equal checksums
// mean a byte-identical tree.
// `path` relative to `root`, lexically (no link resolution).
inline std::string RelativeTo(const fs::path& root, const fs::path& path) {
  return path.string().substr(root.string().size() + 1);
}

inline std::string TreeChecksum(const fs::path& root) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    struct stat st {};
    ::lstat(p.c_str(), &st);
    std::string line = fmt::format("{} {:o} {}", RelativeTo(root, p), st.st_mode, st.st_size);
    if (S_ISREG(st.st_mode)) line += " " + Sha256Of(ReadFile(p));
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(p).string();
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return Sha256Of(all);
}

// Every path below `root` (links not followed), relative, sorted.
inline std::vector<std::string> ListTree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(RelativeTo(root, it->path()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// --- zip -----------------------------------------------------------------------

struct ZipSpec {
  std::string name;
  std::string data{};
  uint32_t unix_mode = S_IFREG | 0644;     // Type and permission bits.
  std::optional<uint32_t> declared{};       // Sizes in the headers, when not the data's.
  uint8_t opsys = 3;                        // Creator: 3 Unix, 0 MS-DOS.
  uint32_t dos_attributes = 0;              // Low half of the external attributes.
};

inline void Put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

// A zip of stored (uncompressed) entries.
inline void WriteZip(const fs::path& path, const std::vector<ZipSpec>& entries) {
  std::string out;
  std::string central;
  for (const ZipSpec& e : entries) {
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const uint32_t size = e.declared.value_or(static_cast<uint32_t>(e.data.size()));
    const auto offset = static_cast<uint32_t>(out.size());
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, 0x800);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 0x21);
    Put32(out, crc);
    Put32(out, size);
    Put32(out, size);
    Put16(out, static_cast<uint32_t>(e.name.size()));
    Put16(out, 0);
    out += e.name;
    out += e.data;

    Put32(central, 0x02014b50);
    Put16(central, (static_cast<uint32_t>(e.opsys) << 8) | 20);
    Put16(central, 20);
    Put16(central, 0x800);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0x21);
    Put32(central, crc);
    Put32(central, size);
    Put32(central, size);
    Put16(central, static_cast<uint32_t>(e.name.size()));
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put32(central, e.opsys == 3 ? (e.unix_mode << 16) : e.dos_attributes);
    Put32(central, offset);
    central += e.name;
  }
  const auto cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, cd_offset);
  Put16(out, 0);
  WriteFile(path, out, 0644);
}

// --- tar.gz ----------------------------------------------------------------------

struct TarSpec {
  std::string name;
  char type = '0';
  std::string data{};
  mode_t mode = 0644;
  std::optional<int64_t> declared{};  // Size in the header, when not the data's.
  std::string link{};
};

inline std::string TarHeader(const TarSpec& e) {
  std::string h(512, '\0');
  const auto put = [&](std::size_t at, std::string_view text) { h.replace(at, text.size(), text); };
  put(0, e.name.substr(0, 100));
  put(100, fmt::format("{:07o}", e.mode));
  put(108, "0000000");
  put(116, "0000000");
  put(124, fmt::format("{:011o}", e.declared.value_or(static_cast<int64_t>(e.data.size()))));
  put(136, "00000000000");
  h[156] = e.type;
  put(157, e.link.substr(0, 100));
  put(257, std::string_view("ustar\0" "00", 8));
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  put(148, fmt::format("{:06o}", sum));
  h[154] = '\0';
  return h;
}

inline std::string TarBytes(const std::vector<TarSpec>& entries) {
  std::string out;
  for (const TarSpec& e : entries) {
    out += TarHeader(e);
    out += e.data;
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

inline void WriteGzip(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  gzFile gz = gzopen(path.c_str(), "wb");
  gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size()));
  gzclose(gz);
}

inline void WriteTarGz(const fs::path& path, const std::vector<TarSpec>& entries) {
  WriteGzip(path, TarBytes(entries));
}

}  // namespace zolt::cliinstall::genstore::testing
