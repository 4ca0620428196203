#include "backend/primitives/quote/quote.h"

#include <string>

#include <gtest/gtest.h>

namespace zolt::quote {
namespace {

TEST(Quote, EscapesWhatIsNotPrintable) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},
      {"\xc2\xa0", R"("\u00a0")"},          // No-break space is not printable here.
      {"\xe2\x80\x8b", R"("\u200b")"},      // Zero-width space (a format character).
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"'", R"("'")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

}  // namespace
}  // namespace zolt::quote
