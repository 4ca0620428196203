#include <sys/stat.h>

#include <set>

#include <fmt/format.h>

#include "backend/adapters/cliinstall/genstore/genstore_testing.h"
#include "backend/adapters/cliinstall/installtask/installtask_testing.h"
#include "backend/adapters/cliinstall/installtask/recover.h"
#include "backend/primitives/sysproc/command.h"
#include "testsupport/scoped_env.h"

namespace zolt::cliinstall::installtask {
namespace {

using InstallResult = installresult::Result;

std::vector<std::pair<std::string, std::string>> StageLines(const fs::path& ledger) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const nlohmann::json& line : JSONLines(ledger)) out.emplace_back(line["stage"], line["message"]);
  return out;
}

bool HasLine(const fs::path& ledger, std::string_view stage, std::string_view message) {
  for (const auto& [s, m] : StageLines(ledger)) {
    if (s == stage && m == message) return true;
  }
  return false;
}

int CountLines(const fs::path& ledger, std::string_view stage, std::string_view message) {
  int n = 0;
  for (const auto& [s, m] : StageLines(ledger)) n += s == stage && m == message;
  return n;
}

using InstallDirect = InstallFixture;

TEST_F(InstallDirect, InstallsToDoneThenTakesTheFastPath) {
  std::vector<installresult::StageEvent> events;
  Options opts = Opts();
  opts.emit = [&](const installresult::StageEvent& e) { events.push_back(e); };
  const InstallResult first = RunOnce(Direct(), opts);
  ASSERT_EQ(first.state, "done") << first.err;
  EXPECT_TRUE(first.committed);
  EXPECT_EQ(first.version, "1.0.149");
  EXPECT_EQ(first.source_used, "stand_in");
  EXPECT_EQ(first.dest_dir, StoreRoot().string());

  const nlohmann::json active = nlohmann::json::parse(ReadFile(StoreRoot() / "active.json"));
  EXPECT_EQ(active["generation_id"], first.generation_id);
  EXPECT_TRUE(first.generation_id.starts_with("1.0.149-")) << first.generation_id;

  sysproc::Cmd version = sysproc::Command(first.bin_path, {"--version"});
  zolt::Result<std::string> printed = version.Output();
  ASSERT_TRUE(printed.has_value()) << printed.error().Text();
  EXPECT_EQ(*printed, "1.0.149 (stand-in)\n");

  for (std::string_view stage : {"resolve", "preflight", "acquire", "verify", "place", "runtime_provision",
                                 "configure", "validate", "adopt"}) {
    EXPECT_EQ(CountLines(LedgerPath(), stage, "begin"), 1) << stage;
    EXPECT_EQ(CountLines(LedgerPath(), stage, "ok"), 1) << stage;
  }
  EXPECT_TRUE(HasLine(LedgerPath(), "done", "installed"));
  bool saw_download = false;
  for (const auto& e : events) saw_download = saw_download || e.message == "downloading " + asset_name_;
  EXPECT_TRUE(saw_download);

  const int gets = GetsOfAsset();
  EXPECT_EQ(gets, 1);
  const InstallResult second = RunOnce(Direct(), Opts());
  ASSERT_EQ(second.state, "done") << second.err;
  EXPECT_EQ(second.generation_id, first.generation_id);
  EXPECT_EQ(GetsOfAsset(), gets) << "the fast path downloads nothing";
  EXPECT_TRUE(HasLine(LedgerPath(), "done", "fast_path: active generation"));

  // One changed byte of the installed payload sends the next run down the
  // whole walk again.
  const fs::path payload = fs::path(first.bin_path);
  ::chmod(payload.c_str(), 0755);
  std::string bytes = ReadFile(payload);
  bytes[bytes.size() / 2] ^= 0x01;
  WriteFile(payload, bytes);
  const int installs_before = CountLines(LedgerPath(), "done", "installed");
  const InstallResult third = RunOnce(Direct(), Opts());
  ASSERT_EQ(third.state, "done") << third.err;
  EXPECT_EQ(CountLines(LedgerPath(), "done", "installed"), installs_before + 1);
  EXPECT_EQ(CountLines(LedgerPath(), "resolve", "begin"), 2);
  zolt::Result<std::string> again = sysproc::Command(third.bin_path, {"--version"}).Output();
  ASSERT_TRUE(again.has_value()) << again.error().Text();
}

TEST_F(InstallDirect, ResumesAndReplacesPartFiles) {
  // A payload above 1 MiB, so a drop after 1 MiB leaves a part to resume.
  std::string payload = ReadFile(ZOLT_OFFICECLI_STANDIN);
  ASSERT_GT(payload.size(), std::size_t{1} << 20);
  const std::string asset_sha = sha256::Sha256Hex(payload);
  const int64_t size = static_cast<int64_t>(payload.size());
  const std::string key = "* " + AssetTarget();

  // The connection drops after 1 MiB: the run fails and keeps the part.
  SetBehaviour({{key, {{"drop_after", 1 << 20}}}});
  InstallResult dropped = RunOnce(Direct(), Opts());
  EXPECT_EQ(dropped.state, "failed");
  EXPECT_EQ(dropped.code, "ACQUIRE_CORRUPT_PARTIAL") << dropped.err;
  EXPECT_EQ(dropped.stage, "acquire");
  ASSERT_EQ(fs::file_size(PartPath()), std::size_t{1} << 20);

  // The next run continues from the part: the request asks for the rest.
  SetBehaviour(nlohmann::json::object());
  InstallResult resumed = RunOnce(Direct(), Opts());
  ASSERT_EQ(resumed.state, "done") << resumed.err;
  bool asked_rest = false;
  for (const nlohmann::json& r : Requests()) asked_rest = asked_rest || r["range"] == "bytes=1048576-";
  EXPECT_TRUE(asked_rest);
  bool ledger_sha = false;
  for (const nlohmann::json& line : JSONLines(LedgerPath())) {
    if (line["message"] == "acquired") ledger_sha = line["extra"]["sha256"] == asset_sha;
  }
  EXPECT_TRUE(ledger_sha) << "the digest covers the resumed bytes and the new ones";

  struct Case {
    std::string name;
    std::string part;         // What the part file holds before the run.
    nlohmann::json knobs;     // Mirror behaviour for the asset.
    std::string want_range;   // The Range the first GET sends ("" none).
    int want_status;          // What the mirror answered that GET.
  };
  const std::vector<Case> cases = {
      {"server ignores the range", payload.substr(0, 1000), {{"ignore_range", true}}, "bytes=1000-", 200},
      {"part already complete", payload, nlohmann::json::object(), fmt::format("bytes={}-", size), 416},
      {"part longer than the asset", payload + "tail", nlohmann::json::object(), "", 200},
  };
  for (const Case& c : cases) {
    fs::remove_all(dest_);
    fs::create_directories(StagingDir());
    WriteFile(PartPath(), c.part);
    ::chmod(PartPath().c_str(), 0644);
    SetBehaviour({{key, c.knobs}});
    const std::size_t before = Requests().size();
    InstallResult r = RunOnce(Direct(), Opts());
    ASSERT_EQ(r.state, "done") << c.name << ": " << r.err;
    const std::vector<nlohmann::json> requests = Requests();
    const nlohmann::json* first_get = nullptr;
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i]["method"] == "GET" && requests[i]["target"] == AssetTarget()) {
        first_get = &requests[i];
        break;
      }
    }
    ASSERT_NE(first_get, nullptr) << c.name;
    EXPECT_EQ((*first_get)["range"], c.want_range) << c.name;
    EXPECT_EQ((*first_get)["status"], c.want_status) << c.name;
    if (c.want_status == 416) {
      EXPECT_EQ((*first_get)["bytes"], 0) << c.name << ": nothing is sent again";
    }
    zolt::Result<std::string> ran = sysproc::Command(r.bin_path, {"--version"}).Output();
    EXPECT_TRUE(ran.has_value()) << c.name;
  }
}

TEST_F(InstallDirect, Refusals) {
  struct Case {
    std::string name;
    std::function<void(profiles::Profile&, Options&)> change;
    std::string code;
    std::string stage;
    std::string err_part;
  };
  const std::vector<Case> cases = {
      {"klipra on linux",
       [](profiles::Profile& p, Options&) {
         profiles::Profile klipra = *profiles::LoadEmbeddedProfile("klipra");
         p = klipra;
       },
       "SOURCE_RESOLVE_FAIL", "resolve", "(original code PREFLIGHT_UNSUPPORTED_PLATFORM)"},
      {"http source",
       [this](profiles::Profile& p, Options&) {
         p.sources.defs["stand_in"].base_url = fmt::format("http://127.0.0.1:{}/office/v{{version}}", port_);
       },
       "SOURCE_ALL_DOWN", "resolve", "over HTTPS only"},
      {"fourth redirect",
       [this](profiles::Profile& p, Options&) {
         p.sources.defs["stand_in"].base_url = fmt::format("https://127.0.0.1:{}/hop1", port_);
       },
       "SOURCE_ALL_DOWN", "resolve", "stopped after 3 redirects"},
      {"checksum mismatch",
       [this](profiles::Profile&, Options&) {
         WriteFile(root_ / "office" / "v1.0.149" / "SHA256SUMS", std::string(64, 'a') + "  " + asset_name_ + "\n");
       },
       "VERIFY_CHECKSUM_MISMATCH", "verify", "sha256 mismatch for"},
      {"no free space",
       [](profiles::Profile&, Options&) {
         SetDiskFreeForTest([](const fs::path&) -> zolt::Result<uint64_t> { return uint64_t{0}; });
       },
       "PREFLIGHT_DISK_FULL", "preflight", "free 0 < required"},
      {"interactive activation",
       [](profiles::Profile& p, Options&) { p.activation.interactive = "required"; },
       "CONFIGURE_INTERACTIVE_REQUIRED", "configure", "interactive activation"},
  };
  const std::string hop = fmt::format("https://127.0.0.1:{}", port_);
  SetBehaviour({{"* /hop1/" + asset_name_, {{"status", 302}, {"location", hop + "/hop2"}}},
                {"* /hop2", {{"status", 302}, {"location", hop + "/hop3"}}},
                {"* /hop3", {{"status", 302}, {"location", hop + "/hop4"}}},
                {"* /hop4", {{"status", 302}, {"location", hop + AssetTarget()}}}});
  for (const Case& c : cases) {
    fs::remove_all(dest_);
    PublishPayload(ReadFile(ZOLT_OFFICECLI_STANDIN));
    profiles::Profile p = Direct();
    Options o = Opts();
    c.change(p, o);
    InstallResult r = RunOnce(p, o);
    SetDiskFreeForTest({});
    EXPECT_EQ(r.state, "failed") << c.name;
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    EXPECT_EQ(r.stage, c.stage) << c.name;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.name << ": " << r.err;
    EXPECT_FALSE(fs::exists(StoreRoot() / "active.json")) << c.name;
  }

  // Three redirects are still followed.
  fs::remove_all(dest_);
  profiles::Profile three = Direct();
  three.sources.defs["stand_in"].base_url = fmt::format("https://127.0.0.1:{}/hop2", port_);
  SetBehaviour({{"* /hop2/" + asset_name_, {{"status", 302}, {"location", hop + "/hop3"}}},
                {"* /hop3", {{"status", 302}, {"location", hop + "/hop4"}}},
                {"* /hop4", {{"status", 302}, {"location", hop + AssetTarget()}}}});
  const InstallResult redirected = RunOnce(three, Opts());
  EXPECT_EQ(redirected.state, "done") << redirected.err;

  // A closed toolchain gate creates nothing at all.
  fs::remove_all(dest_);
  SetToolchainInstallGate([] { return false; });
  zolt::Result<std::unique_ptr<Task>> refused = New(Direct(), Opts());
  SetToolchainInstallGate(nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("toolchainInstallAllowed=false"), std::string::npos);
  EXPECT_FALSE(fs::exists(dest_));
  EXPECT_TRUE(New(Direct(), Opts()).has_value()) << "clearing the gate allows tasks again";
}

TEST_F(InstallDirect, RecoversTheActiveGenerationOffline) {
  const genstore::ActiveRecovery nothing = RecoverActiveLocal(ctx::Context::Background(), Direct(), dest_);
  EXPECT_FALSE(nothing.result.has_value());
  EXPECT_FALSE(nothing.err.has_value());

  const InstallResult installed = RunOnce(Direct(), Opts());
  ASSERT_EQ(installed.state, "done") << installed.err;
  genstore::ActiveRecovery healthy = RecoverActiveLocal(ctx::Context::Background(), Direct(), dest_);
  ASSERT_TRUE(healthy.result.has_value());
  EXPECT_FALSE(healthy.err.has_value()) << healthy.err->Text();
  EXPECT_EQ(healthy.result->state, "done");
  EXPECT_EQ(healthy.result->stage, "validate");
  EXPECT_EQ(healthy.result->generation_id, installed.generation_id);
  EXPECT_EQ(healthy.result->bin_path, installed.bin_path);

  // The installed tool no longer passes its smoke vectors.
  WriteFile(home_->home() / ".officecli-standin" / "knobs.json", R"({"fail":"view"})");
  genstore::ActiveRecovery failing = RecoverActiveLocal(ctx::Context::Background(), Direct(), dest_);
  ASSERT_TRUE(failing.result.has_value());
  ASSERT_TRUE(failing.err.has_value());
  EXPECT_EQ(failing.result->state, "failed");
  EXPECT_EQ(failing.result->code, "SMOKE_FAIL");
  EXPECT_EQ(failing.result->stage, "validate");
}

TEST_F(InstallDirect, ArchivesPlaceTheToolBinary) {
  namespace gt = genstore::testing;
  const std::string tool = ReadFile(ZOLT_OFFICECLI_STANDIN);
  const fs::path area = dest_ / ".tasks" / "office-direct" / "generation-expand";
  struct Case {
    std::string name;
    std::string ext;
    std::function<void(const fs::path&)> write;
    std::string code;       // Empty: installs.
    std::string err_part;
    std::vector<std::string> present;  // Below the expansion area afterwards.
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"tar stops at the first binary", ".tar.gz",
       [&](const fs::path& at) {
         gt::WriteTarGz(at, {{.name = "pkg/", .type = '5', .mode = 0755},
                             {.name = "pkg/README", .data = "read me"},
                             {.name = "pkg/lark-cli", .data = tool, .mode = 04755},
                             {.name = "pkg/link", .type = '2', .link = "/etc/passwd"},
                             {.name = "pkg/later/lark-cli.exe", .data = tool, .mode = 0755}});
       },
       "", "", {"pkg/README", "pkg/office-direct"}, {"pkg/lark-cli", "pkg/link", "pkg/later"}},
      {"zip takes its last binary", ".zip",
       [&](const fs::path& at) {
         gt::WriteZip(at, {{.name = "a/lark-cli", .data = tool, .unix_mode = S_IFREG | 0755},
                           {.name = "b/lark-cli.exe", .data = tool, .unix_mode = S_IFREG | 0755}});
       },
       "", "", {"a/lark-cli", "b/office-direct"}, {}},
      {"entry escaping the area", ".tar.gz",
       [&](const fs::path& at) { gt::WriteTarGz(at, {{.name = "../evil", .data = "x"}}); }, "PLACE_IN_USE",
       "path escape inside payload: ../evil", {}, {}},
      {"no binary inside", ".tar.gz",
       [&](const fs::path& at) { gt::WriteTarGz(at, {{.name = "pkg/tool", .data = tool, .mode = 0755}}); },
       "PLACE_UNWRITABLE", "payload did not contain profile binary", {}, {}},
  };
  for (const Case& c : cases) {
    fs::remove_all(dest_);
    profiles::Profile p = Direct();
    p.platforms["linux"].extension = c.ext;
    p.sources.defs["stand_in"].asset_template = "office-{version}-{platform}.{ext}";
    const std::string asset = fmt::format("office-1.0.149-{}{}", token_, c.ext);
    const fs::path at = root_ / "office" / "v1.0.149" / asset;
    c.write(at);
    WriteFile(root_ / "office" / "v1.0.149" / "SHA256SUMS",
              fmt::format("{}  {}\n", sha256::Sha256Hex(ReadFile(at)), asset));
    const InstallResult r = RunOnce(p, Opts());
    if (c.code.empty()) {
      ASSERT_EQ(r.state, "done") << c.name << ": " << r.err;
      zolt::Result<std::string> ran = sysproc::Command(r.bin_path, {"--version"}).Output();
      EXPECT_TRUE(ran.has_value()) << c.name;
    } else {
      EXPECT_EQ(r.state, "failed") << c.name;
      EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
      EXPECT_EQ(r.stage, "place") << c.name;
      EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.name << ": " << r.err;
    }
    for (const std::string& rel : c.present) EXPECT_TRUE(fs::exists(area / rel)) << c.name << ": " << rel;
    for (const std::string& rel : c.absent) EXPECT_FALSE(fs::exists(fs::symlink_status(area / rel))) << c.name << ": " << rel;
    EXPECT_FALSE(fs::exists(area.parent_path() / "evil")) << c.name;
    struct stat status {};
    if (::stat((area / "pkg" / "office-direct").c_str(), &status) == 0) {
      EXPECT_EQ(status.st_mode & 07000, 0u) << c.name << ": no setuid, setgid or sticky bit survives";
    }
  }
}

TEST_F(InstallDirect, ProvisionsNodeWhenTheSystemOneIsTooOld) {
  namespace gt = genstore::testing;
  const std::string arch = profiles::RunningArch() == "arm64" ? "arm64" : "x64";
  const std::string archive = fmt::format("node-v20.11.1-linux-{}.tar.gz", arch);
  const std::string top = fmt::format("node-v20.11.1-linux-{}", arch);
  const fs::path at = root_ / "node" / "v20.11.1" / archive;
  gt::WriteTarGz(at, {{.name = top + "/", .type = '5', .mode = 0755},
                      {.name = top + "/bin/node", .data = "#!/bin/sh\necho v20.11.1\n", .mode = 0755},
                      {.name = top + "/bin/npx", .type = '2', .link = "../../../../outside"}});
  const fs::path bin = home_->root() / "fakebin";
  WriteFile(bin / "node", "#!/bin/sh\necho v16.20.0\n");
  ::chmod((bin / "node").c_str(), 0755);
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  testsupport::ScopedEnv env("PATH", bin.string() + ":" + path);

  profiles::Profile p = Direct();
  p.lark_strategy.default_strategy = "direct_binary";
  p.runtime.requires_ = {profiles::RuntimeRequirement{"node", 18, "direct_binary", "prefer_system"}};
  p.runtime.node_provision.enabled = true;
  p.runtime.node_provision.source = "node_dist";
  p.runtime.node_provision.pinned_version = "20.11.1";
  p.runtime.node_provision.version_template = "node-v{ver}-{plat}-{arch}.{ext}";
  profiles::SourceDef node;
  node.kind = "node_dist";
  node.asset_template = "unused";
  node.checksum = "sha256sums";
  node.base_url = fmt::format("https://127.0.0.1:{}/node/v{{ver}}/", port_);
  node.checksum_url = fmt::format("https://127.0.0.1:{}/node/v{{ver}}/SHASUMS256.txt", port_);
  p.sources.defs["node_dist"] = node;

  WriteFile(at.parent_path() / "SHASUMS256.txt", std::string(64, 'b') + "  " + archive + "\n");
  const InstallResult mismatch = RunOnce(p, Opts());
  EXPECT_EQ(mismatch.code, "VERIFY_CHECKSUM_MISMATCH") << mismatch.err;
  EXPECT_EQ(mismatch.stage, "runtime_provision");
  EXPECT_NE(mismatch.err.find("node bundle sha256 mismatch"), std::string::npos) << mismatch.err;

  fs::remove_all(dest_);
  WriteFile(at.parent_path() / "SHASUMS256.txt",
            fmt::format("{}  {}\n", sha256::Sha256Hex(ReadFile(at)), archive));
  const InstallResult r = RunOnce(p, Opts());
  ASSERT_EQ(r.state, "done") << r.err;
  const fs::path node_dir = dest_ / "runtimes" / "node" / "20.11.1";
  EXPECT_TRUE(HasLine(LedgerPath(), "runtime_provision", "node provisioned"));
  zolt::Result<std::string> version = sysproc::Command((node_dir / "bin" / "node").string(), {}).Output();
  ASSERT_TRUE(version.has_value()) << version.error().Text();
  EXPECT_EQ(*version, "v20.11.1\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(node_dir / "bin" / "npx"))) << "links are not expanded";
}

TEST_F(InstallDirect, CancelDuringAcquire) {
  SetBehaviour({{"* " + AssetTarget(), {{"stall_after", 1 << 20}}}});
  ctx::Cancelable run = ctx::WithCancel(ctx::Context::Background());
  std::unique_ptr<Task> task = MakeTask(Direct(), Opts());
  ASSERT_NE(task, nullptr);
  std::optional<opcoordinator::CoordinatedTask::Outcome> outcome;
  std::thread runner([&] { outcome = task->Run(run.context); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::error_code ec;
  while ((!fs::exists(PartPath(), ec) || fs::file_size(PartPath(), ec) < (std::size_t{1} << 20)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.cancel();
  runner.join();
  ASSERT_TRUE(outcome.has_value());
  const InstallResult& r = *outcome->result;
  EXPECT_EQ(r.state, "cancelled") << r.err;
  EXPECT_EQ(r.code, "CANCELLED");
  EXPECT_EQ(r.stage, "acquire");
  EXPECT_EQ(CountLines(LedgerPath(), "acquire", "ok"), 0);
  bool cancel_line = false;
  for (const nlohmann::json& line : JSONLines(LedgerPath())) {
    cancel_line = cancel_line || (line["stage"] == "acquire" && line.value("code", "") == "CANCELLED");
  }
  EXPECT_TRUE(cancel_line);
  EXPECT_EQ(fs::file_size(PartPath()), std::size_t{1} << 20) << "the part stays for the next run";
}

TEST_F(InstallDirect, PreflightFreeSpaceBoundary) {
  const int64_t size = static_cast<int64_t>(fs::file_size(AssetPath()));
  const uint64_t required = 2 * static_cast<uint64_t>(size) + (16u << 20);
  for (const uint64_t free_bytes : {required - 1, required}) {
    fs::remove_all(dest_);
    SetDiskFreeForTest([free_bytes](const fs::path&) -> zolt::Result<uint64_t> { return free_bytes; });
    const InstallResult r = RunOnce(Direct(), Opts());
    if (free_bytes == required) {
      EXPECT_EQ(r.state, "done") << r.err;
    } else {
      EXPECT_EQ(r.code, "PREFLIGHT_DISK_FULL");
      EXPECT_NE(r.err.find(fmt::format("free {} < required {} (+16MiB safety)", free_bytes, 2 * size)),
                std::string::npos)
          << r.err;
    }
  }
  // A query that fails is unknown and blocks nothing.
  fs::remove_all(dest_);
  SetDiskFreeForTest([](const fs::path&) -> zolt::Result<uint64_t> { return Fail("statvfs refused"); });
  EXPECT_EQ(RunOnce(Direct(), Opts()).state, "done");
}

TEST_F(InstallDirect, SystemNodeForPreferSystem) {
  const fs::path bin = home_->root() / "fakebin";
  struct Case {
    std::string prints;
    std::string state;
    std::string code;
  };
  const std::vector<Case> cases = {{"v20.11.1", "done", ""}, {"v16.20.0", "failed", "RUNTIME_MISSING"}};
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  testsupport::ScopedEnv env("PATH", bin.string() + ":" + path);
  for (const Case& c : cases) {
    WriteFile(bin / "node", "#!/bin/sh\necho " + c.prints + "\n");
    ::chmod((bin / "node").c_str(), 0755);
    fs::remove_all(dest_);
    profiles::Profile p = Direct();
    p.lark_strategy.default_strategy = "direct_binary";
    p.runtime.requires_ = {profiles::RuntimeRequirement{"node", 18, "direct_binary", "prefer_system"}};
    const InstallResult r = RunOnce(p, Opts());
    EXPECT_EQ(r.state, c.state) << c.prints << ": " << r.err;
    EXPECT_EQ(r.code, c.code) << c.prints;
    if (c.state == "done") {
      EXPECT_TRUE(HasLine(LedgerPath(), "runtime_provision", "system node satisfies"));
      EXPECT_EQ(r.strategy, "direct_binary");
    } else {
      EXPECT_EQ(r.stage, "runtime_provision");
      EXPECT_NE(r.err.find("node required by strategy direct_binary but node_provision disabled"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zolt::cliinstall::installtask
