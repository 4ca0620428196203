#include "backend/appwiring/launchwindow/window_native.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/appwiring/launchwindow/launchwindow_testing.h"

namespace zolt::launchwindow {
namespace {

using testing::FakeSurface;
using testing::FakeWindow;
using testing::Png;
using Pixel = std::vector<unsigned char>;

Pixel Grey(unsigned char v) { return {v, v, v, 255}; }

TEST(ScreenshotHasContent, BrightnessSpreadOfTheSampledPixels) {
  const struct {
    const char* name;
    std::string png;
    bool content;
  } cases[] = {
      {"all white", Png(64, 64, 3, [](int, int) { return Grey(255); }), false},
      {"all black", Png(64, 64, 3, [](int, int) { return Grey(0); }), false},
      {"one dark sampled pixel", Png(64, 64, 3, [](int x, int y) { return Grey(x == 8 && y == 16 ? 0 : 255); }), true},
      {"a dark pixel between the samples",
       Png(64, 64, 3, [](int x, int y) { return Grey(x == 3 && y == 3 ? 0 : 255); }), false},
      {"a spread of exactly 31", Png(64, 64, 3, [](int x, int) { return Grey(x < 32 ? 100 : 131); }), false},
      {"a spread of 32", Png(64, 64, 3, [](int x, int) { return Grey(x < 32 ? 100 : 132); }), true},
      // Pure red weighs 299/1000: 255 -> 76 against black.
      {"red on black", Png(16, 16, 3, [](int x, int) { return x < 8 ? Pixel{255, 0, 0} : Pixel{0, 0, 0}; }), true},
      // Pure blue weighs 114/1000: 255 -> 29 against black, not enough.
      {"blue on black", Png(16, 16, 3, [](int x, int) { return x < 8 ? Pixel{0, 0, 255} : Pixel{0, 0, 0}; }), false},
      {"with an alpha channel",
       Png(16, 16, 4, [](int x, int) { return x == 8 ? Pixel{0, 0, 0, 255} : Pixel{255, 255, 255, 255}; }), true},
      {"a single pixel", Png(1, 1, 3, [](int, int) { return Grey(0); }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bool> content = ScreenshotHasContent(c.png);
    ASSERT_TRUE(content.has_value()) << content.error().Text();
    EXPECT_EQ(*content, c.content);
  }
}

TEST(ScreenshotHasContent, AnUnreadableImageIsAnError) {
  for (const std::string& bytes : {std::string(), std::string("\x89PNG\r\n\x1a\n garbage", 17)}) {
    const Result<bool> content = ScreenshotHasContent(bytes);
    ASSERT_FALSE(content.has_value());
    EXPECT_TRUE(content.error().Text().starts_with("decode screenshot: ")) << content.error().Text();
  }
}

TEST(WindowNative, WithoutAPlatformTheDefaultsApply) {
  auto surface = std::make_shared<FakeSurface>();
  WindowNative native(std::nullopt, surface);
  EXPECT_FALSE(native.PrimeForFirstPaint());
  EXPECT_TRUE(native.AwaitFirstPaint());
  EXPECT_TRUE(native.HasContent());
  const Result<void> shown = native.PresentFallback(1);
  ASSERT_FALSE(shown.has_value());
  EXPECT_TRUE(errors::Is(shown.error(), launchfallback::ErrNotAvailable));
  native.AdvanceFallback(2);
  native.FocusFallback();
  native.DismissFallback();
  native.RevealAfterFirstPaint();
  native.ForceReveal();
  EXPECT_FALSE(native.FallbackVisible());
  EXPECT_TRUE(surface->Calls().empty());
}

TEST(WindowNative, PrimesRevealsAndChecksTheWindow) {
  FakeWindow window;
  auto surface = std::make_shared<FakeSurface>();
  WindowNative native(window.Port(), surface, {.every = std::chrono::milliseconds(1), .within = std::chrono::milliseconds(30)});

  // A window that was never primed is not revealed.
  native.RevealAfterFirstPaint();
  native.ForceReveal();
  EXPECT_TRUE(window.Calls().empty());

  window.prime_failures = 1;
  EXPECT_FALSE(native.PrimeForFirstPaint());
  native.ForceReveal();
  EXPECT_EQ(window.Calls(), (std::vector<std::string>{"prime"}));
  EXPECT_TRUE(native.PrimeForFirstPaint());
  native.RevealAfterFirstPaint();
  native.FinishFirstPaintReveal();
  native.ForceReveal();  // Forgotten: nothing more to reveal.
  EXPECT_EQ(window.Calls(), (std::vector<std::string>{"prime", "prime", "reveal"}));
  EXPECT_TRUE(native.PrimeForFirstPaint());
  native.ForceReveal();
  native.ForceReveal();
  EXPECT_EQ(window.Calls(), (std::vector<std::string>{"prime", "prime", "reveal", "prime", "reveal"}));

  EXPECT_FALSE(native.HasContent());
  EXPECT_FALSE(native.AwaitFirstPaint());  // Blank for the whole wait.
  window.painted = true;
  EXPECT_TRUE(native.HasContent());
  EXPECT_TRUE(native.AwaitFirstPaint());
}

TEST(WindowNative, TheFallbackGoesWhereTheWindowIs) {
  FakeWindow window;
  auto surface = std::make_shared<FakeSurface>();
  WindowNative native(window.Port(), surface);

  window.bounds_fail = true;
  const Result<void> failed = native.PresentFallback(1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "launch fallback surface: main window bounds: no window");
  EXPECT_FALSE(native.FallbackVisible());

  window.bounds_fail = false;
  ASSERT_TRUE(native.PresentFallback(1).has_value());
  EXPECT_TRUE(native.FallbackVisible());
  window.bounds_fail = true;  // An existing surface only advances: no bounds needed.
  ASSERT_TRUE(native.PresentFallback(2).has_value());
  native.FocusFallback();
  native.AdvanceFallback(1);
  native.DismissFallback();
  EXPECT_FALSE(native.FallbackVisible());
  EXPECT_EQ(surface->Calls(), (std::vector<std::string>{"present 1 10 20 1120 760", "advance 2", "focus", "dismiss"}));

  surface->present_error = Error("display gone");
  window.bounds_fail = false;
  const Result<void> refused = native.PresentFallback(0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "display gone");
}

}  // namespace
}  // namespace zolt::launchwindow
