#include "shell/window/screens.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zolt::shell::window {
namespace {

constexpr double kMillimetresPerInch = 25.4;
constexpr int kLogicalDpi = 96;

std::int64_t Overlap(const x11win::Geometry& a, const x11win::Geometry& b) {
  const std::int64_t w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const std::int64_t h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// Squared distance from the window's centre to the monitor's area.
double Distance(const x11win::Geometry& monitor, const x11win::Geometry& window) {
  const double cx = window.x + window.width / 2.0;
  const double cy = window.y + window.height / 2.0;
  const double dx = std::max({monitor.x - cx, 0.0, cx - (monitor.x + monitor.width)});
  const double dy = std::max({monitor.y - cy, 0.0, cy - (monitor.y + monitor.height)});
  return dx * dx + dy * dy;
}

// Whole dots per inch of `pixels` over `millimetres`; 0 when unknown.
int Dpi(int pixels, int millimetres) {
  if (millimetres <= 0) return 0;
  return static_cast<int>(std::lround(pixels * kMillimetresPerInch / millimetres));
}

}  // namespace

std::size_t MonitorOfWindow(const std::vector<x11win::Monitor>& monitors, const x11win::Geometry& window) {
  std::size_t best = 0;
  std::int64_t best_overlap = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (const std::int64_t overlap = Overlap(monitors[i].area, window); overlap > best_overlap) {
      best = i, best_overlap = overlap;
    }
  }
  if (best_overlap > 0) return best;
  double nearest = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (const double d = Distance(monitors[i].area, window); d < nearest) best = i, nearest = d;
  }
  return best;
}

Result<std::vector<runtime::Screen>> ScreensOf(const std::vector<x11win::Monitor>& monitors,
                                               const x11win::Geometry& main_window) {
  const std::size_t current = MonitorOfWindow(monitors, main_window);
  std::vector<runtime::Screen> screens;
  std::vector<std::string> errors;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const x11win::Monitor& m = monitors[i];
    const int dpi_x = Dpi(m.area.width, m.width_mm);
    const int dpi_y = Dpi(m.area.height, m.height_mm);
    if (dpi_x == 0 || dpi_y == 0) {
      errors.push_back(fmt::format("Error from monitor #{}, unable to get DPI for screen", i + 1));
      screens.emplace_back();
      continue;
    }
    screens.push_back(runtime::Screen{
        .is_current = i == current,
        .is_primary = m.primary,
        .width = m.area.width,
        .height = m.area.height,
        .size = {.width = m.area.width * kLogicalDpi / dpi_x, .height = m.area.height * kLogicalDpi / dpi_y},
        .physical_size = {.width = m.area.width, .height = m.area.height}});
  }
  if (!errors.empty()) return Fail(fmt::format("{} errors encountered: [{}]", errors.size(), fmt::join(errors, " ")));
  return screens;
}

}  // namespace zolt::shell::window
