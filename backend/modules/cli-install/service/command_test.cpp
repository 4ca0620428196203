// The command front and the package service over registries and runtimes of
// the tests' own: the approval rules, the exit rule and the install outcomes.
// The real adapters run through the program itself (app/entry).
#include "backend/modules/cli-install/service/command.h"

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/modules/cli-install/service/ports.h"
#include "backend/primitives/auditport/auditport.h"
#include "testsupport/temp_home.h"

namespace zolt::cliinstall::service {
namespace {

// Profiles by file name; a profile whose id is "fail" fails to load.
class TableRegistry final : public api::ProfileRegistry {
 public:
  explicit TableRegistry(std::map<std::string, api::Profile> files) : files_(std::move(files)) {}
  Result<std::vector<std::string>> Names() const override {
    if (files_.contains("names-fail.yaml")) return Fail("directory unreadable");
    std::vector<std::string> names;
    // Reverse order, so the service's own sort shows.
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) names.push_back(it->first);
    return names;
  }
  Result<api::Profile> Load(std::string_view id) const override {
    const auto found = files_.find(std::string(id) + ".yaml");
    if (found == files_.end()) return Fail("not found");
    if (found->second.id == "fail") return Fail("broken yaml");
    return found->second;
  }

 private:
  std::map<std::string, api::Profile> files_;
};

// Answers what the test scripts and records what it was asked.
class ScriptedRuntime final : public api::Runtime {
 public:
  bool supported = true;
  Result<api::StatusResult> status = api::StatusResult{};
  Result<api::InstallOutcome> install = api::InstallOutcome{};
  Result<void> run = Ok();
  mutable std::vector<std::string> run_args;

  bool PlatformSupported(const api::Profile&) const override { return supported; }
  Result<api::StatusResult> Status(const api::Profile&, const std::filesystem::path&) const override { return status; }
  Result<api::InstallOutcome> Install(const api::Profile&, const std::filesystem::path&, std::FILE*) const override {
    return install;
  }
  Result<void> Run(const api::Profile&, const std::vector<std::string>& args, const std::filesystem::path&, std::FILE*,
                   std::FILE*, std::FILE*) const override {
    run_args = args;
    return run;
  }
};

api::Profile Named(std::string id, std::string title) {
  return api::Profile{.id = std::move(id), .title = std::move(title), .target_version = "1.0.0"};
}

struct Outcome {
  bool handled = false;
  int code = -1;
  std::string out;
  std::string err;
};

std::string Drain(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  std::fclose(file);
  return text;
}

class Command : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_shared<ScriptedRuntime>();
    InstallRegistry(std::make_shared<TableRegistry>(std::map<std::string, api::Profile>{
        {"beta.yaml", Named("beta", "Beta")},
        {"alpha.yaml", Named("alpha", "Alpha <&>")},
        {"untitled.yaml", Named("untitled", "")},
    }));
    InstallRuntime(runtime_);
    auditport::SetEmitter([this](const auditport::Event& e) { events_.push_back(e); });
  }
  void TearDown() override {
    auditport::SetEmitter({});
    InstallRegistry(nullptr);
    InstallRuntime(nullptr);
    InstallToolchainGate({});
  }

  Outcome Run(std::vector<std::string> args, std::FILE* out = nullptr) {
    args.insert(args.begin(), "--managed-package");
    std::FILE* captured_out = out != nullptr ? out : std::tmpfile();
    std::FILE* captured_err = std::tmpfile();
    const auto [handled, code] = RunManagedPackageCommand(args, home_.agent_home(), nullptr, captured_out, captured_err);
    Outcome outcome{.handled = handled, .code = code, .out = "", .err = Drain(captured_err)};
    if (out == nullptr) outcome.out = Drain(captured_out);
    return outcome;
  }

  testsupport::TempHome home_;
  std::shared_ptr<ScriptedRuntime> runtime_;
  std::vector<auditport::Event> events_;
};

TEST_F(Command, OtherArgumentsAreNotHandled) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"list"}, {"--managed-packages"}, {"x", "--managed-package"}}) {
    const auto [handled, code] = RunManagedPackageCommand(args, home_.agent_home(), nullptr, nullptr, nullptr);
    EXPECT_FALSE(handled);
    EXPECT_EQ(code, 0);
  }
  const auto [handled, code] = RunManagedPackageCommand(std::vector<std::string>{"--managed-package", "help"},
                                                        home_.agent_home(), nullptr, nullptr, nullptr);
  EXPECT_TRUE(handled) << "missing streams discard";
  EXPECT_EQ(code, 0);
}

TEST_F(Command, ListSortsSkipsUntitledAndEscapes) {
  const Outcome list = Run({"list"});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.err, "");
  EXPECT_EQ(list.out, R"([{"id":"alpha","title":"Alpha \u003c\u0026\u003e"},{"id":"beta","title":"Beta"}])"
                      "\n");
}

TEST_F(Command, ApprovalRules) {
  const struct {
    const char* name;
    std::map<std::string, api::Profile> files;
    ModulePredicate module_off;
    std::string error;  // Empty: success.
    std::vector<std::string> ids;
  } cases[] = {
      {"no approved profile", {{"untitled.yaml", Named("untitled", "")}}, {}, "", {}},
      {"a module switched off", {{"a.yaml", Named("a", "A")}, {"b.yaml", Named("b", "B")}},
       [](std::string_view id) { return id == "a"; }, "", {"b"}},
      {"a profile that fails to load", {{"a.yaml", Named("a", "A")}, {"b.yaml", Named("fail", "B")}}, {},
       "embedded_profile \"b\": broken yaml", {}},
      {"an id that differs from its file", {{"a.yaml", Named("other", "A")}}, {},
       "embedded_profile \"a\": id mismatch", {}},
      {"names that cannot be listed", {{"names-fail.yaml", Named("x", "X")}}, {},
       "embedded_profiles: directory unreadable", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRegistry(std::make_shared<TableRegistry>(c.files));
    Result<std::vector<api::Profile>> approved = ApprovedProfiles(c.module_off);
    if (!c.error.empty()) {
      ASSERT_FALSE(approved.has_value());
      EXPECT_EQ(approved.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(approved.has_value()) << approved.error().Text();
    std::vector<std::string> ids;
    for (const api::Profile& p : *approved) ids.push_back(p.id);
    EXPECT_EQ(ids, c.ids);
  }
  InstallRegistry(nullptr);
  EXPECT_EQ(ApprovedProfiles({}).error().Text(), "profile_registry_unavailable");
  EXPECT_EQ(ApprovedProfile("a", {}).error().Text(), "profile_registry_unavailable");
  EXPECT_TRUE(errors::Is(ApprovedProfile("a", [](std::string_view) { return true; }).error(), api::ErrModuleOff));
  for (std::string_view id : {"", ".", "..", "a/b", "a\\b"}) {
    EXPECT_TRUE(errors::Is(ApprovedProfile(id, {}).error(), api::ErrInvalidID)) << id;
  }
  EXPECT_TRUE(ValidateProfileID("a.b-c_d").has_value());
  const Outcome empty = Run({"list"});
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err, "managed-package: profile_registry_unavailable\n");
}

TEST_F(Command, TheExitRuleAndInstallOutcomes) {
  const auto outcome = [](std::string state, bool committed) {
    api::InstallOutcome o{.state = state, .committed = committed, .version = "2.0.0"};
    o.raw.state = state;
    o.raw.profile_id = "alpha";
    o.raw.version = "2.0.0";
    o.raw.committed = committed;
    return o;
  };
  const struct {
    const char* name;
    Result<api::InstallOutcome> install;
    int code;
    std::string err;
    bool result_printed;
    bool audited;
  } cases[] = {
      {"done", outcome("done", true), 0, "", true, true},
      {"done without a new generation", outcome("done", false), 0, "", true, false},
      {"cancelled", outcome("cancelled", false), 130, "", true, false},
      {"failed", outcome("failed", false), 1, "", true, false},
      {"failed after the commit", outcome("done_post_commit_error", true), 1, "", true, true},
      {"exit error", Fail(api::MakeExitError(2, "profile_env_invalid")), 2, "managed-package: profile_env_invalid\n",
       false, false},
      {"exit error without message", Fail(api::MakeExitError(7, "")), 7, "", false, false},
      {"other error", Fail("store on fire"), 1, "managed-package: store on fire\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    runtime_->install = c.install;
    const Outcome install = Run({"install", "alpha"});
    EXPECT_EQ(install.code, c.code);
    EXPECT_EQ(install.err, c.err);
    if (c.result_printed) {
      EXPECT_TRUE(install.out.starts_with(R"({"state":")") && install.out.ends_with("}\n")) << install.out;
      EXPECT_EQ(install.out.find('\n'), install.out.size() - 1);
    } else {
      EXPECT_EQ(install.out, "");
    }
    ASSERT_EQ(events_.size(), c.audited ? 1u : 0u);
    if (c.audited) {
      EXPECT_EQ(events_[0].name, "cli_installed");
      EXPECT_EQ(events_[0].module, "self-update");
      ASSERT_EQ(events_[0].fields.size(), 2u);
      EXPECT_EQ(events_[0].fields[0].key, "profile");
      EXPECT_EQ(std::get<std::string>(events_[0].fields[0].value), "alpha");
      EXPECT_EQ(std::get<std::string>(events_[0].fields[1].value), "2.0.0");
    }
  }
}

TEST_F(Command, RunPassesArgumentsAndTheChildsCode) {
  runtime_->run = Fail(api::MakeExitError(3, ""));
  const Outcome three = Run({"run", "alpha", "--", "a", "--", "b"});
  EXPECT_EQ(three.code, 3);
  EXPECT_EQ(three.err, "");
  EXPECT_EQ(runtime_->run_args, (std::vector<std::string>{"a", "--", "b"}));

  runtime_->run = Ok();
  EXPECT_EQ(Run({"run", "alpha", "--", "x"}).code, 0);

  runtime_->supported = false;
  const Outcome unsupported = Run({"run", "alpha", "--", "x"});
  EXPECT_EQ(unsupported.code, 2);
  EXPECT_EQ(unsupported.err, "managed-package: unsupported_platform\n");

  InstallRuntime(nullptr);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"run", "alpha", "--", "x"}, {"status", "alpha"}, {"install", "alpha"}}) {
    const Outcome missing = Run(args);
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "managed-package: runtime_unavailable\n");
  }
}

TEST_F(Command, StatusPrintsOnlyTheFieldsItHas) {
  runtime_->status = api::StatusResult{.id = "alpha", .title = "Alpha", .installed = true, .status = "installed",
                                       .version = "1.2.3", .bin_path = "/x/alpha"};
  Outcome status = Run({"status", "alpha"});
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.out,
            R"({"id":"alpha","title":"Alpha","installed":true,"status":"installed","version":"1.2.3","bin_path":"/x/alpha"})"
            "\n");
  runtime_->supported = false;
  status = Run({"status", "alpha"});
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.out,
            R"({"id":"alpha","title":"Alpha \u003c\u0026\u003e","installed":false,"status":"unsupported",)"
            R"("target_version":"1.0.0","reason":"unsupported_platform"})"
            "\n");
  runtime_->supported = true;
  runtime_->status = Fail(api::MakeExitError(1, "generation_store: denied"));
  status = Run({"status", "alpha"});
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.err, "managed-package: generation_store: denied\n");
}

TEST_F(Command, AFailedWriteIsReported) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  const struct {
    std::vector<std::string> args;
    std::string prefix;
  } cases[] = {
      {{"list"}, "managed-package: write_list: "},
      {{"status", "alpha"}, "managed-package: write_status: "},
      {{"install", "alpha"}, "managed-package: write_install_result: "},
  };
  runtime_->status = api::StatusResult{.id = "alpha", .title = "Alpha", .status = "absent"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const Outcome outcome = Run(c.args, full);
    EXPECT_EQ(outcome.code, 1);
    EXPECT_TRUE(outcome.err.starts_with(c.prefix)) << outcome.err;
  }
  std::fclose(full);
}

TEST_F(Command, TheGateIsAskedAfterItIsInstalled) {
  EXPECT_TRUE(ToolchainInstallAllowed());
  InstallToolchainGate([] { return false; });
  EXPECT_FALSE(ToolchainInstallAllowed());
  EXPECT_FALSE(InstalledToolchainGate()());
}

}  // namespace
}  // namespace zolt::cliinstall::service
