#include "shell/clipboard/clipboard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "backend/platform/gtkthread/gtk_display_testing.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::shell::clipboard {
namespace {

using namespace std::chrono_literals;

constexpr const char* kXclip = "/usr/bin/xclip";

// Another X client on the test's own server, the way a user's other programs
// see the clipboard.
class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kXclip, X_OK) != 0) GTEST_SKIP() << "xclip is not installed (package xclip)";
    if (std::string why = gtkthread::GtkDisplayForTest::Start(false, display_); !why.empty()) GTEST_SKIP() << why;
  }

  static std::string ReadWithXclip() {
    Result<testsupport::ChildProcess> xclip =
        testsupport::SpawnProgram(kXclip, {"-selection", "clipboard", "-o"}, {.capture_stdout = true});
    EXPECT_TRUE(xclip.has_value());
    if (!xclip) return "";
    Result<std::string> out = xclip->ReadStdout(30s);
    EXPECT_TRUE(out.has_value()) << out.error().Text();
    (void)xclip->Wait(30s);
    return out ? *out : "";
  }

  testsupport::TempHome home_;
  std::unique_ptr<gtkthread::GtkDisplayForTest> display_;
};

TEST_F(Clipboard, TextRoundTripsThroughAnotherProgram) {
  const std::string text = "héllo ✓ 𝄞\nline two";
  ASSERT_TRUE(SetText(text).has_value());
  EXPECT_EQ(ReadWithXclip(), text);
  Result<std::string> back = GetText();
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, text);
}

TEST_F(Clipboard, ATextPastTheLimitIsCutAtACharacter) {
  // One unit short of the limit, then a character needing two: it is left out whole.
  const std::string head(kMaxTextUnits - 1, 'a');
  ASSERT_TRUE(SetText(head + "𝄞" + "tail").has_value());
  Result<std::string> back = GetText();
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->size(), head.size());
  EXPECT_EQ(*back, head);
}

TEST_F(Clipboard, AnImageOnlyClipboardHasNoText) {
  const std::filesystem::path png = home_.Write("dot.png", std::string("\x89PNG\r\n\x1a\n", 8));
  Result<testsupport::ChildProcess> owner = testsupport::SpawnProgram(
      kXclip, {"-quiet", "-selection", "clipboard", "-t", "image/png", "-i", png.string()});
  ASSERT_TRUE(owner.has_value()) << owner.error().Text();
  // xclip owns the selection once it answers a read of its own type.
  bool owned = false;
  for (int i = 0; i < 100 && !owned; ++i) {
    Result<testsupport::ChildProcess> probe = testsupport::SpawnProgram(
        kXclip, {"-selection", "clipboard", "-t", "TARGETS", "-o"}, {.capture_stdout = true});
    ASSERT_TRUE(probe.has_value());
    Result<std::string> targets = probe->ReadStdout(30s);
    (void)probe->Wait(30s);
    owned = targets && targets->find("image/png") != std::string::npos;
    if (!owned) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(owned);
  Result<std::string> text = GetText();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Text(), "clipboard: holds no text");
}

TEST(ClipboardWithoutDisplay, IsAnError) {
  testsupport::ScopedEnv env("DISPLAY", std::nullopt);
  EXPECT_FALSE(GetText().has_value());
  EXPECT_FALSE(SetText("x").has_value());
}

}  // namespace
}  // namespace zolt::shell::clipboard
