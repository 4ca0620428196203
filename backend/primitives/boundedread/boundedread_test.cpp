#include "backend/primitives/boundedread/boundedread.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "backend/primitives/datafile/datafile.h"
#include "testsupport/temp_home.h"

namespace zolt::boundedread {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

void ExpectTooLarge(const Result<std::string>& result, std::string_view label, std::int64_t limit) {
  ASSERT_FALSE(result.has_value());
  const auto* too_large = errors::As<TooLargeError>(result.error());
  ASSERT_NE(too_large, nullptr) << result.error().Text();
  EXPECT_EQ(too_large->label, label);
  EXPECT_EQ(too_large->limit, limit);
  EXPECT_EQ(result.error().Text(),
            std::string(label) + " is too large or corrupt: exceeds " + std::to_string(limit) + " byte limit");
}

TEST(BoundedRead, FileAtTheLimitIsReadOneByteOverIsRefused) {
  TempHome home;
  const fs::path at = home.Write("at", std::string(64, 'a'));
  const fs::path over = home.Write("over", std::string(65, 'a'));
  EXPECT_EQ(ReadBoundedFile(at, 64, "state").value(), std::string(64, 'a'));
  ExpectTooLarge(ReadBoundedFile(over, 64, "state"), "state", 64);
  EXPECT_EQ(ReadBoundedFile(home.Write("empty", ""), 0, "state").value(), "");
}

// The refusal comes from the file's size before any byte is read: a
// descriptor that cannot be read from still gets the too-large error.
TEST(BoundedRead, OversizedFileIsRefusedFromItsMetadata) {
  TempHome home;
  const fs::path over = home.Write("over", std::string(100, 'a'));
  auto write_only = [](const fs::path& p) { return sys::Open(p, O_WRONLY); };
  ExpectTooLarge(ReadBoundedFileWith(write_only, over, 10, "unreadable"), "unreadable", 10);
}

// A source with no end (as a file still growing) is cut off after limit + 1.
TEST(BoundedRead, EndlessSourceIsCutOff) {
  auto zero = [](const fs::path& p) { return sys::Open(p, O_RDONLY); };
  ExpectTooLarge(ReadBoundedFileWith(zero, "/dev/zero", 1000, "zeros"), "zeros", 1000);

  std::size_t served = 0;
  Reader endless = [&](std::span<char> buffer) -> Result<std::size_t> {
    std::fill(buffer.begin(), buffer.end(), 'x');
    served += buffer.size();
    return buffer.size();
  };
  ExpectTooLarge(ReadBoundedHTTPBody(endless, 100000, "body"), "body", 100000);
  EXPECT_EQ(served, 100001u);
}

TEST(BoundedRead, HTTPBodyAtTheLimitIsAccepted) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{11}}) {
    SCOPED_TRACE(size);
    std::string body(size, 'b');
    std::size_t offset = 0;
    Reader reader = [&](std::span<char> buffer) -> Result<std::size_t> {
      // Dribble three bytes at a time.
      const std::size_t n = std::min({buffer.size(), body.size() - offset, std::size_t{3}});
      std::copy_n(body.data() + offset, n, buffer.data());
      offset += n;
      return n;
    };
    auto result = ReadBoundedHTTPBody(reader, 10, "response");
    if (size <= 10) {
      EXPECT_EQ(result.value(), body);
    } else {
      ExpectTooLarge(result, "response", 10);
    }
  }
  Reader failing = [](std::span<char>) -> Result<std::size_t> { return Fail("connection reset"); };
  EXPECT_EQ(ReadBoundedHTTPBody(failing, 10, "response").error().Text(), "connection reset");
}

TEST(BoundedRead, OnlyFilesOfDataAreRead) {
  TempHome home;
  auto dir = ReadBoundedFile(home.agent_home(), 100, "state");
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(errors::Is(dir.error(), datafile::ErrNotDataFile));
  auto missing = ReadBoundedFile(home.agent_home() / "missing", 100, "state");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
}

}  // namespace
}  // namespace zolt::boundedread
