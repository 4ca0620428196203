#pragma once
// Helpers of the supervisor's tests: environment variables set for one test,
// gzip payloads made on the spot, the carried-engine registration restored
// afterwards, and files read whole.

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/embedded.h"
#include "backend/adapters/sidecar/endpoint_url.h"
#include "backend/adapters/sidecar/listener.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "testsupport/scoped_env.h"

namespace zolt::sidecar::testing {

using ScopedEnv = testsupport::ScopedEnv;

// Sets the endpoint the supervisor reports, as a bind of the engine would,
// for tests of the modules that read it.
inline void SetReportedEndpoint(Supervisor& supervisor, std::string url) {
  Record& record = supervisor.record();
  const std::lock_guard lock(record.mu);
  record.endpoint_url = std::move(url);
}

// Appends one entry to the supervisor's event log.
inline void RecordEvent(Supervisor& supervisor, std::string_view kind, std::string_view detail) {
  Record& record = supervisor.record();
  const std::lock_guard lock(record.mu);
  record.RecordEventLocked(kind, detail);
}

// Polls `pred` every 20 ms until it holds (true) or `timeout` passes (false).
template <typename Pred>
bool Eventually(Pred pred, std::chrono::nanoseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A loopback port nobody listens on (it was free a moment ago).
inline int ClosedPort() { return PickUnusedLoopbackPort().value_or(0); }

// The port of a gateway URL the supervisor reports; 0 (and a failure) when it
// does not parse.
inline int EndpointPort(std::string_view url) {
  const auto where = ParseGatewayEndpoint(url);
  EXPECT_TRUE(where.has_value()) << where.error().Text();
  return where ? where->port : 0;
}

// `data` as one gzip member.
inline std::string Gzip(std::string_view data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline std::span<const std::byte> Bytes(const std::string& data) {
  return std::as_bytes(std::span<const char>(data.data(), data.size()));
}

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// How often `needle` occurs in `text`.
inline int CountOf(const std::string& text, std::string_view needle) {
  int count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// The entry names of a directory, sorted; none when it cannot be read.
inline std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline void WriteAll(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Alive: present in /proc and not a zombie.
inline bool ProcessAlive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// One start of the engine stand-in, as it recorded it.
struct Launch {
  pid_t pid = 0;
  std::vector<std::string> argv;
  std::string cwd;
  std::vector<std::string> env;
  bool HasEnv(std::string_view entry) const { return std::find(env.begin(), env.end(), entry) != env.end(); }
};

// The stand-in's recorded starts under `runs_dir`, oldest first.
inline std::vector<Launch> ReadLaunches(const std::filesystem::path& runs_dir) {
  namespace fs = std::filesystem;
  std::vector<std::pair<fs::file_time_type, Launch>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(runs_dir, ec)) {
    const fs::path file = entry.path() / "launch.json";
    if (!fs::exists(file)) continue;
    const auto j = nlohmann::json::parse(ReadAll(file));
    found.push_back({fs::last_write_time(file),
                     Launch{.pid = j.at("pid").get<pid_t>(),
                            .argv = j.at("argv").get<std::vector<std::string>>(),
                            .cwd = j.at("cwd").get<std::string>(),
                            .env = j.at("env").get<std::vector<std::string>>()}});
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Launch> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// Registers a payload and an expected digest for one test; the empty
// registration is back afterwards.
class ScopedRegistration {
 public:
  ScopedRegistration(const std::string& gzip, std::string_view expected_digest) {
    SetEmbeddedBinaryGzip(Bytes(gzip), "zolt-cli");
    SetExpectedEngineDigest(expected_digest);
  }
  ScopedRegistration(const ScopedRegistration&) = delete;
  ScopedRegistration& operator=(const ScopedRegistration&) = delete;
  ~ScopedRegistration() {
    SetEmbeddedBinaryGzip({}, "");
    SetExpectedEngineDigest("");
  }
};

}  // namespace zolt::sidecar::testing
