#pragma once
// Test-only: the mirror stand-in serving `root` over two plain-HTTP loopback
// listeners, `cn` and `global`, with its state (ports, request log) in
// `state`; stopped by the destructor. Test programs that include it define
// ZOLT_MIRROR_STANDIN, the stand-in's path.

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

#include "testsupport/child_process.h"

namespace zolt::standins::mirror {

class MirrorStandinForTest {
 public:
  MirrorStandinForTest(std::filesystem::path root, std::filesystem::path state)
      : root_(std::move(root)), state_(std::move(state)) {
    std::filesystem::create_directories(root_ / "downloads");
    std::filesystem::create_directories(state_);
    Result<testsupport::ChildProcess> mirror = testsupport::SpawnProgram(
        ZOLT_MIRROR_STANDIN,
        {"--root", root_.string(), "--state", state_.string(), "--listen", "cn", "--listen", "global"});
    if (!mirror.has_value()) {
      ADD_FAILURE() << mirror.error().Text();
      return;
    }
    child_ = std::make_unique<testsupport::ChildProcess>(std::move(*mirror));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      std::ifstream in(state_ / "ports.json");
      if (in) ports_ = nlohmann::json::parse(in, nullptr, false);
      if (ports_.is_object()) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the mirror stand-in never bound";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~MirrorStandinForTest() {
    if (child_) (void)child_->Kill();
  }
  MirrorStandinForTest(const MirrorStandinForTest&) = delete;
  MirrorStandinForTest& operator=(const MirrorStandinForTest&) = delete;

  // CDN id -> "http://127.0.0.1:<port>/downloads".
  std::map<std::string, std::string> Origins() const {
    std::map<std::string, std::string> out;
    for (const char* id : {"cn", "global"}) {
      out[id] = fmt::format("http://127.0.0.1:{}/downloads", ports_.is_object() ? ports_.value(id, 0) : 0);
    }
    return out;
  }

  // Scripted misbehaviour by "<listener> <path>" (listener "*" for both).
  void SetBehaviour(const nlohmann::json& knobs) const {
    std::ofstream(root_.parent_path() / "behaviour.json", std::ios::binary | std::ios::trunc) << knobs.dump();
  }

  // The requests served so far, oldest first.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(state_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  const std::filesystem::path& root() const { return root_; }

 protected:
  std::filesystem::path root_;
  std::filesystem::path state_;

 private:
  nlohmann::json ports_;
  std::unique_ptr<testsupport::ChildProcess> child_;
};

}  // namespace zolt::standins::mirror
