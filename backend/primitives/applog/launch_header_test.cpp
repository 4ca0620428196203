#include "backend/primitives/applog/launch_header.h"

#include <gtest/gtest.h>

namespace zolt::applog {
namespace {

TEST(IsStdoutLaunchHeader, AcceptsOnlyTheExactHeader) {
  const struct {
    std::string_view line;
    bool want;
  } cases[] = {
      {"2024/03/05 07:08:09 --- pid 4242: stdout of this launch ---", true},
      {"2024/03/05 07:08:09 --- pid 4242: stdout of this launch ---\r", true},
      {"2024/03/05 07:08:09 --- pid 1: stdout of this launch ---", true},
      {"2024/03/05 07:08:09 --- pid 4242: stdout of this launch --- ", false},
      {"2024/03/05 07:08:09 --- pid 4242: stdout of this launch ---\r\r", false},
      {"2024/03/05 07:08:09 --- pid 4242: stdout of this launch ---\n", false},
      {"2024/03/05 07:08:09 --- pid : stdout of this launch ---", false},
      {"2024/03/05 07:08:09 --- pid -1: stdout of this launch ---", false},
      {"2024/3/05 07:08:09 --- pid 4242: stdout of this launch ---", false},
      {" 2024/03/05 07:08:09 --- pid 4242: stdout of this launch ---", false},
      {"2024/03/05 07:08:09 --- pid 4242: stdout of this launch", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(IsStdoutLaunchHeader(c.line), c.want);
  }
}

}  // namespace
}  // namespace zolt::applog
