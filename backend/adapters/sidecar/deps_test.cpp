// The dependency check before each engine start: which checker answers, and
// which answers are remembered.

#include <atomic>

#include <gtest/gtest.h>

#include "backend/adapters/sidecar/deps.h"
#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/contract/errors/panic.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar {
namespace {

namespace fs = std::filesystem;
using testing::WriteAll;
using testsupport::TempHome;

// Counts its checks; answers what it is told.
class CountingChecker final : public KernelDependencyChecker {
 public:
  Result<std::vector<std::string>> MissingDependencies(const std::string&, const std::vector<std::string>&) override {
    ++calls;
    if (panic) throw Panic(std::string("checker broke"));
    return missing;
  }
  std::atomic<int> calls{0};
  std::vector<std::string> missing;
  bool panic = false;
};

class SidecarKernelDependencies : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = InstallKernelDependencyChecker(checker_); }
  void TearDown() override { InstallKernelDependencyChecker(previous_); }

  std::shared_ptr<CountingChecker> checker_ = std::make_shared<CountingChecker>();
  std::shared_ptr<KernelDependencyChecker> previous_;
  KernelDependencyCheck check_;
  TempHome home_;
};

TEST_F(SidecarKernelDependencies, OnlyACleanReportIsRemembered) {
  const fs::path binary = home_.root() / "engine";
  WriteAll(binary, "x");
  const std::vector<std::string> env = {"PATH=/usr/bin"};

  EXPECT_TRUE(check_.Check(binary.string(), env).missing.empty());
  EXPECT_TRUE(check_.Check(binary.string(), env).missing.empty());
  EXPECT_EQ(checker_->calls.load(), 1);

  // Another search path, or a changed file, is checked again.
  check_.Check(binary.string(), {"PATH=/bin"});
  EXPECT_EQ(checker_->calls.load(), 2);
  check_.Check(binary.string(), {"PATH=/bin", "LD_LIBRARY_PATH=/opt/lib"});
  EXPECT_EQ(checker_->calls.load(), 3);
  WriteAll(binary, "a longer engine");
  checker_->missing = {"libgone.so.1"};
  KernelDepsReport report = check_.Check(binary.string(), env);
  EXPECT_EQ(report.binary, binary.string());
  EXPECT_EQ(report.missing, std::vector<std::string>{"libgone.so.1"});
  EXPECT_FALSE(report.err.has_value());
  check_.Check(binary.string(), env);
  EXPECT_EQ(checker_->calls.load(), 5);  // A report with something missing is not remembered.

  checker_->panic = true;
  report = check_.Check(binary.string(), env);
  ASSERT_TRUE(report.err.has_value());
  EXPECT_EQ(report.err->Text(), "dependency self-check panicked: checker broke");
  EXPECT_TRUE(report.missing.empty());

  EXPECT_TRUE(check_.Check("", env).missing.empty());
  report = check_.Check((home_.root() / "missing").string(), env);
  EXPECT_TRUE(report.err.has_value());
}

TEST_F(SidecarKernelDependencies, TheElfCheckerReportsWhyItCouldNotRun) {
  InstallKernelDependencyChecker(NewElfDependencyChecker());
  const fs::path binary = home_.root() / "engine";
  WriteAll(binary, "#!/bin/sh\n");
  const KernelDepsReport report = check_.Check(binary.string(), {});
  ASSERT_TRUE(report.err.has_value());
  EXPECT_EQ(report.err->Text(), "not an ELF file");
  EXPECT_TRUE(report.missing.empty());
}

}  // namespace
}  // namespace zolt::sidecar
