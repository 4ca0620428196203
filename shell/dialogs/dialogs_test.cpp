#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "backend/platform/gtkthread/gtk_display_testing.h"
#include "shell/dialogs/filedialog.h"
#include "shell/dialogs/messagebox.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::shell::dialogs {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;

TEST(FileDialogConfig, SaveProposesTheFirstPatternsExtension) {
  struct Case {
    std::vector<runtime::FileFilter> filters;
    std::string extension;
  };
  const std::vector<Case> cases = {
      {{{"Text", "*.txt;*.text"}, {"All", "*.*"}}, ".txt"},
      {{{"CSV", "*.csv"}}, ".csv"},
      {{{"Makefile", "md"}}, "md"},  // Neither a wildcard nor a dot: proposed as it stands.
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters.empty() ? "no filters" : c.filters.front().pattern);
    Result<DialogConfig> config = SaveConfig({.default_filename = "notes", .title = "Save", .filters = c.filters});
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    EXPECT_EQ(config->default_extension, c.extension);
    EXPECT_EQ(config->file_name, "notes");
    EXPECT_EQ(config->file_filters.size(), c.filters.size());
  }
  const std::vector<FileFilter> fallback = DefaultFileFilters();
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].display_name, "All Files (*.*)");
  EXPECT_EQ(fallback[0].pattern, "*.*");
}

TEST(FileDialogConfig, TheDefaultDirectoryIsMadeAbsolute) {
  Result<DialogConfig> relative = OpenConfig({.default_directory = "sub/dir"});
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(relative->folder, (std::filesystem::current_path() / "sub/dir").string());
  EXPECT_TRUE(relative->default_folder.empty());
  Result<DialogConfig> none = DirectoryConfig({.title = "Pick"});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->folder.empty());
  EXPECT_EQ(none->title, "Pick");
}

TEST(FileDialog, AMissingFolderOrAFilterPastTheListShowsNothing) {
  testsupport::TempHome home;
  ScopedEnv env("DISPLAY", std::nullopt);  // A dialog that got as far as showing would read as cancelled.
  const std::string missing = (home.root() / "gone").string();
  Result<std::vector<std::string>> shown = ShowFileDialog(DialogKind::kSelectFolder, {.folder = missing});
  ASSERT_FALSE(shown.has_value());
  EXPECT_FALSE(errors::Is(shown.error(), ErrCancelled));
  EXPECT_NE(shown.error().Text().find(missing), std::string::npos) << shown.error().Text();

  shown = ShowFileDialog(DialogKind::kOpenFile, {.file_filters = {{"A", "*.a"}, {"B", "*.b"}},
                                                 .selected_file_filter_index = 2});
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error().Text(), "selected file filter index out of range");
}

TEST(MessageBox, StyleByType) {
  using Icon = MessageStyle::Icon;
  struct Case {
    std::string type, default_button;
    Icon icon;
    MessageButtons buttons;
    bool no_is_default;
  };
  const std::vector<Case> cases = {
      {"info", "", Icon::kInfo, MessageButtons::kOk, false},
      {"warning", "no", Icon::kWarning, MessageButtons::kOk, false},
      {"error", "", Icon::kError, MessageButtons::kOk, false},
      {"question", "", Icon::kQuestion, MessageButtons::kYesNo, false},
      {"question", "  No\t", Icon::kQuestion, MessageButtons::kYesNo, true},
      {"question", "NO", Icon::kQuestion, MessageButtons::kYesNo, true},
      {"question", "Yes", Icon::kQuestion, MessageButtons::kYesNo, false},
      {"question", "nope", Icon::kQuestion, MessageButtons::kYesNo, false},
      {"Info", "", Icon::kNone, MessageButtons::kOk, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.default_button);
    const MessageStyle style = StyleFor({.type = c.type, .default_button = c.default_button});
    EXPECT_EQ(style.icon, c.icon);
    EXPECT_EQ(style.buttons, c.buttons);
    EXPECT_EQ(style.no_is_default, c.no_is_default);
  }
}

TEST(MessageBox, AZeroCharacterIsRefusedBeforeAnythingShows) {
  ScopedEnv env("DISPLAY", std::nullopt);
  Result<std::string> label = ShowMessage({.type = "info", .title = "Hi", .message = std::string("a\0b", 3)}, {});
  ASSERT_FALSE(label.has_value());
  EXPECT_NE(label.error().Text().find("zero character"), std::string::npos);
}

// A private X server with a window manager, the test's DISPLAY while it lives.
class OnScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed (package xdotool)";
    if (std::string why = gtkthread::GtkDisplayForTest::Start(true, display_); !why.empty()) GTEST_SKIP() << why;
  }

  // Waits until a window titled `title` is mapped, gives it the focus and
  // types `keys` through XTest, as a user would. (Keys sent in the same
  // xdotool run as the search would go to the found window as synthetic
  // events, which GTK ignores.)
  static void Press(const std::string& title, const std::vector<std::string>& keys) {
    // The window manager may refuse an activation while the window is still
    // settling on a loaded machine: ask again.
    const std::vector<std::string> activate = {"search", "--sync", "--onlyvisible", "--name", "^" + title + "$",
                                               "windowactivate", "--sync"};
    bool active = false;
    for (int attempt = 0; attempt < 10 && !active; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(200ms);
      active = XdotoolSucceeds(activate);
    }
    ASSERT_TRUE(active) << "could not activate the window " << title;
    std::vector<std::string> args = {"key", "--delay", "50"};
    args.insert(args.end(), keys.begin(), keys.end());
    Xdotool(args);
  }

  static bool XdotoolSucceeds(const std::vector<std::string>& args) {
    Result<testsupport::ChildProcess> xdotool = testsupport::SpawnProgram("/usr/bin/xdotool", args);
    if (!xdotool) return false;
    Result<testsupport::ExitStatus> status = xdotool->Wait(30s);
    return status && status->code == 0;
  }

  static void Xdotool(const std::vector<std::string>& args) {
    Result<testsupport::ChildProcess> xdotool = testsupport::SpawnProgram("/usr/bin/xdotool", args);
    ASSERT_TRUE(xdotool.has_value()) << xdotool.error().Text();
    Result<testsupport::ExitStatus> status = xdotool->Wait(30s);
    ASSERT_TRUE(status.has_value()) << status.error().Text();
    EXPECT_EQ(status->code, 0) << status->Text();
  }

  testsupport::TempHome home_;
  std::unique_ptr<gtkthread::GtkDisplayForTest> display_;
};

TEST_F(OnScreen, EscapeCancelsAFileDialogWithAnEmptyAnswer) {
  auto shown = std::async(std::launch::async, [&] {
    return ShowFileDialog(DialogKind::kSaveFile, *SaveConfig({.default_directory = home_.root().string(),
                                                              .title = "Save the notes",
                                                              .filters = {{"Text", "*.txt;*.text"}}}));
  });
  Press("Save the notes", {"Escape"});
  ASSERT_EQ(shown.wait_for(20s), std::future_status::ready);
  Result<std::vector<std::string>> paths = shown.get();
  ASSERT_FALSE(paths.has_value());
  EXPECT_TRUE(errors::Is(paths.error(), ErrCancelled));
}

TEST_F(OnScreen, SavingANameWithoutExtensionTakesTheProposedOne) {
  auto shown = std::async(std::launch::async, [&] {
    return ShowFileDialog(DialogKind::kSaveFile, *SaveConfig({.default_directory = home_.root().string(),
                                                              .default_filename = "notes",
                                                              .title = "Save the notes",
                                                              .filters = {{"Text", "*.txt;*.text"}}}));
  });
  Press("Save the notes", {"Return"});
  ASSERT_EQ(shown.wait_for(20s), std::future_status::ready);
  Result<std::vector<std::string>> paths = shown.get();
  ASSERT_TRUE(paths.has_value()) << paths.error().Text();
  EXPECT_EQ(*paths, std::vector<std::string>{(home_.root() / "notes.txt").string()});
}

TEST_F(OnScreen, MessageBoxesAnswerWithTheLabelOfTheButton) {
  struct Case {
    std::string type, default_button, key, label;
  };
  const std::vector<Case> cases = {
      {"info", "", "Return", "Ok"},
      {"question", "", "Return", "Yes"},
      {"question", " no ", "Return", "No"},
      {"info", "", "Escape", "Ok"},
      {"question", "", "Escape", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.default_button + "/" + c.key);
    // A title of its own, so the search never finds the box before it on its way out.
    const std::string title = "Careful " + std::to_string(++n);
    auto label = std::async(std::launch::async, [&] {
      return ShowMessage({.type = c.type, .title = title, .message = "Go on?", .default_button = c.default_button},
                         {});
    });
    Press(title, {c.key});
    ASSERT_EQ(label.wait_for(20s), std::future_status::ready);
    Result<std::string> got = label.get();
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.label);
  }
}

TEST_F(OnScreen, SeveralBoxesMayBeOpenAtOnce) {
  auto first = std::async(std::launch::async, [] { return ShowMessage({.title = "First", .message = "1"}, {}); });
  // The second is opened once the first is up, so that the focus stays with it.
  Xdotool({"search", "--sync", "--onlyvisible", "--name", "^First$"});
  auto second = std::async(std::launch::async, [] { return ShowMessage({.title = "Second", .message = "2"}, {}); });
  Press("Second", {"Return"});
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  Press("First", {"Return"});
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(*first.get(), "Ok");
  EXPECT_EQ(*second.get(), "Ok");
}

}  // namespace
}  // namespace zolt::shell::dialogs
