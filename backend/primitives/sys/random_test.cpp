#include "backend/primitives/sys/random.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zolt::sys {
namespace {

bool IsLowerHex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(RandomHex, GivesTwoLowerHexCharactersPerByte) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{32}}) {
    SCOPED_TRACE(n);
    Result<std::string> hex = RandomHex(n);
    ASSERT_TRUE(hex.has_value()) << hex.error().Text();
    EXPECT_EQ(hex->size(), 2 * n);
    EXPECT_TRUE(IsLowerHex(*hex)) << *hex;
  }
  // 16 random bytes colliding would mean the source is not random at all.
  EXPECT_NE(RandomHex(16).value(), RandomHex(16).value());
}

TEST(RandomHex, UsesTheReplacedSourceAndReturnsItsError) {
  SetRandomSourceForTest([](std::span<std::uint8_t> out) -> Result<void> {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xa0 + i * 0x11);
    return Ok();
  });
  EXPECT_EQ(RandomHex(4).value(), "a0b1c2d3");

  const Error broken = errors::New("entropy pool gone");
  SetRandomSourceForTest([&](std::span<std::uint8_t>) -> Result<void> { return Fail(broken); });
  Result<std::string> failed = RandomHex(4);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(errors::Is(failed.error(), broken));

  SetRandomSourceForTest(nullptr);
  EXPECT_TRUE(RandomHex(4).has_value());
}

}  // namespace
}  // namespace zolt::sys
