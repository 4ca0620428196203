#include "backend/appwiring/apphost/recovery.h"

#include <gtest/gtest.h>

#include "testsupport/temp_home.h"

namespace zolt::apphost {
namespace {

TEST(OpenLogsFolder, ALogsFolderThatCannotBeMadeIsReportedWithItsCause) {
  testsupport::TempHome home;
  const std::filesystem::path file = home.Write("not-a-folder", "x");
  const Result<void> opened = OpenLogsFolder(file / "logs");
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().Text().starts_with("[logs] ensure logs dir: ")) << opened.error().Text();
  EXPECT_FALSE(std::filesystem::exists(file / "logs"));
}

}  // namespace
}  // namespace zolt::apphost
