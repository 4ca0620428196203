#include "backend/adapters/noderuntime/resource_set.h"

#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/adapters/noderuntime/noderuntime_testing.h"
#include "backend/primitives/sha256/sha256.h"
#include "testsupport/temp_home.h"

namespace zolt::noderuntime {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;
using testing::WriteRuntime;
using zolt::testsupport::TempHome;

// A system and architecture the environment installer serves, so the
// external readers run; this system has no triple of its own.
const Platform kDarwin{.system = "darwin", .arch = "amd64"};
constexpr std::string_view kTriple = "x86_64-apple-darwin";
constexpr std::string_view kGeneration = "env-0123456789abcdef";

// The knobs of one environment; the defaults make a valid chain.
struct Chain {
  std::string generation_id{kGeneration};
  std::string resources = "node/resources";  // As written in the receipt.
  std::string layout_abi = "layout-v1";
  bool pin_manifest = true;             // The receipt carries the manifest's digest.
  std::string manifest_sha256{};        // When set, the receipt carries this instead.
  std::size_t manifest_size = 0;        // When set, the manifest is padded to this many bytes.
  std::string receipt_sha256{};         // When set, the pointer carries this instead.
  bool node = true;                     // The runtime holds node.
  bool policy = true;                   // The payload holds capabilities.json.
};

// Lays `chain` out under `agent_home`; returns the generation's resources directory.
fs::path WriteEnvironment(const fs::path& agent_home, const Chain& chain) {
  const fs::path env = agent_home / "environment-installer";
  const fs::path generation = env / "generations" / chain.generation_id;
  const fs::path resources =
      (generation / (chain.resources.empty() ? "node/resources" : chain.resources)).lexically_normal();
  if (chain.node) {
    WriteRuntime(resources / "weixin-bridge/runtime");
  } else {
    WriteFile(resources / "weixin-bridge/runtime/lib/node_modules/npm/bin/npm-cli.js", "");
  }
  if (chain.policy) {
    WriteFile(resources / "node-capabilities" / kTriple / "capabilities.json",
              fmt::format(R"({{"schema_version":1,"target":"{}","capabilities":[]}})", kTriple));
  }
  std::string manifest = fmt::format(
      R"({{"schema_version":1,"bundle_version":"2026.12.1","target":"{}",)"
      R"("node_version":"v20.11.1","layout_abi":"{}"}})",
      kTriple, chain.layout_abi);
  if (chain.manifest_size > manifest.size()) manifest.append(chain.manifest_size - manifest.size(), ' ');
  WriteFile(resources.parent_path() / "bundle-manifest.json", manifest);
  const std::string manifest_sha256 =
      !chain.manifest_sha256.empty() ? chain.manifest_sha256 : chain.pin_manifest ? sha256::Sha256Hex(manifest) : "";
  const std::string receipt = fmt::format(
      R"({{"schema":1,"generationId":"{}","target":"{}","components":{{"nodeIntegration":)"
      R"({{"tag":"v1","manifestSha256":"{}","resources":"{}"}}}}}})",
      chain.generation_id, kTriple, manifest_sha256, chain.resources);
  WriteFile(generation / "receipt.json", receipt);
  const std::string receipt_sha256 = chain.receipt_sha256.empty() ? sha256::Sha256Hex(receipt) : chain.receipt_sha256;
  WriteFile(
      env / "active.json",
      fmt::format(R"({{"schema":1,"generationId":"{}","receiptSha256":"{}","activatedAt":"2026-12-17T10:00:00Z"}})",
                  chain.generation_id, receipt_sha256));
  return resources;
}

TEST(ExternalEnvironment, AValidChainWinsAndAnyBrokenLinkFallsBackToThePackagedRuntime) {
  const struct {
    const char* name;
    Chain chain;
    std::function<void(const fs::path& agent_home)> after = {};
    bool external = false;
    Platform platform = kDarwin;
  } cases[] = {
      {.name = "valid", .chain = {}, .external = true},
      {.name = "empty manifestSha256 accepts the manifest", .chain = {.pin_manifest = false}, .external = true},
      {.name = "receipt without resources uses node/resources", .chain = {.resources = ""}, .external = true},
      {.name = "manifest of 1048575 bytes", .chain = {.manifest_size = 1048575}, .external = true},
      {.name = "manifest of 1 MiB", .chain = {.manifest_size = 1048576}},
      {.name = "receipt changed by one byte after activation",
       .chain = {},
       .after =
           [](const fs::path& home) {
             const fs::path receipt =
                 home / "environment-installer/generations" / kGeneration / "receipt.json";
             std::string text = *TempHome::Read(receipt);
             text.replace(text.find("v1"), 2, "v2");
             WriteFile(receipt, text);
           }},
      {.name = "generationId in upper-case hex", .chain = {.generation_id = "env-0123456789ABCDEF"}},
      {.name = "generationId too short", .chain = {.generation_id = "env-0123456789abcde"}},
      {.name = "receiptSha256 of 63 characters", .chain = {.receipt_sha256 = std::string(63, 'a')}},
      {.name = "layout_abi layout-v2", .chain = {.layout_abi = "layout-v2"}},
      {.name = "manifestSha256 mismatch", .chain = {.manifest_sha256 = std::string(64, '0')}},
      {.name = "resources escaping the generation", .chain = {.resources = "../../outside/resources"}},
      {.name = "resources below the generation", .chain = {.resources = "payload/resources"}, .external = true},
      {.name = "external runtime without node", .chain = {.node = false}},
      {.name = "no capability policy", .chain = {.policy = false}},
      {.name = "this system has no triple", .chain = {}, .platform = ThisPlatform()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path app = home.root() / "app";
    WriteRuntime(app / "resources/weixin-bridge/runtime");
    const fs::path external = WriteEnvironment(home.agent_home(), c.chain);
    if (c.after) c.after(home.agent_home());

    const auto runtime = ResolveWithAgentDirFor(c.platform, home.agent_home(), app / "zolt", true);
    ASSERT_TRUE(runtime.has_value());
    const fs::path expected = c.external ? external : app / "resources";
    EXPECT_EQ(runtime->node, (expected / "weixin-bridge/runtime/node").string());

    const auto set = ResolveResourceSet(c.platform, home.agent_home(), app / "zolt", true);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->kind, c.external ? "external" : "packaged");
    EXPECT_EQ(set->resources_dir, expected);
    if (c.external) {
      EXPECT_EQ(set->target, kTriple);
      EXPECT_EQ(set->generation_id, kGeneration);
      EXPECT_EQ(set->bundle_version, "2026.12.1");
      EXPECT_EQ(set->node_version, "v20.11.1");
    } else {
      EXPECT_EQ(set->generation_id, "");
      EXPECT_EQ(set->bundle_version, "");
    }
  }
}

TEST(PackagedResourceSet, TakesTheSystemsTripleAndNeedsNoNpm) {
  TempHome home;
  const fs::path app = home.root() / "app";
  WriteFile(app / "resources/weixin-bridge/runtime/node", "", 0755);
  const auto darwin = PackagedResourceSetFor("darwin", app / "zolt", true);
  ASSERT_TRUE(darwin.has_value());
  EXPECT_EQ(darwin->target, "x86_64-apple-darwin");
  const auto here = PackagedResourceSetFor(ThisPlatform().system, app / "zolt", true);
  ASSERT_TRUE(here.has_value());
  EXPECT_EQ(here->kind, "packaged");
  EXPECT_EQ(here->target, "");
  EXPECT_EQ(here->resources_dir, app / "resources");
}

}  // namespace
}  // namespace zolt::noderuntime
