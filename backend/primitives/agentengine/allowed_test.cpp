#include "backend/primitives/agentengine/allowed.h"

#include <gtest/gtest.h>

namespace zolt::agentengine {
namespace {

TEST(AllowedValue, KeepsEngineIdsInTheirOrder) {
  const struct {
    const char* name;
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {"empty list: everything", {}, "*"},
      {"trimmed, duplicates dropped", {" codex ", "claude", "codex", "\tgemini"}, "codex,claude,gemini"},
      {"only names that are no ids", {"a b", "x,y", "", "*", "bad\x01"}, "zolt"},
      {"a no-break space or a C1 control makes no id", {"a\u00A0b", "c\u0085d", "e\u0090f", "ok"}, "ok"},
      {"exact comparison for duplicates", {"Codex", "codex"}, "Codex,codex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AllowedValue(c.names), c.want);
  }
}

TEST(AllowedOutcome, GivesTheCanonicalForm) {
  const struct {
    const char* value;
    const char* want;
  } cases[] = {
      {"b,zolt,a,a", "a,b"}, {"zolt", ""},      {" * ", "*"},         {"*,a", "a"},
      {"", ""},              {" c , ,b ", "b,c"}, {"B,a", "B,a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(AllowedOutcome(c.value), c.want);
  }
  // A value and its canonical form compare equal once both are canonical.
  EXPECT_EQ(AllowedOutcome(AllowedValue({"b", "a", "zolt"})), AllowedOutcome("a,b"));
}

}  // namespace
}  // namespace zolt::agentengine
