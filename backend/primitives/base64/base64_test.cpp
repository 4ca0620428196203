#include "backend/primitives/base64/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace zolt::base64 {
namespace {

TEST(Base64, RoundTripsWithEachPadding) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {std::string("\0\xff\x10", 3), "AP8Q"},
      {"foobar", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Encode(c.bytes), c.text);
    EXPECT_EQ(Decode(c.text), c.bytes);
  }
}

TEST(Base64, RefusesWhatIsNotPaddedStandardBase64) {
  for (const char* text : {"Zg", "Zm9", "Zm9v!", "Zm9*", "Z===A"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Decode(text).has_value());
  }
}

}  // namespace
}  // namespace zolt::base64
