#include "backend/modules/managed-settings/admission/admission.h"

#include <atomic>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "backend/contract/clock/clock.h"
#include "backend/modules/managed-settings/impl/managed_settings_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::admission {
namespace {

namespace fs = std::filesystem;
using managedsettings::ManagedSettings;
using managedsettings::WriteFileForTest;

constexpr auto kWait = std::chrono::seconds(30);
constexpr std::string_view kClosedText =
    "operation closed by module-off (featureProfile): STALE_OWNER_COMMIT: operation admission closed";

// A policy over a managed file in a temporary home, and its admissions.
struct Rig {
  testsupport::TempHome home;
  fs::path file = home.Write("managed-settings.json", "{}");
  clock::FakeClock clock{std::chrono::system_clock::now() + std::chrono::hours(1)};
  ManagedSettings policy{ManagedSettings::Options{.default_path = file, .clock = &clock}};
  Admissions admissions{policy};

  // Rewrites the managed file and reads it afresh, which publishes a module
  // observation when the content changed.
  void Write(const std::string& content) {
    WriteFileForTest(file, content);
    policy.ObserveGovernance();
  }
  void SwitchOff(std::string_view module) {
    Write(fmt::format(R"({{"featureProfile":{{"disabled":{{"{}":true}}}}}})", module));
  }
  Result<AdmissionHandle> Register(const ctx::Context& context, std::string_view module,
                                   const std::shared_ptr<LocalOperationSource>& source = nullptr,
                                   std::string_view flag = "", Check check = nullptr) {
    return admissions.RegisterOperation(context, policy.ModuleDecision(module), source, flag, "tool",
                                        std::move(check));
  }
};

// Commits a counter's increment and answers the outcome.
operationaccept::CommitOutcome Commit(const AdmissionHandle& admission, int& runs) {
  return admission->TryCommit([&runs]() -> Result<void> {
    ++runs;
    return Ok();
  });
}

TEST(OperationAdmission, ModuleSwitchedOffClosesTheOperationAndRefusesItsCommit) {
  Rig rig;
  Result<AdmissionHandle> admission = rig.Register(ctx::Context::Background(), "browser-pane");
  ASSERT_TRUE(admission) << admission.error().Text();
  int runs = 0;
  EXPECT_TRUE(Commit(*admission, runs).committed);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE((*admission)->Done().Done());

  rig.SwitchOff("browser-pane");
  EXPECT_TRUE((*admission)->Done().Done());
  const operationaccept::CommitOutcome outcome = Commit(*admission, runs);
  EXPECT_FALSE(outcome.committed);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().Text(), kClosedText);
  EXPECT_TRUE(errors::Is(outcome.result.error(), ErrAdmissionClosed));
  const auto* refusal = errors::As<OperationRefusal>(outcome.result.error());
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->reason, "module-off");
  EXPECT_EQ(runs, 1);  // The commit function did not run.
  (*admission)->Release();
}

TEST(OperationAdmission, AnotherModuleOrAnUnchangedFileLeavesTheOperationOpen) {
  Rig rig;
  Result<AdmissionHandle> admission = rig.Register(ctx::Context::Background(), "browser-pane");
  ASSERT_TRUE(admission);
  rig.SwitchOff("im");
  rig.SwitchOff("im");
  EXPECT_FALSE((*admission)->Done().Done());
  int runs = 0;
  EXPECT_TRUE(Commit(*admission, runs).committed);
  (*admission)->Release();
}

TEST(OperationAdmission, ReceiptFromBeforeAnOffAndOnIsRefused) {
  Rig rig;
  const managedsettings::ModuleReceipt old = rig.policy.ModuleDecision("coding");
  rig.SwitchOff("coding");
  rig.Write("{}");
  ASSERT_TRUE(rig.policy.ModuleEnabled("coding"));
  Result<AdmissionHandle> refused =
      rig.admissions.RegisterOperation(ctx::Context::Background(), old, nullptr, "", "", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), kClosedText);
  // A receipt without an observation is closed outright.
  Result<AdmissionHandle> empty =
      rig.admissions.RegisterOperation(ctx::Context::Background(), {}, nullptr, "", "", nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), ErrAdmissionClosed.Text());
}

TEST(OperationAdmission, SharedScopeFirstCheckDecidesAndOneRefusalCancelsBoth) {
  Rig rig;
  auto source = rig.admissions.NewLocalOperationSource({{"browserPane", true}});
  int first_checks = 0;
  int second_checks = 0;
  auto refuse_when_off = [](int& count) {
    return [&count](const OperationPolicy&, bool value) -> std::optional<Error> {
      ++count;
      if (value) return std::nullopt;
      return Refusal("user-off", "browserPane");
    };
  };
  auto a = rig.Register(ctx::Context::Background(), "browser-pane", source, "browserPane", refuse_when_off(first_checks));
  auto b = rig.Register(ctx::Context::Background(), "browser-pane", source, "browserPane", refuse_when_off(second_checks));
  ASSERT_TRUE(a && b);
  rig.admissions.PublishLocalOperationSource(source, {{"browserPane", false}});
  EXPECT_TRUE((*a)->Done().Done());
  EXPECT_TRUE((*b)->Done().Done());
  EXPECT_EQ(first_checks, 2);  // At creation and at the publication.
  EXPECT_EQ(second_checks, 0);
  int runs = 0;
  const operationaccept::CommitOutcome outcome = Commit(*b, runs);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().Text(),
            "operation closed by user-off (browserPane): STALE_OWNER_COMMIT: operation admission closed");

  // Once the switch is on again a new registration starts a fresh scope while
  // the refused ones are still held.
  rig.admissions.PublishLocalOperationSource(source, {{"browserPane", true}});
  auto c = rig.Register(ctx::Context::Background(), "browser-pane", source, "browserPane", refuse_when_off(second_checks));
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->Done().Done());
  EXPECT_TRUE(Commit(*c, runs).committed);
  (*a)->Release();
  (*b)->Release();
  (*c)->Release();
}

TEST(OperationAdmission, ReleaseClosesTheOperationOnceAndItsScopeWithTheLast) {
  Rig rig;
  auto a = rig.Register(ctx::Context::Background(), "coding");
  auto b = rig.Register(ctx::Context::Background(), "coding");
  ASSERT_TRUE(a && b);
  (*a)->Release();
  (*a)->Release();
  EXPECT_TRUE((*a)->Done().Done());
  EXPECT_FALSE((*b)->Done().Done());
  int runs = 0;
  const operationaccept::CommitOutcome after = Commit(*a, runs);
  EXPECT_FALSE(after.committed);
  ASSERT_FALSE(after.result);
  EXPECT_EQ(after.result.error().Text(), ErrAdmissionClosed.Text());
  EXPECT_TRUE(Commit(*b, runs).committed);
  (*b)->Release();
  EXPECT_EQ(runs, 1);
}

TEST(OperationAdmission, ContextsReleaseOperationsAndOwnedParentsFollowTheirChild) {
  Rig rig;
  // The caller's context ending releases the operation.
  ctx::Cancelable caller = ctx::WithCancel(ctx::Context::Background());
  auto op = rig.Register(caller.context, "coding");
  ASSERT_TRUE(op);
  caller.cancel();
  ASSERT_TRUE((*op)->Done().WaitFor(kWait));

  // A registration under a context carrying an admission becomes its child.
  auto parent = rig.Register(ctx::Context::Background(), "coding");
  ASSERT_TRUE(parent);
  const ctx::Context under = operationaccept::WithAdmission(ctx::Context::Background(), *parent);
  auto child = rig.Register(under, "browser-pane");
  ASSERT_TRUE(child);
  (*parent)->Release();
  ASSERT_TRUE((*child)->Done().WaitFor(kWait));

  // A child that owns its parent releases it.
  auto outer = rig.Register(ctx::Context::Background(), "coding");
  ASSERT_TRUE(outer);
  auto inner = rig.Register(operationaccept::WithAdmission(ctx::Context::Background(), *outer), "coding", nullptr, "x");
  ASSERT_TRUE(inner);
  ASSERT_TRUE(rig.admissions.OwnOperationParent(*inner));
  Result<AdmissionHandle> twice = rig.admissions.OwnOperationParent(*inner);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), ErrAdmissionClosed.Text());
  Result<AdmissionHandle> orphan = rig.admissions.OwnOperationParent(*outer);
  ASSERT_FALSE(orphan);
  (*inner)->Release();
  EXPECT_TRUE((*outer)->Done().Done());
}

TEST(OperationAdmission, RegistrationRefusals) {
  Rig rig;
  ctx::Cancelable ended = ctx::WithCancel(ctx::Context::Background());
  ended.cancel();
  Result<AdmissionHandle> late = rig.Register(ended.context, "coding");
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), ctx::ErrCanceled));

  class Foreign final : public operationaccept::Admission {
    ctx::Context Done() const override { return ctx::Context::Background(); }
    void Release() override {}
    operationaccept::CommitOutcome TryCommit(const operationaccept::CommitAction& action) override {
      return {true, action()};
    }
  };
  Result<AdmissionHandle> foreign =
      rig.Register(operationaccept::WithAdmission(ctx::Context::Background(), std::make_shared<Foreign>()), "coding");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Text(), ErrAdmissionClosed.Text());

  Result<AdmissionHandle> checked =
      rig.Register(ctx::Context::Background(), "coding", nullptr, "flag",
                   [](const OperationPolicy& policy, bool) -> std::optional<Error> {
                     if (policy.BoolSource("allowThing").found) return Refusal("managed-disabled", "allowThing");
                     return std::nullopt;
                   });
  ASSERT_TRUE(checked);
  (*checked)->Release();
  rig.Write(R"({"allowThing":false})");
  Result<AdmissionHandle> refused =
      rig.Register(ctx::Context::Background(), "coding", nullptr, "flag",
                   [](const OperationPolicy& policy, bool) -> std::optional<Error> {
                     if (policy.BoolSource("allowThing").found) return Refusal("managed-disabled", "allowThing");
                     return std::nullopt;
                   });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "operation closed by managed-disabled (allowThing): STALE_OWNER_COMMIT: operation admission closed");
}

TEST(OperationAdmission, BooleanSwitchAdmission) {
  Rig rig;
  std::function<void(bool)> publish;
  Result<AdmissionFunc> admit = rig.admissions.BooleanOperationAdmission(
      "session-import", "task-transfer", [&](std::function<void(bool)> p) -> Result<void> {
        publish = std::move(p);
        publish(true);
        return Ok();
      });
  ASSERT_TRUE(admit);
  auto op = (*admit)(ctx::Context::Background());
  ASSERT_TRUE(op);
  publish(false);
  EXPECT_TRUE((*op)->Done().Done());
  int runs = 0;
  const operationaccept::CommitOutcome outcome = Commit(*op, runs);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().Text(),
            "operation closed by user-off (task-transfer): STALE_OWNER_COMMIT: operation admission closed");
  (*op)->Release();
  EXPECT_FALSE((*admit)(ctx::Context::Background()));

  Result<AdmissionFunc> failed = rig.admissions.BooleanOperationAdmission(
      "session-import", "task-transfer", [](std::function<void(bool)>) -> Result<void> { return Fail("no switch"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "no switch");
}

}  // namespace
}  // namespace zolt::admission
