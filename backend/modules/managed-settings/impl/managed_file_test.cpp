#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/managed-settings/impl/managed_settings_testing.h"
#include "backend/primitives/agenthome/agenthome.h"
#include "backend/primitives/applog/capture_testing.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"
#include "testsupport/unprivileged.h"

namespace zolt::managedsettings {
namespace {

namespace fs = std::filesystem;

int Shell(const std::string& command) { return std::system(command.c_str()); }

std::string Fields(const auditport::Event& e) {
  std::string out;
  for (const auto& f : e.fields) {
    out += f.key + "=";
    if (const auto* text = std::get_if<std::string>(&f.value)) out += *text;
    out += ";";
  }
  return out;
}

TEST(ManagedSettingsFile, ReleaseBuildRefusesFilesRootDoesNotControl) {
  TrustedDir root;
  if (const std::string why = root.Unsuitable(); !why.empty()) GTEST_SKIP() << why;
  if (Shell("command -v setfacl >/dev/null") != 0) GTEST_SKIP() << "setfacl is not installed (package acl)";
  const fs::path etc = root.dir() / "etc";
  const fs::path file = etc / "managed-settings.json";

  struct Case {
    const char* name;
    std::function<fs::path()> arrange;  // The path to read.
    std::string error;                  // Empty: accepted.
  };
  const std::string advice =
      "make it owned by root and writable by root alone, in folders only root can change";
  const std::string run = ". If administrators deployed it, run as root: ";
  const std::string prefix = "not a file administrators control, so it is ignored: ";
  const Case cases[] = {
      {"root 0644", [&] { return file; }, ""},
      {"group-writable",
       [&] {
         fs::permissions(file, fs::perms(0664));
         EXPECT_EQ(::chown(file.c_str(), 0, 65534), 0);
         return file;
       },
       prefix + "the file is writable by its group (gid 65534)" + run + "chmod go-w " + file.string()},
      {"owner 65534",
       [&] {
         EXPECT_EQ(::chown(file.c_str(), 65534, 0), 0);
         return file;
       },
       prefix + "the file is owned by uid 65534, not by root" + run + "chown root:root " + file.string()},
      {"symlinked parent",
       [&] {
         fs::create_directory_symlink(etc, root.dir() / "link");
         return root.dir() / "link" / "managed-settings.json";
       },
       prefix + "it is reached through a symbolic link or mount point (it is really " + file.string() + "); " +
           advice},
      {"ACL write entry",
       [&] {
         EXPECT_EQ(Shell("setfacl -m u:65534:w " + file.string()), 0);
         return file;
       },
       prefix + "the file's access control list grants write to user 65534" + run + "setfacl -b " + file.string()},
      {"world-writable parent",
       [&] {
         fs::permissions(etc, fs::perms(0757));
         return file;
       },
       prefix + etc.string() + " is writable by others" + run + "chmod go-w " + etc.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingAudit audit;
    WriteFileForTest(file, R"({"swarmAllowed":false})");
    fs::permissions(etc, fs::perms(0755));
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    Shell("setfacl -b " + file.string());
    fs::remove(root.dir() / "link");
    const fs::path path = c.arrange();
    ManagedSettings policy({.default_path = path, .release = true});

    auto read = policy.ReadManagedSettingsFile(path, kManagedSettingsLimit);
    const ScopeLayer layer = policy.ReadManagedScope();
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().Text();
      EXPECT_EQ(read->bytes, R"({"swarmAllowed":false})");
      EXPECT_EQ(policy.PolicyBool("swarmAllowed", true), (std::pair<bool, std::string>{false, "managed"}));
      EXPECT_TRUE(audit.Events().empty());
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Text(), c.error);
    EXPECT_NE(errors::As<UntrustedManagedSettingsError>(read.error()), nullptr);
    // The scope contributes nothing, and the refusal is audited once.
    EXPECT_TRUE(layer.read_failed);
    EXPECT_EQ(layer.file.error, c.error);
    EXPECT_EQ(policy.PolicyBool("swarmAllowed", true), (std::pair<bool, std::string>{true, ""}));
    const auto events = audit.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "policy_refused");
    EXPECT_EQ(events[0].module, "core");
    EXPECT_EQ(Fields(events[0]), "leg=managedSettingsFile;cause=untrusted;");
  }
}

TEST(ManagedSettingsFile, LocalBuildReadsAnUntrustedFile) {
  TrustedDir root;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (chown to 65534)";
  const fs::path file = root.dir() / "managed-settings.json";
  WriteFileForTest(file, R"({"swarmAllowed":false})", 0666);
  ManagedSettings policy({.default_path = file, .release = false});
  auto read = policy.ReadManagedSettingsFile(file, kManagedSettingsLimit);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(policy.PolicyBool("swarmAllowed", true).first, false);
}

TEST(ManagedSettingsFile, SizeLimitAndEntryLimit) {
  TrustedDir root;
  if (const std::string why = root.Unsuitable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path file = root.dir() / "managed-settings.json";
  auto padded = [](std::size_t size) {
    std::string doc = R"({"a":")";
    doc += std::string(size - doc.size() - 2, 'x');
    return doc + "\"}";
  };
  auto many = [](int keys) {
    std::string doc = "{";
    for (int i = 0; i < keys; ++i) doc += fmt::format("{}\"k{}\":1", i ? "," : "", i);
    return doc + "}";
  };
  const struct {
    const char* name;
    std::string content;
    const char* env_entries;
    bool parsed;
    std::string error;
  } cases[] = {
      {"262144 bytes", padded(262144), nullptr, true, ""},
      {"262145 bytes", padded(262145), nullptr, false,
       "managed-settings.json is too large or corrupt: exceeds 262144 byte limit"},
      {"512 keys", many(512), nullptr, true, ""},
      {"600 keys, raised budget below the floor", many(600), "100", false,
       "managed-settings.json has too many entries: 600 exceeds 512 entry limit"},
      {"600 keys, raised budget", many(600), "700", true, ""},
      {"blank", " \n\t", nullptr, true, ""},
      {"null", "null", nullptr, true, ""},
      {"array", "[1]", nullptr, false, "invalid JSON: the document is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> entries =
        c.env_entries ? std::optional<std::string>(c.env_entries) : std::nullopt;
    testsupport::ScopedEnv env("ZOLT_MAX_CONFIG_STORE_ENTRIES", entries);
    WriteFileForTest(file, c.content);
    ManagedSettings policy({.default_path = file, .release = true});
    const ScopeLayer layer = policy.ReadManagedScope();
    EXPECT_TRUE(layer.file.exists);
    EXPECT_EQ(layer.file.parsed, c.parsed);
    EXPECT_EQ(layer.file.error, c.error);
    if (!c.parsed) {
      EXPECT_TRUE(layer.values.empty());
    }
  }
}

TEST(ManagedSettingsFile, AbsentWhenMissingADirectoryOrAFifo) {
  TrustedDir root;
  const fs::path file = root.dir() / "managed-settings.json";
  const struct {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"missing", [] {}},
      {"directory", [&] { fs::create_directory(file); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    c.arrange();
    for (bool release : {false, true}) {
      ManagedSettings policy({.default_path = file, .release = release});
      const ScopeLayer layer = policy.ReadManagedScope();
      EXPECT_FALSE(layer.file.exists);
      EXPECT_FALSE(layer.read_failed);
      EXPECT_EQ(layer.file.error, "");
    }
  }
  fs::remove_all(file);
}

TEST(ManagedSettingsFile, OverrideComesFromTrustedMachineEnvironmentOnlyInReleaseBuilds) {
  TrustedDir root;
  if (const std::string why = root.Unsuitable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path file = root.dir() / "managed-settings.json";
  const fs::path elsewhere = root.dir() / "elsewhere.json";
  const fs::path machine_env = root.dir() / "environment";
  WriteFileForTest(file, R"({"swarmAllowed":false})");
  WriteFileForTest(elsewhere, R"({"swarmAllowed":true})");
  testsupport::ScopedEnv env("ZOLT_MANAGED_SETTINGS", elsewhere.string());

  {
    // A local build takes the process environment.
    ManagedSettings policy({.default_path = file, .machine_environment = machine_env, .release = false});
    EXPECT_EQ(policy.ResolveManagedSettingsPath(), elsewhere);
  }
  {
    // A release build ignores it, audits that once per distinct value, and
    // reads the default path.
    RecordingAudit audit;
    ManagedSettings policy({.default_path = file, .machine_environment = machine_env, .release = true});
    EXPECT_EQ(policy.ResolveManagedSettingsPath(), file);
    EXPECT_EQ(policy.PolicyBool("swarmAllowed", true).first, false);
    ASSERT_EQ(audit.Events().size(), 1u);
    EXPECT_EQ(Fields(audit.Events()[0]), "leg=managedSettingsOverride;cause=process_env_ignored;");
  }

  const struct {
    const char* name;
    std::string environment;
    unsigned mode;
    fs::path resolved;
    std::string audit;
  } cases[] = {
      {"outside /etc", "ZOLT_MANAGED_SETTINGS=\"" + elsewhere.string() + "\"\n", 0644, file,
       "leg=managedSettingsOverride;cause=machine_value_refused;"},
      {"/etc itself", "ZOLT_MANAGED_SETTINGS=/etc/\n", 0644, file,
       "leg=managedSettingsOverride;cause=machine_value_refused;"},
      {"untrusted environment file", "ZOLT_MANAGED_SETTINGS=/etc/zolt/x.json\n", 0666, file,
       "leg=managedSettingsOverride;cause=machine_value_refused;"},
      {"under /etc", "PATH=/bin\nZOLT_MANAGED_SETTINGS=/etc/zolt-test-none/m.json\n", 0644,
       "/etc/zolt-test-none/m.json", "leg=managedSettingsOverride;cause=missing;"},
  };
  testsupport::ScopedEnv no_process("ZOLT_MANAGED_SETTINGS", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileForTest(machine_env, c.environment, c.mode);
    RecordingAudit audit;
    ManagedSettings policy({.default_path = file, .machine_environment = machine_env, .release = true});
    EXPECT_EQ(policy.ResolveManagedSettingsPath(), c.resolved);
    // An unusable override falls back to the default path's content.
    const ScopeLayer layer = policy.ReadManagedScope();
    EXPECT_EQ(layer.file.path, file.string());
    EXPECT_EQ(policy.PolicyBool("swarmAllowed", true).first, false);
    ASSERT_FALSE(audit.Events().empty());
    EXPECT_EQ(Fields(audit.Events().back()), c.audit);
  }
}

}  // namespace
}  // namespace zolt::managedsettings

namespace zolt::managedsettings {
namespace {

class RefusalNotes : public applog::CapturedLogTest {};

TEST_F(RefusalNotes, WarnOncePerConditionAndAuditUntilConfirmedAtMostEveryThirtySeconds) {
  TrustedDir root;
  if (const std::string why = root.Unsuitable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path file = root.dir() / "managed-settings.json";
  WriteFileForTest(file, "{}", 0666);
  clock::FakeClock fake(std::chrono::system_clock::now());
  RecordingAudit audit(/*confirm=*/false);
  ManagedSettings policy({.default_path = file, .release = true, .clock = &fake});
  auto warnings = [&] {
    int n = 0;
    for (const std::string& line : sink_.Writes()) {
      n += line.find("managed settings file ignored: administrators do not control it") != std::string::npos;
    }
    return n;
  };

  const struct {
    const char* name;
    std::function<void()> before;
    std::size_t audits;  // Total so far.
    int warnings;        // Total so far.
  } steps[] = {
      {"first refusal", [] {}, 1, 1},
      {"same refusal, unconfirmed, 29 s later", [&] { fake.Advance(std::chrono::seconds(29)); }, 1, 1},
      {"30 s after the attempt", [&] { fake.Advance(std::chrono::seconds(1)); }, 2, 1},
      {"confirmed", [&] {
         fake.Advance(std::chrono::seconds(30));
         audit.SetConfirm(true);
       }, 3, 1},
      {"after confirmation", [&] { fake.Advance(std::chrono::seconds(60)); }, 3, 1},
      {"another reason", [&] { ASSERT_EQ(::chown(file.c_str(), 65534, 0), 0); }, 4, 2},
      {"repaired",
       [&] {
         ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
         fs::permissions(file, fs::perms(0644));
       },
       4, 2},
      {"refused again", [&] { fs::permissions(file, fs::perms(0646)); }, 5, 3},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    (void)policy.ReadManagedSettingsFile(file, kManagedSettingsLimit);
    EXPECT_EQ(audit.Events().size(), step.audits);
    EXPECT_EQ(warnings(), step.warnings);
  }
}

}  // namespace
}  // namespace zolt::managedsettings

namespace zolt::managedsettings {
namespace {

TEST(ManagedSettingsFile, AFileTheUserCannotReadIsUnsettledAndContributesNothing) {
  TrustedDir root;
  if (const std::string why = root.Unsuitable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path file = root.dir() / "managed-settings.json";
  WriteFileForTest(file, R"({"swarmAllowed":false})", 0600);
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "release" : "local");
    // Codes: 1 read failed as unreadable and unsettled, 2 otherwise.
    auto code = testsupport::RunAsUnprivileged([&] {
      ManagedSettings policy({.default_path = file, .release = release});
      const ScopeLayer layer = policy.ReadManagedScope();
      const NativeGovernanceReading reading = policy.ReadNativeGovernance();
      const bool ok = layer.read_failed && layer.file.exists && layer.values.empty() && reading.unsettled &&
                      reading.refusal == "unreadable" && policy.PolicyBool("swarmAllowed", true).first;
      return ok ? 1 : 2;
    });
    ASSERT_TRUE(code.has_value()) << code.error().Text();
    EXPECT_EQ(*code, 1);
  }
}

}  // namespace
}  // namespace zolt::managedsettings

namespace zolt::managedsettings {
namespace {

TEST(ManagedSettingsFile, ASelectedEnterpriseIdentityNamesTheFile) {
  testsupport::TempHome home;
  const fs::path identity_file = home.root() / "corp" / "managed-settings.json";
  WriteFileForTest(identity_file, R"({"swarmAllowed":false})");
  testsupport::ScopedEnv env("ZOLT_MANAGED_SETTINGS", (home.root() / "process.json").string());
  env.Set("ZOLT_AGENT_DIR", std::nullopt);  // The enterprise home then lies beside the personal one.
  auto identity = agenthome::EnterpriseCandidate("", identity_file.string(), "managed");
  ASSERT_TRUE(identity.has_value()) << identity.error().Text();
  ASSERT_TRUE(agenthome::SelectEnterprise(*identity).has_value());
  ManagedSettings policy({.default_path = home.root() / "default.json"});
  EXPECT_EQ(policy.ResolveManagedSettingsPath(), identity_file);
  EXPECT_EQ(policy.PolicyBool("swarmAllowed", true).first, false);
  agenthome::ResetEnterpriseForTest();
  EXPECT_EQ(policy.ResolveManagedSettingsPath(), home.root() / "process.json");
}

}  // namespace
}  // namespace zolt::managedsettings
