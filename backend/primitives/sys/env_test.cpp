#include "backend/primitives/sys/env.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace zolt::sys {
namespace {

TEST(EnvOr, TakesANonEmptyValueUntrimmed) {
  const char* name = "ZOLT_SYS_ENV_TEST_VAR";
  ::unsetenv(name);
  EXPECT_EQ(EnvOr(name, "fallback"), "fallback");
  ::setenv(name, "", 1);
  EXPECT_EQ(EnvOr(name, "fallback"), "fallback");
  ::setenv(name, "  value ", 1);
  EXPECT_EQ(EnvOr(name, "fallback"), "  value ");
  ::unsetenv(name);
}

}  // namespace
}  // namespace zolt::sys
