#include "backend/modules/system/credentials/credentials.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testsupport/temp_home.h"

namespace zolt::system::credentials {
namespace {

mode_t ModeOf(const std::filesystem::path& path) {
  struct ::stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(HardenStoredCredentials, RestrictsTheGatewayTokenAndSkipsWhatIsMissing) {
  const struct {
    const char* name;
    bool planted;
    mode_t mode;
  } cases[] = {{"readable by all", true, 0644}, {"group writable", true, 0660}, {"missing", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempHome home;
    const std::filesystem::path token = home.agent_home() / "gateway-token";
    if (c.planted) {
      home.Write("gateway-token", "s3cret");
      ASSERT_EQ(::chmod(token.c_str(), c.mode), 0);
    }
    HardenStoredCredentials(home.agent_home());
    if (c.planted) {
      EXPECT_EQ(ModeOf(token), 0600u);
      EXPECT_EQ(testsupport::TempHome::Read(token), "s3cret");
    } else {
      EXPECT_FALSE(std::filesystem::exists(token));
    }
  }
}

}  // namespace
}  // namespace zolt::system::credentials
