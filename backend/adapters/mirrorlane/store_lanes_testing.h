#pragma once
// Test world of the verified stores: the mirror stand-in with two plain-HTTP
// loopback listeners, `cn` and `global`, over one directory, a writer of lane
// objects with their SHA256SUMS under "/downloads/<lane>/...", and zip
// bundles built in memory with libzip. The test target defines
// ZOLT_MIRROR_STANDIN and links libzip.

#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/sha256/sha256.h"
#include "standins/mirror/mirror_standin_testing.h"
#include "testsupport/child_process.h"

namespace zolt::mirrorlane::testing {

namespace fs = std::filesystem;

inline std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void WriteBytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// One entry of a test bundle: a file (mode 0644 unless given), a directory
// (name ending in "/") or a link to `link_target`.
struct ZipEntry {
  std::string name;
  std::string bytes{};
  mode_t mode = 0644;
  std::string link_target{};
};

// The bytes of a zip holding `entries` in order.
inline std::string ZipBytes(const std::vector<ZipEntry>& entries) {
  const fs::path path = fs::temp_directory_path() / fmt::format("zolt-zip-{}-{}.zip", ::getpid(),
                                                                 std::chrono::steady_clock::now().time_since_epoch().count());
  int err = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(archive, nullptr);
  for (const ZipEntry& e : entries) {
    const std::string& data = e.link_target.empty() ? e.bytes : e.link_target;
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    zip_int64_t index = e.name.ends_with('/') ? zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_RAW)
                                              : zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_RAW);
    if (e.name.ends_with('/')) zip_source_free(source);
    EXPECT_GE(index, 0) << e.name << ": " << zip_strerror(archive);
    const mode_t type = e.name.ends_with('/') ? S_IFDIR : (e.link_target.empty() ? S_IFREG : S_IFLNK);
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(type | e.mode) << 16);
  }
  EXPECT_EQ(zip_close(archive), 0);
  std::string bytes = ReadBytes(path);
  fs::remove(path);
  return bytes;
}

class StoreLanes : public standins::mirror::MirrorStandinForTest {
 public:
  explicit StoreLanes(const fs::path& dir) : MirrorStandinForTest(dir / "mirror-root", dir / "mirror-state") {}

  // Writes `bytes` as `<dir>/<name>` under the lane and lists its digest in
  // `<dir>/SHA256SUMS` (the digest given, or the bytes' own). Returns the path.
  std::string Publish(const std::string& lane_dir, const std::string& name, const std::string& bytes,
                      std::string digest = "") {
    const fs::path dir = root_ / "downloads" / lane_dir;
    WriteBytes(dir / name, bytes);
    if (digest.empty()) digest = sha256::Sha256Hex(bytes);
    std::string& sums = sums_[lane_dir];
    sums += digest + "  " + name + "\n";
    WriteBytes(dir / "SHA256SUMS", sums);
    return "/downloads/" + lane_dir + "/" + name;
  }

  // Requests whose target ends with `suffix`.
  size_t CountRequests(std::string_view suffix) const {
    size_t n = 0;
    for (const nlohmann::json& r : Requests()) n += r.value("target", std::string()).ends_with(suffix) ? 1 : 0;
    return n;
  }

 private:
  std::map<std::string, std::string> sums_;
};

}  // namespace zolt::mirrorlane::testing
