#include "backend/primitives/sys/path.h"

#include <gtest/gtest.h>

namespace zolt::sys {
namespace {

TEST(CleanPath, FoldsLexically) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},           {"/", "/"},         {"a//b/", "a/b"},    {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},     {"../a/..", ".."},  {"a/../..", ".."},   {"./", "."},
      {"/a/b/..", "/a"},   {"a/..b", "a/..b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
  }
}

TEST(RelPath, LeadsFromBaseToTarget) {
  const struct {
    const char* base;
    const char* target;
    std::optional<std::string> rel;
  } cases[] = {
      {"/a", "/a", "."},
      {"/a", "/a/b/c", "b/c"},
      {"/a/b", "/a/c", "../c"},
      {"/a", "/ab", "../ab"},
      {"/", "/x", "x"},
      {"a", "/a", std::nullopt},
      {"../x", "y", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " -> " + c.target);
    EXPECT_EQ(RelPath(c.base, c.target), c.rel);
  }
}

}  // namespace
}  // namespace zolt::sys
