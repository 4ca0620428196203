#include "shell/runtime/runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/runtime/frontend_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::shell::runtime {
namespace {

class RuntimeTest : public ::testing::Test {
 protected:
  shelllog::DefaultOutput output_;
  shelllog::Logger log_{output_};
  events::Events hub_{log_};
  RecordingFrontend frontend_;
  Context ctx_{&frontend_, &hub_, "production"};
};

TEST_F(RuntimeTest, ForwardsToTheFrontend) {
  WindowSetSize(&ctx_, 1200, 800);
  WindowSetPosition(&ctx_, 5, 6);
  WindowSetAlwaysOnTop(&ctx_, true);
  WindowExecJS(&ctx_, "x()");
  BrowserOpenURL(&ctx_, "https://example.com");
  Quit(&ctx_);
  EXPECT_EQ(frontend_.Calls(), (std::vector<std::string>{"WindowSetSize 1200 800", "WindowSetPosition 5 6",
                                                         "WindowSetAlwaysOnTop true", "ExecJS x()",
                                                         "BrowserOpenURL https://example.com", "Quit"}));
  EXPECT_EQ(WindowGetSize(&ctx_).w, 800);
  EXPECT_EQ(WindowGetPosition(&ctx_).y, 20);
}

TEST_F(RuntimeTest, FileDialogsRefuseAMissingDefaultDirectory) {
  const testsupport::TempHome home;
  const std::filesystem::path file = home.Write("dir/file.txt", "x");
  const std::filesystem::path dir = file.parent_path();
  const std::filesystem::path link = dir / "link";
  std::filesystem::create_directory_symlink(dir, link);
  const struct {
    const char* name;
    std::string directory;
    bool opens;
  } cases[] = {
      {"empty", "", true},
      {"directory", dir.string(), true},
      {"a file", file.string(), false},
      {"missing", (dir / "missing").string(), false},
      {"a link to a directory", link.string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = frontend_.Calls().size();
    OpenDialogOptions options{.default_directory = c.directory, .title = "t"};
    Result<std::string> chosen = OpenFileDialog(&ctx_, options);
    Result<std::string> folder = OpenDirectoryDialog(&ctx_, options);
    Result<std::vector<std::string>> many = OpenMultipleFilesDialog(&ctx_, options);
    Result<std::string> saved = SaveFileDialog(&ctx_, {.default_directory = c.directory});
    EXPECT_EQ(chosen.has_value(), c.opens);
    EXPECT_EQ(folder.has_value(), c.opens);
    EXPECT_EQ(many.has_value(), c.opens);
    EXPECT_EQ(saved.has_value(), c.opens);
    EXPECT_EQ(frontend_.Calls().size() - before, c.opens ? 4u : 0u);
    if (!c.opens) {
      EXPECT_EQ(chosen.error().Text(), "default directory '" + c.directory + "' does not exist");
    }
  }
}

TEST_F(RuntimeTest, EventsOnReturnsAnUnsubscribeForThatListenerOnly) {
  std::promise<void> second;
  events::Unsubscribe off_first = EventsOn(&ctx_, "e", [](const nlohmann::json&) { ADD_FAILURE() << "removed"; });
  EventsOn(&ctx_, "e", [&second](const nlohmann::json&) { second.set_value(); });
  off_first();
  EventsEmit(&ctx_, "e", nlohmann::json::array());
  EXPECT_EQ(second.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_EQ(frontend_.Calls(), std::vector<std::string>{});  // The frontend is not attached to the hub here.
}

TEST_F(RuntimeTest, EnvironmentNamesThisPlatform) {
  const EnvironmentInfo info = Environment(&ctx_);
  EXPECT_EQ(info.build_type, "production");
  EXPECT_EQ(info.platform, "linux");
  EXPECT_TRUE(info.arch == "amd64" || info.arch == "arm64") << info.arch;
  EXPECT_EQ(Environment(nullptr).build_type, "");
}

TEST(RuntimeDeathTest, AnInvalidContextEndsTheProcess) {
  const Context empty;
  EXPECT_EXIT(WindowSetSize(&empty, 1, 2), testing::ExitedWithCode(1),
              "cannot call 'runtime.WindowSetSize': An invalid context was passed");
  EXPECT_EXIT(EventsEmit(&empty, "e", nlohmann::json::array()), testing::ExitedWithCode(1),
              "cannot call 'runtime.EventsEmit': An invalid context");
  EXPECT_EXIT(Quit(nullptr), testing::ExitedWithCode(1), "Error calling 'runtime.Quit': An invalid context");
  EXPECT_EXIT(Show(&empty), testing::ExitedWithCode(1), "cannot call 'runtime.Show': An invalid context");
}

}  // namespace
}  // namespace zolt::shell::runtime
