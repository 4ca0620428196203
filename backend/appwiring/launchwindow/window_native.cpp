#include "backend/appwiring/launchwindow/window_native.h"

#include <stb/stb_image.h>

#include <algorithm>
#include <memory>
#include <thread>

#include <fmt/format.h>

namespace zolt::launchwindow {

Result<bool> ScreenshotHasContent(std::string_view png) {
  int width = 0;
  int height = 0;
  int channels = 0;
  const std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()), &width,
                            &height, &channels, 3),
      stbi_image_free);
  if (pixels == nullptr) return Fail(fmt::format("decode screenshot: {}", stbi_failure_reason()));
  int darkest = 255;
  int brightest = 0;
  for (int y = 0; y < height; y += 8) {
    for (int x = 0; x < width; x += 8) {
      const stbi_uc* p = pixels.get() + (static_cast<std::size_t>(y) * width + x) * 3;
      const int brightness = (p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000;
      darkest = std::min(darkest, brightness);
      brightest = std::max(brightest, brightness);
    }
  }
  return brightest - darkest > 31;
}

WindowNative::WindowNative(std::optional<WindowPort> port, std::shared_ptr<launchfallback::Surface> surface,
                           PaintCheck check)
    : port_(std::move(port)), surface_(std::move(surface)), check_(check) {}

bool WindowNative::PrimeForFirstPaint() {
  if (!port_) return false;
  const std::lock_guard lock(mu_);
  if (!port_->prime()) return false;
  primed_ = true;
  return true;
}

bool WindowNative::AwaitFirstPaint() {
  if (!port_) return true;
  const auto until = std::chrono::steady_clock::now() + check_.within;
  while (true) {
    if (HasContent()) return true;
    if (std::chrono::steady_clock::now() + check_.every > until) return false;
    std::this_thread::sleep_for(check_.every);
  }
}

void WindowNative::RevealAfterFirstPaint() {
  if (!port_) return;
  const std::lock_guard lock(mu_);
  if (primed_) port_->reveal();
}

void WindowNative::FinishFirstPaintReveal() {
  const std::lock_guard lock(mu_);
  primed_ = false;
}

void WindowNative::ForceReveal() {
  if (!port_) return;
  const std::lock_guard lock(mu_);
  if (primed_) port_->reveal();
  primed_ = false;
}

bool WindowNative::HasContent() {
  if (!port_) return true;
  Result<std::string> shot = port_->screenshot();
  if (!shot) return false;
  Result<bool> content = ScreenshotHasContent(*shot);
  return content && *content;
}

Result<void> WindowNative::PresentFallback(launchfallback::Stage stage) {
  if (!port_) return Fail(launchfallback::ErrNotAvailable);
  if (surface_->Visible()) {
    surface_->Advance(stage);
    return Ok();
  }
  const launchfallback::Bounds bounds = TRY_CTX(port_->bounds(), "launch fallback surface: main window bounds");
  return surface_->Present(stage, bounds);
}

void WindowNative::AdvanceFallback(launchfallback::Stage stage) {
  if (port_) surface_->Advance(stage);
}

void WindowNative::DismissFallback() {
  if (port_) surface_->Dismiss();
}

void WindowNative::FocusFallback() {
  if (port_) surface_->Focus();
}

bool WindowNative::FallbackVisible() { return port_ && surface_->Visible(); }

}  // namespace zolt::launchwindow
