#include "backend/adapters/sidecar/providerproxy/resolvers.h"

#include <gtest/gtest.h>

#include <atomic>

#include "backend/adapters/sidecar/providerproxy/selection.h"
#include "backend/primitives/applog/capture_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar::providerproxy {
namespace {

class UserProxyCacheTest : public applog::CapturedLogTest {
 protected:
  userProxyCache MakeCache() {
    return userProxyCache(
        home_.agent_home() / "settings.json",
        [this] {
          reads_.fetch_add(1);
          return ReadGlobalProxyURL(home_.agent_home());
        },
        GlobalProxyGeneration);
  }
  int Warnings() const {
    const std::string log = sink_.All();
    int count = 0;
    for (auto at = log.find("could not read globalProxyURL"); at != std::string::npos;
         at = log.find("could not read globalProxyURL", at + 1)) {
      ++count;
    }
    return count;
  }

  testsupport::TempHome home_;
  std::atomic<int> reads_{0};
};

TEST_F(UserProxyCacheTest, UnchangedFileIsReadOnceAndAPageSaveIsSeenAtOnce) {
  const auto path = home_.Write("settings.json", R"({"globalProxyURL":"http://one.test:1"})");
  userProxyCache cache = MakeCache();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(cache.get(), "http://one.test:1");
  EXPECT_EQ(reads_.load(), 1);

  // Same size, same modification time: only the save counter tells.
  const auto stamp = std::filesystem::last_write_time(path);
  home_.Write("settings.json", R"({"globalProxyURL":"http://two.test:2"})");
  std::filesystem::last_write_time(path, stamp);
  EXPECT_EQ(cache.get(), "http://one.test:1");
  MarkGlobalProxyChanged();
  EXPECT_EQ(cache.get(), "http://two.test:2");
  EXPECT_EQ(reads_.load(), 2);

  // A hand edit changes the size.
  home_.Write("settings.json", R"({"globalProxyURL":"http://three.test:33"})");
  EXPECT_EQ(cache.get(), "http://three.test:33");
  EXPECT_EQ(Warnings(), 0);
}

TEST_F(UserProxyCacheTest, CorruptFileAfterAGoodValueKeepsItWithOneWarning) {
  home_.Write("settings.json", R"({"globalProxyURL":"http://good.test:1"})");
  userProxyCache cache = MakeCache();
  EXPECT_EQ(cache.get(), "http://good.test:1");
  home_.Write("settings.json", R"({"globalProxyURL": 7 , "x": "corrupt"})");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(cache.get(), "http://good.test:1");
  EXPECT_EQ(Warnings(), 1);
  home_.Write("settings.json", R"({"globalProxyURL":"http://fixed.test:1"})");
  EXPECT_EQ(cache.get(), "http://fixed.test:1");
}

TEST_F(UserProxyCacheTest, MissingFileIsReadEveryTimeWithoutWarning) {
  userProxyCache cache = MakeCache();
  EXPECT_EQ(cache.get(), "");
  EXPECT_EQ(cache.get(), "");
  EXPECT_EQ(reads_.load(), 2);
  EXPECT_EQ(Warnings(), 0);
}

}  // namespace
}  // namespace zolt::sidecar::providerproxy
