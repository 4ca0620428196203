#include "backend/primitives/icontoken/icontoken.h"

#include <string>

#include <gtest/gtest.h>

namespace zolt::icontoken {
namespace {

TEST(IconToken, ValidAcceptsOnlyLowerCaseNameAndOptionalVariant) {
  const struct {
    std::string key;
    bool valid;
  } cases[] = {
      {"", true},
      {"robot", true},
      {"robot:blue-2", true},
      {"a-1:b-2", true},
      {std::string(64, 'a'), true},
      {std::string(32, 'a') + ":" + std::string(31, 'b'), true},
      {std::string(65, 'a'), false},
      {std::string(32, 'a') + ":" + std::string(32, 'b'), false},
      {"Robot", false},
      {"robot_blue", false},
      {"robot:", false},
      {":blue", false},
      {"robot:blue:x", false},
      {"robot blue", false},
      {"robot:Blue", false},
      {"\xc3\xa9t\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Valid(c.key), c.valid);
  }
}

TEST(IconToken, ValidSlugNeedsAtLeastOneAllowedByte) {
  EXPECT_TRUE(ValidSlug("a-0"));
  EXPECT_TRUE(ValidSlug("-"));
  EXPECT_FALSE(ValidSlug(""));
  EXPECT_FALSE(ValidSlug("a:b"));
  EXPECT_FALSE(ValidSlug("A"));
}

}  // namespace
}  // namespace zolt::icontoken
