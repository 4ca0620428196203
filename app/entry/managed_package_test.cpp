// `zolt --managed-package` as a real process: the grammar and the shipped
// profiles through the program itself, and installs and runs through its test
// variant, against a loopback mirror that serves the OfficeCLI stand-in as the
// payload of a synthetic profile with a Linux row.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/entry/entry_testing.h"
#include "backend/adapters/cliinstall/installtask/mirror_lane_testing.h"
#include "backend/adapters/cliinstall/profiles/profile.h"
#include "backend/modules/cli-install/service/command.h"
#include "backend/primitives/sysproc/command.h"
#include "testsupport/temp_home.h"

namespace zolt::entry {
namespace {

namespace fs = std::filesystem;
using cliinstall::installtask::LaneRelease;
using cliinstall::installtask::MirrorLanes;
using cliinstall::service::kUsage;
using testsupport::TempHome;
using entrytest::Changes;
using entrytest::Environment;
using entrytest::Outcome;

std::vector<std::string> WithMode(std::vector<std::string> args) {
  args.insert(args.begin(), "--managed-package");
  return args;
}

Outcome RunMode(const fs::path& program, std::vector<std::string> args, const Changes& changes = {}) {
  return entrytest::RunProgram(program, WithMode(std::move(args)), changes);
}

std::string Line(std::string_view message) { return fmt::format("managed-package: {}\n", message); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ManagedPackage, UsageIsTheDocumentedText) { EXPECT_EQ(kUsage.size(), 158u); }

// Whether the file's bytes hold `needle` (the programs are large: mapped).
bool Holds(const char* path, std::string_view needle) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  struct stat info {};
  ::fstat(fd, &info);
  void* bytes = ::mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  EXPECT_NE(bytes, MAP_FAILED);
  const bool found = ::memmem(bytes, static_cast<size_t>(info.st_size), needle.data(), needle.size()) != nullptr;
  ::munmap(bytes, static_cast<size_t>(info.st_size));
  return found;
}

// The reads that redirect downloads exist in the test variant only.
TEST(ManagedPackage, TheReleaseProgramHasNoTestReads) {
  for (std::string_view name :
       {"ZOLT_TEST_PROFILES_DIR", "ZOLT_TEST_MIRROR_ORIGINS", "ZOLT_TEST_CA_FILE", "ZOLT_TEST_AUDIT_FILE"}) {
    EXPECT_FALSE(Holds(ZOLT_EXE, name)) << name;
    EXPECT_TRUE(Holds(ZOLT_TEST_VARIANT, name)) << name;
  }
}

TEST(ManagedPackage, GrammarThroughTheProgram) {
  TempHome home;
  const struct {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {"no sub-command", {}, 2, std::string(kUsage), ""},
      {"--help", {"--help"}, 0, std::string(kUsage), ""},
      {"-h", {"-h"}, 0, std::string(kUsage), ""},
      {"help", {"help"}, 0, std::string(kUsage), ""},
      {"help with an argument", {"help", "list"}, 2, "", Line("help_accepts_no_arguments")},
      {"list with an argument", {"list", "x"}, 2, "", Line("list_accepts_no_arguments")},
      {"status without id", {"status"}, 2, "", Line("usage: --managed-package status <id>")},
      {"install with two ids", {"install", "a", "b"}, 2, "", Line("usage: --managed-package install <id>")},
      {"run without child arguments", {"run", "x", "--"}, 2, "", Line("usage: --managed-package run <id> -- <args...>")},
      {"run without --", {"run", "x", "a", "b"}, 2, "", Line("usage: --managed-package run <id> -- <args...>")},
      {"run of an empty id", {"run", "", "--", "a"}, 2, "", Line("usage: --managed-package run <id> -- <args...>")},
      {"run of an escaping id", {"run", "../x", "--", "a"}, 2, "", Line("package_id_invalid")},
      {"status of an escaping id", {"status", ".."}, 2, "", Line("package_id_invalid")},
      {"unknown sub-command", {"frob"}, 2, "", Line("unknown_command: frob") + std::string(kUsage)},
      {"a sub-command in another case", {"LIST"}, 2, "", Line("unknown_command: LIST") + std::string(kUsage)},
      {"profile without a title", {"status", "lark-cli"}, 2, "", Line("package_unknown: lark-cli")},
      {"officecli is not offered", {"install", "officecli"}, 2, "", Line("package_unknown: officecli")},
      {"no such profile", {"run", "nothing", "--", "a"}, 2, "", Line("package_unknown: nothing")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = RunMode(ZOLT_EXE, c.args);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
  }
  EXPECT_FALSE(fs::exists(home.agent_home() / "packages")) << "usage errors touch nothing";
}

TEST(ManagedPackage, ARelativeAgentDirectoryRefusesEverySubCommand) {
  TempHome home;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"help"}, {"--help"}, {"list"}, {"status", "klipra"}, {"install", "klipra"}, {"run", "klipra", "--", "x"},
           {"frob"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const Outcome outcome = RunMode(ZOLT_EXE, args, {{"ZOLT_AGENT_DIR", "relative/agent"}});
    EXPECT_EQ(outcome.code, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, Line("agent_dir_invalid"));
  }
}

TEST(ManagedPackage, ShippedProfilesHaveNoLinuxRow) {
  TempHome home;
  const fs::path managed = home.root() / "managed-settings.json";
  std::ofstream(managed) << "{}";
  const Changes env = {{"ZOLT_MANAGED_SETTINGS", managed.string()}};

  Outcome list = RunMode(ZOLT_EXE, {"list"}, env);
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.err, "");
  ASSERT_TRUE(list.out.ends_with("]\n"));
  const nlohmann::json items = nlohmann::json::parse(list.out);
  ASSERT_EQ(items.size(), 2u) << list.out;
  EXPECT_EQ(items[0]["id"], "dazev-odoziv");
  EXPECT_EQ(items[1]["id"], "klipra");
  EXPECT_EQ(items[1]["title"], "Klipra Runtime");
  EXPECT_EQ(items[1]["homepage"], "https://klipra.com");
  EXPECT_EQ(list.out.find('\n'), list.out.size() - 1) << "one compact document";

  const Outcome status = RunMode(ZOLT_EXE, {"status", "klipra"}, env);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.err, "");
  EXPECT_EQ(status.out,
            R"({"id":"klipra","title":"Klipra Runtime","installed":false,"status":"unsupported",)"
            R"("target_version":"0.2.32","reason":"unsupported_platform"})"
            "\n");

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"install", "klipra"}, {"run", "klipra", "--", "--version"}}) {
    const Outcome refused = RunMode(ZOLT_EXE, args, env);
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, Line("unsupported_platform"));
  }
  EXPECT_FALSE(fs::exists(home.agent_home() / "packages"));

  std::ofstream(managed, std::ios::trunc) << R"({"featureProfile":{"disabled":{"video-studio":true}}})";
  list = RunMode(ZOLT_EXE, {"list"}, env);
  ASSERT_EQ(list.code, 0) << list.err;
  const nlohmann::json left = nlohmann::json::parse(list.out);
  ASSERT_EQ(left.size(), 1u) << list.out;
  EXPECT_EQ(left[0]["id"], "klipra");
  const Outcome off = RunMode(ZOLT_EXE, {"status", "dazev-odoziv"}, env);
  EXPECT_EQ(off.code, 2);
  EXPECT_EQ(off.err, Line("module-off: video-studio"));
}

// --- The test variant with a synthetic profile --------------------------------

constexpr std::string_view kTag = "v1.0.150";

// The OfficeCLI lane's declaration, whose CDN bases must be the approved
// production ones; the test variant serves the lane from the loopback mirror.
std::string SyntheticProfile(std::string_view home_value) {
  const std::map<std::string, std::string> cdns =
      cliinstall::profiles::LoadEmbeddedProfile("officecli")->sources.defs.at("officecli_mirror").cdns;
  return fmt::format(R"(id: demo-office
version_policy: track_latest
metadata:
  title: "Demo <Office> & co"
  description: A synthetic package served by the loopback mirror.
sources:
  priority: [officecli_mirror]
  defs:
    officecli_mirror:
      kind: officecli_mirror
      lane_id: office-cli
      preferred_cdn_id: global
      cdns:
        cn: "{}"
        global: "{}"
      asset_template: "officecli-{{platform}}{{ext}}"
      checksum: mirror_state
      expected_assets: [officecli-mac-arm64, officecli-mac-x64, officecli-linux-arm64, officecli-linux-x64,
                        officecli-win-arm64.exe, officecli-win-x64.exe]
platforms:
  linux:
    arch_map: {{x86_64: linux-x64, amd64: linux-x64, aarch64: linux-arm64, arm64: linux-arm64}}
    extension: ""
    supported: true
payload:
  kind: binary
dest:
  root: zolt_cli
env:
  HOME: "{}"
  DEMO_MODE: "1"
smoke:
  quick: ["--version"]
  expect_match: "^[0-9]+\\.[0-9]+\\.[0-9]+"
  timeout: 60s
)",
                     cdns.at("cn"), cdns.at("global"), home_value);
}

class ManagedPackageVariant : public ::testing::Test {
 protected:
  void SetUp() override {
    lanes_ = std::make_unique<MirrorLanes>(home_.root() / "mirror");
    const std::string tool = cliinstall::installtask::ReadFile(ZOLT_OFFICECLI_STANDIN);
    lanes_->Publish(cliinstall::lanes::OfficeLaneContract().WithApprovedOriginsForTest(lanes_->Origins()),
                    LaneRelease{std::string(kTag), {{"officecli-linux-x64", tool}, {"officecli-linux-arm64", tool}}});
    fs::create_directories(profiles_);
    WriteProfile("{package_home}");
    fs::create_directories(home_.root() / "tmp");
    std::ofstream(managed_) << "{}";
    nlohmann::json origins = lanes_->Origins();
    env_ = {{"ZOLT_STANDIN_TEST", "1"},
            {"ZOLT_TEST_PROFILES_DIR", profiles_.string()},
            {"ZOLT_TEST_MIRROR_ORIGINS", origins.dump()},
            {"ZOLT_TEST_AUDIT_FILE", audit_.string()},
            {"ZOLT_MANAGED_SETTINGS", managed_.string()},
            {"TMPDIR", (home_.root() / "tmp").string()}};
  }

  void WriteProfile(std::string_view home_value) const {
    std::ofstream(profiles_ / "demo-office.yaml", std::ios::trunc) << SyntheticProfile(home_value);
  }

  Outcome Zolt(std::vector<std::string> args) const { return RunMode(ZOLT_TEST_VARIANT, std::move(args), env_); }

  std::vector<nlohmann::json> Audit() const {
    std::vector<nlohmann::json> records;
    for (const std::string& line : Lines(TempHome::Read(audit_).value_or(""))) records.push_back(nlohmann::json::parse(line));
    return records;
  }

  fs::path DataHome() const { return home_.agent_home() / "packages" / "data" / "demo-office"; }
  void SetKnobs(const nlohmann::json& knobs) const {
    fs::create_directories(DataHome() / ".officecli-standin");
    std::ofstream(DataHome() / ".officecli-standin" / "knobs.json", std::ios::trunc) << knobs.dump();
  }

  TempHome home_;
  std::unique_ptr<MirrorLanes> lanes_;
  fs::path profiles_ = home_.root() / "profiles";
  fs::path managed_ = home_.root() / "managed-settings.json";
  fs::path audit_ = home_.root() / "audit.jsonl";
  Changes env_;
};

TEST_F(ManagedPackageVariant, ListEscapesHTMLSensitiveCharacters) {
  const Outcome list = Zolt({"list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find(R"("title":"Demo \u003cOffice\u003e \u0026 co")"), std::string::npos) << list.out;
}

TEST_F(ManagedPackageVariant, InstallStatusRunInterruptAndEnvironmentChange) {
  const Outcome status_before = Zolt({"status", "demo-office"});
  EXPECT_EQ(status_before.code, 0) << status_before.err;
  EXPECT_EQ(nlohmann::json::parse(status_before.out)["status"], "absent");

  const Outcome install = Zolt({"install", "demo-office"});
  ASSERT_EQ(install.code, 0) << install.err << install.out;
  const std::vector<std::string> progress = Lines(install.err);
  ASSERT_FALSE(progress.empty());
  for (const std::string& line : progress) {
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << line;
    EXPECT_EQ(parsed["type"], "progress") << line;
    EXPECT_TRUE(parsed["data"].is_object() && parsed["data"].contains("operation_id")) << line;
  }
  EXPECT_EQ(nlohmann::json::parse(progress.back())["data"]["state"], "DONE");
  const std::vector<std::string> result_lines = Lines(install.out);
  ASSERT_EQ(result_lines.size(), 1u) << install.out;
  const nlohmann::json result = nlohmann::json::parse(result_lines[0]);
  EXPECT_EQ(result["state"], "done");
  EXPECT_EQ(result["committed"], true);
  EXPECT_EQ(result["profile_id"], "demo-office");

  struct stat info {};
  ASSERT_EQ(::stat(DataHome().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  const std::vector<nlohmann::json> audit = Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["name"], "cli_installed");
  EXPECT_EQ(audit[0]["module"], "self-update");
  EXPECT_EQ(audit[0]["fields"]["profile"], "demo-office");
  EXPECT_EQ(audit[0]["fields"]["version"], result["version"]);

  const Outcome status = Zolt({"status", "demo-office"});
  ASSERT_EQ(status.code, 0) << status.err;
  const nlohmann::json installed = nlohmann::json::parse(status.out);
  EXPECT_EQ(installed["installed"], true);
  EXPECT_EQ(installed["status"], "installed");
  EXPECT_EQ(installed["version"], result["version"]);
  EXPECT_EQ(installed["bin_path"], result["bin_path"]);

  // The child's output and exit code are the command's own; HOME is the data
  // home the profile names.
  const Outcome version = Zolt({"run", "demo-office", "--", "--version"});
  EXPECT_EQ(version.code, 0) << version.err;
  EXPECT_EQ(version.out, "1.0.149 (stand-in)\n");
  EXPECT_TRUE(fs::exists(DataHome() / ".officecli-standin" / "calls.jsonl"));
  SetKnobs({{"exit_codes", {{"quit", 3}}}});
  const Outcome three = Zolt({"run", "demo-office", "--", "quit", "--", "x"});
  EXPECT_EQ(three.code, 3);
  EXPECT_EQ(three.err, "");

  // Ctrl-C ends the child's whole tree.
  SetKnobs({{"hang_with_child", "wait"}});
  std::string out, err;
  sysproc::Cmd hang = sysproc::Command(ZOLT_TEST_VARIANT, WithMode({"run", "demo-office", "--", "wait"}));
  hang.env = Environment(env_);
  hang.stdout_stream = sysproc::Stdio::Capture(&out);
  hang.stderr_stream = sysproc::Stdio::Capture(&err);
  ASSERT_TRUE(hang.Start().has_value());
  const fs::path grandchild_file = DataHome() / ".officecli-standin" / "grandchild.json";
  nlohmann::json grandchild;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    grandchild = nlohmann::json::parse(TempHome::Read(grandchild_file).value_or(""), nullptr, false);
    if (grandchild.is_object() && !grandchild.value("start_time", "").empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(grandchild.is_object()) << "the child never started its own child";
  ASSERT_EQ(::kill(hang.Pid(), SIGINT), 0);
  const auto ended = hang.Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->code, std::optional<int>(130));
  EXPECT_EQ(err, Line("run_cancelled"));
  const fs::path proc = fs::path("/proc") / std::to_string(grandchild.value("pid", 0));
  bool gone = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !gone && std::chrono::steady_clock::now() < until;) {
    const std::optional<std::string> stat = TempHome::Read(proc / "stat");
    gone = !stat || stat->find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the grandchild outlived the interrupt";

  // The generation records the environment it was installed with.
  WriteProfile("{package_home}/elsewhere");
  const Outcome mismatch = Zolt({"run", "demo-office", "--", "--version"});
  EXPECT_EQ(mismatch.code, 1);
  EXPECT_EQ(mismatch.out, "");
  EXPECT_EQ(mismatch.err, Line("active_generation_environment_mismatch"));
}

TEST_F(ManagedPackageVariant, CtrlCDuringInstallCancelsIt) {
  const std::string archive = fmt::format("/downloads/office-cli/releases/{}/officecli-linux-x64", kTag);
  lanes_->SetBehaviour({{"* " + archive, {{"stall_after", 1000}}}});
  std::string out, err;
  sysproc::Cmd install = sysproc::Command(ZOLT_TEST_VARIANT, WithMode({"install", "demo-office"}));
  install.env = Environment(env_);
  install.stdout_stream = sysproc::Stdio::Capture(&out);
  install.stderr_stream = sysproc::Stdio::Capture(&err);
  ASSERT_TRUE(install.Start().has_value());
  // The stand-in logs a request once answered: after the lane's three files
  // the stalled archive is being sent.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       lanes_->Requests().size() < 3 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::kill(install.Pid(), SIGINT), 0);
  const auto ended = install.Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->code, std::optional<int>(130)) << err;
  const std::vector<std::string> result = Lines(out);
  ASSERT_EQ(result.size(), 1u) << out;
  EXPECT_EQ(nlohmann::json::parse(result[0])["state"], "cancelled");
  for (const std::string& line : Lines(err)) EXPECT_EQ(nlohmann::json::parse(line)["type"], "progress") << line;
  EXPECT_EQ(nlohmann::json::parse(Lines(err).back())["data"]["state"], "CANCELLED");
  EXPECT_TRUE(Audit().empty()) << "nothing was installed";
  const Outcome status = Zolt({"status", "demo-office"});
  EXPECT_EQ(nlohmann::json::parse(status.out)["status"], "absent");
}

TEST_F(ManagedPackageVariant, PolicyRefusalsInstallNothingAndAreAudited) {
  const struct {
    const char* name;
    const char* managed;
    std::string err;
    std::string module;
    std::string key;
    std::string reason;
  } cases[] = {
      {"toolchain install locked", R"({"toolchainInstallAllowed": false})", Line("toolchain_install_locked"),
       "self-update", "toolchainInstallAllowed", "toolchain_install_locked"},
      {"runtime downloads disabled", R"({"managedRuntimeDownloadAllowed": false})",
       Line("managed_runtime_download_disabled"), "extensions", "managedRuntimeDownloadAllowed",
       "managed_runtime_download_disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(audit_);
    std::ofstream(managed_, std::ios::trunc) << c.managed;
    const Outcome refused = Zolt({"install", "demo-office"});
    EXPECT_EQ(refused.code, 3);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, c.err);
    EXPECT_FALSE(fs::exists(home_.agent_home() / "packages" / ".managed-v2"));
    const std::vector<nlohmann::json> audit = Audit();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0]["name"], "policy_refused");
    EXPECT_EQ(audit[0]["module"], c.module);
    EXPECT_EQ(audit[0]["fields"]["key"], c.key);
    EXPECT_EQ(audit[0]["fields"]["reason"], c.reason);
  }
}

TEST_F(ManagedPackageVariant, AnUnknownPlaceholderRefusesInstallAndRun) {
  WriteProfile("{agent_home}");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"install", "demo-office"}, {"run", "demo-office", "--", "--version"}}) {
    const Outcome refused = Zolt(args);
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.err, Line("profile_env_placeholder_unknown"));
  }
  EXPECT_FALSE(fs::exists(home_.agent_home() / "packages" / ".managed-v2"));
}

}  // namespace
}  // namespace zolt::entry
