#pragma once
// The launch gate's window layer over the main window (a WindowPort the
// window layer fills) and the fallback surface. Without a port there is no
// native platform: priming fails, the paint checks pass, the fallback is not
// available and the rest does nothing.
//
//   auto native = std::make_shared<launchwindow::WindowNative>(port, surface);
//
// Thread-safety: any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/appwiring/launchfallback/surface.h"
#include "backend/appwiring/launchwindow/native.h"
#include "backend/contract/errors/result.h"

namespace zolt::launchwindow {

// The main window operations the gate needs, all four set; each may be called
// from any thread and may block briefly.
struct WindowPort {
  // Maps the hidden window where the user does not see it yet, without
  // activating it, so the page paints. Fails when the window is not there.
  std::function<Result<void>()> prime;
  // Brings a primed window into the user's view.
  std::function<void()> reveal;
  // The window's place on the screen, for the fallback surface.
  std::function<Result<launchfallback::Bounds>()> bounds;
  // The page as the window shows it, a PNG image.
  std::function<Result<std::string>()> screenshot;
};

struct PaintCheck {
  std::chrono::nanoseconds every = std::chrono::milliseconds(16);
  std::chrono::nanoseconds within = std::chrono::seconds(2);
};

// Whether the screenshot `png` shows content: sampling every 8th pixel in both
// directions, the brightness (R*299 + G*587 + B*114) / 1000 spans more than 31
// between the darkest and the brightest sample. Errors: "decode screenshot: <reason>".
Result<bool> ScreenshotHasContent(std::string_view png);

class WindowNative final : public Native {
 public:
  // `port` nullopt: no native platform. `surface` is shared with the tasks
  // that still use it.
  WindowNative(std::optional<WindowPort> port, std::shared_ptr<launchfallback::Surface> surface,
               PaintCheck check = {});

  bool PrimeForFirstPaint() override;
  // Checks every `check.every` for up to `check.within`.
  bool AwaitFirstPaint() override;
  void RevealAfterFirstPaint() override;
  void FinishFirstPaintReveal() override;
  void ForceReveal() override;
  // False when the screenshot cannot be taken or read.
  bool HasContent() override;
  // Also fails when the window's bounds cannot be read.
  Result<void> PresentFallback(launchfallback::Stage stage) override;
  void AdvanceFallback(launchfallback::Stage stage) override;
  void DismissFallback() override;
  void FocusFallback() override;
  bool FallbackVisible() override;

 private:
  const std::optional<WindowPort> port_;
  const std::shared_ptr<launchfallback::Surface> surface_;
  const PaintCheck check_;
  std::mutex mu_;
  bool primed_ = false;  // Guarded by mu_; a primed window not yet forgotten.
};

}  // namespace zolt::launchwindow
