#pragma once
// The install tests' world: a temporary home, the mirror stand-in serving the
// OfficeCLI stand-in as a direct download over HTTPS, and a synthetic profile
// with a Linux row and an own_cdn source on it.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/cliinstall/installtask/task.h"
#include "backend/adapters/cliinstall/profiles/profile.h"
#include "backend/primitives/netproxy/transport.h"
#include "backend/primitives/sha256/sha256.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_home.h"

namespace zolt::cliinstall::installtask {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::vector<nlohmann::json> JSONLines(const fs::path& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// The embedded OfficeCLI profile with the mirror lane swapped for a direct
// source on the stand-in listening on `port`.
inline profiles::Profile DirectProfile(int port) {
  profiles::Profile p = *profiles::LoadEmbeddedProfile("officecli");
  p.id = "office-direct";
  p.version_policy = "pinned";
  p.expect.version = "1.0.149";
  profiles::SourceDef def;
  def.kind = "own_cdn";
  def.asset_template = "office-{version}-{platform}";
  def.checksum = "sha256sums";
  def.base_url = fmt::format("https://127.0.0.1:{}/office/v{{version}}", port);
  def.checksum_url = fmt::format("https://127.0.0.1:{}/office/v{{version}}/SHA256SUMS", port);
  p.sources.priority = {"stand_in"};
  p.sources.defs = {{"stand_in", def}};
  return p;
}

class InstallFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kVersion = "1.0.149";

  void SetUp() override {
    home_ = std::make_unique<testsupport::TempHome>();
    root_ = home_->root() / "mirror" / "root";
    state_ = home_->root() / "mirror" / "state";
    dest_ = home_->root() / "dest";
    token_ = profiles::ResolvePlatformFor(Direct(), "linux", profiles::RunningArch())->token;
    asset_name_ = fmt::format("office-{}-{}", kVersion, token_);
    PublishPayload(ReadFile(ZOLT_OFFICECLI_STANDIN));
    fs::create_directories(state_);
    Result<testsupport::ChildProcess> mirror = testsupport::SpawnProgram(
        ZOLT_MIRROR_STANDIN, {"--root", root_.string(), "--state", state_.string(), "--tls"});
    ASSERT_TRUE(mirror.has_value()) << mirror.error().Text();
    mirror_ = std::make_unique<testsupport::ChildProcess>(std::move(*mirror));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(state_ / "ports.json") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(state_ / "ports.json")) << "the mirror stand-in never bound";
    port_ = nlohmann::json::parse(ReadFile(state_ / "ports.json"))["main"].get<int>();
    auto transport = std::make_shared<netproxy::Transport>();
    transport->options().ca_file_for_test = (state_ / "ca.pem").string();
    SetSharedTransportForTest(transport);
  }

  void TearDown() override {
    SetSharedTransportForTest(nullptr);
    SetDiskFreeForTest({});
    if (mirror_) (void)mirror_->Kill();
  }

  // Puts `payload` on the mirror as the asset, with a matching SHA256SUMS.
  void PublishPayload(std::string_view payload) {
    const fs::path dir = root_ / "office" / fmt::format("v{}", kVersion);
    WriteFile(dir / asset_name_, payload);
    WriteFile(dir / "SHA256SUMS", fmt::format("{}  {}\n", sha256::Sha256Hex(payload), asset_name_));
  }

  fs::path AssetPath() const { return root_ / "office" / fmt::format("v{}", kVersion) / asset_name_; }
  std::string AssetTarget() const { return fmt::format("/office/v{}/{}", kVersion, asset_name_); }

  profiles::Profile Direct() const { return DirectProfile(port_); }

  Options Opts() const {
    Options o;
    o.dest_root = dest_;
    return o;
  }

  std::unique_ptr<Task> MakeTask(profiles::Profile profile, Options options) {
    Result<std::unique_ptr<Task>> task = New(std::move(profile), std::move(options));
    EXPECT_TRUE(task.has_value()) << task.error().Text();
    return task.has_value() ? std::move(*task) : nullptr;
  }

  installresult::Result RunOnce(profiles::Profile profile, Options options) {
    std::unique_ptr<Task> task = MakeTask(std::move(profile), std::move(options));
    if (!task) return {};
    return *task->Run(ctx::Context::Background()).result;
  }

  std::vector<nlohmann::json> Requests() const { return JSONLines(state_ / "requests.jsonl"); }
  int GetsOfAsset() const {
    int n = 0;
    for (const nlohmann::json& r : Requests()) n += r["method"] == "GET" && r["target"] == AssetTarget();
    return n;
  }
  void SetBehaviour(const nlohmann::json& knobs) const { WriteFile(root_.parent_path() / "behaviour.json", knobs.dump()); }

  fs::path LedgerPath() const { return dest_ / ".tasks" / "office-direct" / "ledger.jsonl"; }
  fs::path StoreRoot() const { return dest_ / ".managed-v2" / "office-direct"; }
  fs::path StagingDir() const { return dest_ / ".tasks" / "office-direct" / "staging"; }
  fs::path PartPath() const {
    const std::string url = fmt::format("https://127.0.0.1:{}{}", port_, AssetTarget());
    return StagingDir() / (sha256::Sha256Hex(url).substr(0, 16) + ".part");
  }

  std::unique_ptr<testsupport::TempHome> home_;
  fs::path root_;
  fs::path state_;
  fs::path dest_;
  std::string token_;
  std::string asset_name_;
  int port_ = 0;
  std::unique_ptr<testsupport::ChildProcess> mirror_;
};

}  // namespace zolt::cliinstall::installtask
