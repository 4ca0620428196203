#include "backend/modules/runtimecontext/report/report.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/primitives/buildenv/hub_environment.h"
#include "testsupport/scoped_env.h"

namespace zolt::runtimecontext {
namespace {

using testsupport::ScopedEnv;

TEST(ResolveHub, FirstUsableCandidateWinsAndEveryOtherKeepsItsReason) {
  const Resolution r = ResolveHub({{"operator_env", "ZOLT_HUB_URL", "hub.example"},
                                   {"operator_env", "TOLLAN_HUB_URL", "  "},
                                   {"account", "signed-in Tollan account", "HTTPS://Hub.Example.com/path///"},
                                   {"build_default", "build default", "https://prod.example"}});
  EXPECT_EQ(r.value, "https://Hub.Example.com/path");
  EXPECT_EQ(r.source, "account");
  const std::vector<Candidate> want = {
      {.source = "operator_env", .label = "ZOLT_HUB_URL", .skipped = std::string(kNotAnURL)},
      {.source = "operator_env", .label = "TOLLAN_HUB_URL"},
      {.source = "account", .label = "signed-in Tollan account", .value = "https://Hub.Example.com/path", .chosen = true},
      {.source = "build_default", .label = "build default", .value = "https://prod.example",
       .skipped = "outranked by account"},
  };
  EXPECT_EQ(r.candidates, want);
  EXPECT_EQ(ResolveHub({}).source, "unset");
}

TEST(DefaultHubTail, AnExplicitEnvironmentGoesBeforeTheAccount) {
  const struct {
    const char* name;
    bool explicitly;
    std::vector<std::string> labels;
  } cases[] = {
      {"explicit", true, {"staging", "signed-in Tollan account", "build default"}},
      {"implicit", false, {"signed-in Tollan account", "staging"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> labels;
    for (const HubCandidate& h : DefaultHubTail("staging", "https://staging.example", c.explicitly, "https://prod", "")) {
      labels.push_back(h.label);
    }
    EXPECT_EQ(labels, c.labels);
  }
}

TEST(Report, SectionsShowTheEnvironmentTheOperatorHubAndWhatIsNotWired) {
  ScopedEnv env("ZOLT_HUB_URL", "https://operator.example");
  env.Set("TOLLAN_HUB_URL", std::nullopt);
  const auto report = Report::New(
      {.environment = [] { return buildenv::Resolution{buildenv::Staging(), {true, "debug lab override"}}; }});
  const Snapshot s = report->Snapshot(ctx::Context::Background());

  EXPECT_EQ(s.SignalValue("deployment", "deployment.name"), "staging");
  EXPECT_EQ(s.SignalValue("deployment", "deployment.explicitlySelected"), "yes");
  EXPECT_EQ(s.SignalValue("deployment", "deployment.selectedBy"), "debug lab override");
  EXPECT_EQ(s.SignalValue("hub", "hub.effective"), "https://operator.example");
  EXPECT_EQ(s.SignalValue("hub", "hub.sharedDefault"), buildenv::Staging().node_hub_url);
  std::vector<std::string> degraded;
  for (const Section& section : s.sections) {
    if (section.degraded) degraded.push_back(section.id + ": " + section.degraded_reason);
  }
  EXPECT_EQ(degraded, (std::vector<std::string>{"account: the account binding is not wired in this build",
                                                "kernel: the supervisor is not wired in this build",
                                                "node: the evolution binding is not wired in this build"}));
}

}  // namespace
}  // namespace zolt::runtimecontext
