#pragma once
// Test-only: PNG screenshots, a scripted main window behind a WindowPort, a
// recording fallback surface and a boot-mark log for the launch gate's tests.

#include <stb/stb_image_write.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backend/appwiring/launchfallback/surface.h"
#include "backend/appwiring/launchwindow/controller.h"
#include "backend/appwiring/launchwindow/window_native.h"

namespace zolt::launchwindow::testing {

// A PNG of `width` x `height` pixels of `channels` (3 or 4), each from `pixel`.
inline std::string Png(int width, int height, int channels,
                       const std::function<std::vector<unsigned char>(int x, int y)>& pixel) {
  std::vector<unsigned char> data;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::vector<unsigned char> p = pixel(x, y);
      data.insert(data.end(), p.begin(), p.begin() + channels);
    }
  }
  std::string png;
  stbi_write_png_to_func(
      [](void* out, void* bytes, int size) { static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), size); },
      &png, width, height, channels, data.data(), width * channels);
  return png;
}

inline std::string BlankPng() {
  return Png(64, 48, 3, [](int, int) { return std::vector<unsigned char>{255, 255, 255, 255}; });
}

// Dark text on white: content.
inline std::string PaintedPng() {
  return Png(64, 48, 3, [](int x, int y) {
    return (x == 16 && y == 8) ? std::vector<unsigned char>{20, 20, 20, 255} : std::vector<unsigned char>{255, 255, 255, 255};
  });
}

// Polls `done` for up to `within` (by default a minute, so a fault fails
// rather than hangs).
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::nanoseconds within = std::chrono::minutes(1)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The main window: primes (after a number of failures), reveals, and shows a
// blank page until `painted` is set.
class FakeWindow {
 public:
  std::atomic<int> prime_failures = 0;
  std::atomic<bool> painted = false;
  std::atomic<bool> bounds_fail = false;
  std::atomic<int> screenshots = 0;

  WindowPort Port() {
    return {
        .prime = [this]() -> Result<void> {
          Record("prime");
          if (prime_failures > 0) {
            --prime_failures;
            return Fail("window not found");
          }
          return Ok();
        },
        .reveal = [this] { Record("reveal"); },
        .bounds = [this]() -> Result<launchfallback::Bounds> {
          if (bounds_fail) return Fail("no window");
          return launchfallback::Bounds{10, 20, 1120, 760};
        },
        .screenshot = [this]() -> Result<std::string> {
          ++screenshots;
          return painted ? painted_ : blank_;
        },
    };
  }

  std::vector<std::string> Calls() const {
    const std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Record(std::string call) {
    const std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  const std::string blank_ = BlankPng();
  const std::string painted_ = PaintedPng();
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Records "present <stage> <x> <y> <w> <h>", "advance <stage>", "dismiss" and
// "focus" (only while a surface is up, as the real one acts).
class FakeSurface final : public launchfallback::Surface {
 public:
  std::optional<Error> present_error;

  Result<void> Present(launchfallback::Stage stage, launchfallback::Bounds b) override {
    {
      const std::lock_guard lock(mu_);
      if (present_error) return Fail(*present_error);
      if (!up_) {
        up_ = true;
        stage_ = stage;
        calls_.push_back(fmt::format("present {} {} {} {} {}", stage, b.x, b.y, b.width, b.height));
        return Ok();
      }
    }
    Advance(stage);
    return Ok();
  }
  void Advance(launchfallback::Stage stage) override {
    const std::lock_guard lock(mu_);
    if (!up_ || stage <= stage_) return;
    stage_ = stage;
    calls_.push_back(fmt::format("advance {}", stage));
  }
  void Dismiss() override {
    const std::lock_guard lock(mu_);
    if (!up_) return;
    up_ = false;
    calls_.push_back("dismiss");
  }
  void Focus() override {
    const std::lock_guard lock(mu_);
    if (up_ && launchfallback::ShowsExit(stage_)) calls_.push_back("focus");
  }
  bool Visible() override {
    const std::lock_guard lock(mu_);
    return up_;
  }
  std::vector<std::string> Calls() const {
    const std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  bool up_ = false;                   // Guarded by mu_.
  launchfallback::Stage stage_ = 0;   // Guarded by mu_.
  std::vector<std::string> calls_;    // Guarded by mu_.
};

// Boot-phase marks in the order taken, timed from the log's creation.
class MarkLog {
 public:
  Marks Get() {
    return {
        .mark = [this](std::string_view name) { Add(name); },
        .mark_once = [this](std::string_view name) -> std::optional<std::chrono::nanoseconds> {
          {
            const std::lock_guard lock(mu_);
            if (!once_.emplace(name).second) return std::nullopt;
          }
          Add(name);
          return std::chrono::steady_clock::now() - origin_;
        },
    };
  }
  std::vector<std::string> Names() const {
    const std::lock_guard lock(mu_);
    return names_;
  }
  bool Has(std::string_view name) const {
    const std::lock_guard lock(mu_);
    return std::find(names_.begin(), names_.end(), name) != names_.end();
  }

 private:
  void Add(std::string_view name) {
    const std::lock_guard lock(mu_);
    names_.emplace_back(name);
  }
  const std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::set<std::string, std::less<>> once_;
};

}  // namespace zolt::launchwindow::testing
