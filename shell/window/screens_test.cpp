#include "shell/window/screens.h"

#include <gtest/gtest.h>

namespace zolt::shell::window {
namespace {

x11win::Monitor At(int x, int width, int height, int width_mm, int height_mm, bool primary = false) {
  return {.primary = primary, .area = {.x = x, .y = 0, .width = width, .height = height}, .width_mm = width_mm,
          .height_mm = height_mm};
}

TEST(ScreensOf, ScalesEachMonitorAndMarksTheMainWindowsOne) {
  // A primary 1920x1080 screen at 96 dpi and a 2880x1620 one at 144 dpi to
  // its right, which holds most of the window.
  const std::vector<x11win::Monitor> monitors = {At(0, 1920, 1080, 508, 286, true), At(1920, 2880, 1620, 508, 286)};
  auto screens = ScreensOf(monitors, {.x = 1800, .y = 100, .width = 1120, .height = 760});
  ASSERT_TRUE(screens.has_value()) << screens.error().Text();
  ASSERT_EQ(screens->size(), 2u);
  const runtime::Screen& first = (*screens)[0];
  EXPECT_TRUE(first.is_primary);
  EXPECT_FALSE(first.is_current);
  EXPECT_EQ(first.size.width, 1920);
  const runtime::Screen& second = (*screens)[1];
  EXPECT_FALSE(second.is_primary);
  EXPECT_TRUE(second.is_current);
  EXPECT_EQ(second.width, 2880);
  EXPECT_EQ(second.physical_size.width, 2880);
  EXPECT_EQ(second.size.width, 1920);
  EXPECT_EQ(second.size.height, 1080);
}

TEST(ScreensOf, AWindowOnNoMonitorBelongsToTheNearest) {
  const std::vector<x11win::Monitor> monitors = {At(0, 1000, 800, 265, 212), At(1000, 1000, 800, 265, 212)};
  auto screens = ScreensOf(monitors, {.x = 2500, .y = 100, .width = 200, .height = 200});
  ASSERT_TRUE(screens.has_value());
  EXPECT_FALSE((*screens)[0].is_current);
  EXPECT_TRUE((*screens)[1].is_current);
}

TEST(ScreensOf, AMonitorOfUnknownSizeFailsTheAnswerNamingIt) {
  const std::vector<x11win::Monitor> monitors = {At(0, 1920, 1080, 508, 286), At(1920, 1920, 1080, 0, 0)};
  auto screens = ScreensOf(monitors, {.x = 0, .y = 0, .width = 100, .height = 100});
  ASSERT_FALSE(screens.has_value());
  EXPECT_EQ(screens.error().Text(), "1 errors encountered: [Error from monitor #2, unable to get DPI for screen]");
}

}  // namespace
}  // namespace zolt::shell::window
