// The canned memory and evolution routes take their own paths only: the
// memory paths other programs' routes serve are left to them, and the project
// capabilities are not read as a project id.

#include <gtest/gtest.h>

#include "standins/engine/evolution.h"
#include "standins/engine/memory.h"
#include "standins/engine/routes.h"

namespace zolt::standin::engine {
namespace {

TEST(MemoryEvolutionRoutes, TakeExactPathsOnly) {
  RouteTable table;
  RegisterMemoryRoutes(table);
  RegisterEvolutionRoutes(table);
  const struct {
    const char* method;
    const char* path;
    const char* pattern;  // "" for no route at all under any method.
  } cases[] = {
      {"GET", "/api/memory/cloud", ""},
      {"POST", "/api/memory/cloud/sync", ""},
      {"POST", "/api/memory/delete-all", ""},
      {"PUT", "/api/memory/governance-overlay", ""},
      {"GET", "/api/memory/embedder", ""},
      {"GET", "/api/memory/recycle-bin/m1/restore/x", ""},
      {"GET", "/api/evolution/genes/g/extra", ""},
      {"POST", "/api/memory/recycle-bin/m%201/restore", "/api/memory/recycle-bin/{id}/restore"},
      {"GET", "/api/autoresearch/project/capabilities", "/api/autoresearch/project/capabilities"},
      {"GET", "/api/autoresearch/project/p1", "/api/autoresearch/project/{id}"},
      {"DELETE", "/api/evolution/capsules/c1", "/api/evolution/capsules/{id}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const RouteTable::Match match = table.Find(c.method, c.path);
    if (std::string_view(c.pattern).empty()) {
      EXPECT_EQ(match.route, nullptr);
      EXPECT_FALSE(match.path_known);
    } else {
      ASSERT_NE(match.route, nullptr);
      EXPECT_EQ(match.route->pattern, c.pattern);
    }
  }
}

}  // namespace
}  // namespace zolt::standin::engine
