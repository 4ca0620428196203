#include "shell/preflight/preflight.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>


#include "backend/platform/cdp/browser.h"
#include "backend/platform/cdp/processes_testing.h"
#include "backend/primitives/sysproc/procfs.h"
#include "testsupport/temp_home.h"

namespace zolt::preflight {
namespace {

TEST(PreflightChecks, PassesOnlyARunnableChromiumOfVersion112OrLater) {
  testsupport::TempHome home;
  auto fake = [&](const char* name, const char* version) {
    return cdp::FakeBrowserForTest(home, name, fmt::format("echo 'Chromium {} built on Debian'", version));
  };
  const struct {
    const char* name;
    std::string binary;
    bool passes;
  } cases[] = {
      {"installed chromium", std::string(cdp::kChromiumPath), true},
      {"exactly the minimum", fake("min", "112.0.5615.49"), true},
      {"one below", fake("old", "111.0.5563.110"), false},
      {"binary missing", (home.root() / "nowhere" / "chromium").string(), false},
      {"a directory", home.root().string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = PreflightChecks(c.binary, applog::For("shell"));
    EXPECT_EQ(result.has_value(), c.passes);
    if (!result) {
      EXPECT_EQ(result.error().Text(), "chromium is not installed; install the Debian package chromium");
    }
  }
  // A failed preflight starts no browser: nothing runs with this test's home.
  EXPECT_TRUE(cdp::LiveProcessesForTest(0, home.root().string()).empty());
}

}  // namespace
}  // namespace zolt::preflight
