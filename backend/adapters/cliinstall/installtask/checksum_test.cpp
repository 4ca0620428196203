#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/genstore/genstore_testing.h"
#include "backend/adapters/cliinstall/installtask/download.h"
#include "backend/adapters/cliinstall/installtask/task.h"
#include "testsupport/temp_home.h"

namespace zolt::cliinstall::installtask {
namespace {

TEST(ChecksumDocs, ParsesSumsLines) {
  const std::string a(64, 'a');
  const std::string b(64, 'B');
  struct Case {
    std::string doc;
    std::string want;  // Empty: not found.
  };
  const std::vector<Case> cases = {
      {a + "  tool.zip\n", a},
      {a + "  *tool.zip\n", a},
      {b + "  other\r\n" + a + "  tool.zip\r\n", a},
      {a + " tool.zip\n", ""},
      {a + "\ttool.zip\n", ""},
      {b + "  tool.zip\n" + a + "  tool.zip\n", b},
      {"\n\n   " + a + "  tool.zip   \n", a},
      {a + "  Tool.zip\n", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ParseSha256Doc(c.doc, "tool.zip");
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.doc;
      EXPECT_EQ(got.error().Text(), "asset tool.zip not found in checksum doc");
    } else {
      ASSERT_TRUE(got.has_value()) << c.doc;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ChecksumDocs, ChecksumsInsideAPackageTarball) {
  namespace gt = genstore::testing;
  using gt::TarSpec;
  const std::string found = gt::TarBytes({TarSpec{.name = "package/", .type = '5', .mode = 0755},
                                          TarSpec{.name = "package/README", .data = "r"},
                                          TarSpec{.name = "package/dist/checksums.txt", .data = "sums"}});
  testsupport::TempHome home;
  gt::WriteGzip(home.root() / "with.tgz", found);
  Result<std::string> text = ExtractChecksumsTxt(gt::ReadFile(home.root() / "with.tgz"));
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, "sums");

  gt::WriteTarGz(home.root() / "without.tgz", {TarSpec{.name = "package/README", .data = "r"}});
  Result<std::string> missing = ExtractChecksumsTxt(gt::ReadFile(home.root() / "without.tgz"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "checksums.txt not present in tarball");

  EXPECT_FALSE(ExtractChecksumsTxt("not an archive").has_value());
}

}  // namespace
}  // namespace zolt::cliinstall::installtask
