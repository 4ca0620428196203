#pragma once
// The mirror tests' world: the mirror stand-in with two plain-HTTP loopback
// listeners, `cn` and `global`, over one directory, and a writer of lane
// trees (metadata.json, releases/<tag>/_complete, SHA256SUMS and archives)
// under "/downloads/<lane>/".

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/cliinstall/installtask/installtask_testing.h"
#include "backend/adapters/cliinstall/lanes/lane_contract.h"
#include "backend/primitives/sha256/sha256.h"
#include "standins/mirror/mirror_standin_testing.h"
#include "testsupport/child_process.h"

namespace zolt::cliinstall::installtask {

// One release of a lane: the bytes of each asset of the contract (assets
// without bytes get a small stand-in text of their own).
struct LaneRelease {
  std::string tag;
  std::map<std::string, std::string> payloads;
  bool force_update = false;
};

class MirrorLanes : public standins::mirror::MirrorStandinForTest {
 public:
  explicit MirrorLanes(const fs::path& dir) : MirrorStandinForTest(dir / "root", dir / "state") {}

  // Writes the lane of `contract` with `release` as its latest (and only) release.
  void Publish(const lanes::LaneContract& contract, const LaneRelease& release) const {
    const fs::path lane = root_ / "downloads" / contract.LaneID();
    const fs::path dir = lane / "releases" / release.tag;
    nlohmann::json assets = nlohmann::json::object();
    std::string sums;
    nlohmann::json promoted = nlohmann::json::array();
    const Result<std::vector<std::string>> names = contract.AssetsForTag(release.tag);
    ASSERT_TRUE(names.has_value()) << names.error().Text();
    for (const std::string& name : *names) {
      const auto given = release.payloads.find(name);
      const std::string bytes = given != release.payloads.end() ? given->second : "stand-in archive " + name + "\n";
      WriteFile(dir / name, bytes);
      const std::string digest = sha256::Sha256Hex(bytes);
      assets[name] = {{"sha256", digest}, {"size", bytes.size()}};
      sums += digest + "  " + name + "\n";
      promoted.push_back(fmt::format("downloads/{}/releases/{}/{}", contract.LaneID(), release.tag, name));
    }
    WriteFile(dir / "SHA256SUMS", sums);
    WriteFile(dir / "_complete", nlohmann::json{{"lane", contract.LaneID()},
                                                {"tag", release.tag},
                                                {"promotedAt", "2026-01-02T03:04:05.678Z"},
                                                {"promoted", promoted}}
                                     .dump());
    WriteFile(lane / "metadata.json",
              nlohmann::json{{"schema", 1},
                             {"lane", contract.LaneID()},
                             {"latest", release.tag},
                             {"versions", {{{"tag", release.tag},
                                            {"recordedAt", "2026-01-02T03:04:05.678Z"},
                                            {"forceUpdate", release.force_update},
                                            {"assets", assets}}}}}
                  .dump());
  }
};

}  // namespace zolt::cliinstall::installtask
