#include "backend/primitives/flaglock/flaglock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zolt::flaglock {
namespace {

TEST(FlagLock, ResolvesForcedFlagsAndTheirSource) {
  const auto everything = [](std::string_view) { return true; };
  const struct {
    const char* name;
    std::vector<std::string> off;
    std::vector<std::string> on;
    std::function<bool(std::string_view)> eligible;
    std::string flag;
    Resolution want;
    std::string_view source;
  } cases[] = {
      {"forced off", {"a"}, {}, nullptr, "a", {false, true}, kForcedOffKey},
      {"alias follows swarmEnabled", {"swarmEnabled"}, {}, nullptr, "experimentalSwarmView", {false, true},
       kForcedOffKey},
      {"swarmEnabled itself", {"swarmEnabled"}, {}, nullptr, "swarmEnabled", {false, true}, kForcedOffKey},
      {"alias only one way", {"experimentalSwarmView"}, {}, nullptr, "swarmEnabled", {false, false}, ""},
      {"unlisted", {"a"}, {"b"}, everything, "c", {false, false}, ""},
      {"forced on when eligible", {}, {"b"}, everything, "b", {true, true}, kForcedOnKey},
      {"forced on needs eligibility", {}, {"b"}, nullptr, "b", {false, false}, ""},
      {"forced on, not eligible", {}, {"b"}, ForcedOnEligible, "b", {false, false}, ""},
      {"off wins over on", {"b"}, {"b"}, everything, "b", {false, true}, kForcedOffKey},
      {"empty name never locked", {""}, {""}, everything, "", {false, false}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Lock lock = FromLists(c.off, c.on, c.eligible);
    const Resolution got = lock.Resolve(c.flag);
    EXPECT_EQ(got.value, c.want.value);
    EXPECT_EQ(got.locked, c.want.locked);
    EXPECT_EQ(lock.Source(c.flag), c.source);
  }
}

TEST(FlagLock, NoFlagMayBeForcedOn) {
  for (const char* name : {"swarmEnabled", "experimentalSwarmView", "anything", ""}) {
    EXPECT_FALSE(ForcedOnEligible(name)) << name;
  }
}

}  // namespace
}  // namespace zolt::flaglock
