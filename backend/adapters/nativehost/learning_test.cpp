#include "backend/adapters/nativehost/learning.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zolt::nativehost {
namespace {

const std::string kDigest(64, 'a');

TEST(NativeHostLearning, SnapshotsKeepAndChangesAdvanceTheGeneration) {
  LearningSource source([] { return true; }, [] { return Result<std::string>(kDigest); });
  EXPECT_FALSE(source.Current().has_value());
  const SwarmLearningState first = source.Snapshot();
  EXPECT_EQ(first, (SwarmLearningState{.version = 1, .generation = 1, .enabled = true, .policy_digest = kDigest,
                                       .reason = ""}));
  EXPECT_EQ(source.Snapshot().generation, 1u);
  EXPECT_EQ(source.Changed().generation, 2u);
  const SwarmLearningState third = source.Changed();
  EXPECT_EQ(third.generation, 3u);
  EXPECT_EQ(third.policy_digest, kDigest);
}

TEST(NativeHostLearning, AFailingFingerprintDisablesUntilItRecovers) {
  struct Case {
    std::string name;
    std::function<Result<std::string>()> fingerprint;
  };
  const std::vector<Case> cases = {
      {"error", [] { return Result<std::string>(Fail("no policy")); }},
      {"upper case", [] { return Result<std::string>(std::string(64, 'A')); }},
      {"short", [] { return Result<std::string>(std::string(63, 'a')); }},
      {"panic", []() -> Result<std::string> { throw std::runtime_error("boom"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool healthy = false;
    LearningSource source([] { return true; }, [&]() -> Result<std::string> {
      if (healthy) return kDigest;
      return c.fingerprint();
    });
    const SwarmLearningState off = source.Snapshot();
    EXPECT_FALSE(off.enabled);
    EXPECT_EQ(off.policy_digest, "");
    EXPECT_EQ(off.reason, "policy-version-unavailable");
    healthy = true;
    const SwarmLearningState on = source.Snapshot();
    EXPECT_EQ(on.generation, off.generation + 1);
    EXPECT_TRUE(on.enabled);
    EXPECT_EQ(on.reason, "");
  }
  // Learning switched off by policy: disabled without a reason.
  LearningSource off([] { return false; }, [] { return Result<std::string>(kDigest); });
  EXPECT_EQ(off.Snapshot(), (SwarmLearningState{.version = 1, .generation = 1, .enabled = false,
                                                .policy_digest = "", .reason = ""}));
}

TEST(NativeHostLearning, ConcurrentChangesLoseNoPublication) {
  LearningSource source([] { return true; }, [] { return Result<std::string>(kDigest); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) source.Changed();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(source.Current()->generation, 800u);
}

TEST(NativeHostLearning, OnlyAnExactQuoteOfAnEnabledStateMatches) {
  const SwarmLearningState on{.version = 1, .generation = 4, .enabled = true, .policy_digest = kDigest, .reason = ""};
  struct Case {
    std::string name;
    std::optional<SwarmLearningState> state;
    std::int64_t version;
    std::uint64_t generation;
    std::string digest;
    bool match;
  };
  SwarmLearningState off = on;
  off.enabled = false;
  const std::vector<Case> cases = {
      {"exact", on, 1, 4, kDigest, true},
      {"previous generation", on, 1, 3, kDigest, false},
      {"generation 0", SwarmLearningState{.version = 1, .generation = 0, .enabled = true, .policy_digest = kDigest,
                                          .reason = ""}, 1, 0, kDigest, false},
      {"version 2", on, 2, 4, kDigest, false},
      {"upper-case digest", on, 1, 4, std::string(64, 'A'), false},
      {"other digest", on, 1, 4, std::string(64, 'b'), false},
      {"disabled state", off, 1, 4, kDigest, false},
      {"no state", std::nullopt, 1, 4, kDigest, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchesLearningVersion(c.state, c.version, c.generation, c.digest), c.match);
  }
}

}  // namespace
}  // namespace zolt::nativehost
