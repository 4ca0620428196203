#include "backend/primitives/chartsvg/chartsvg.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "backend/primitives/quote/quote.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::chartsvg {
namespace {

constexpr int kDefaultWidth = 880;
constexpr int kMinWidth = 320;
constexpr int kMaxWidth = 4096;
constexpr std::size_t kMaxPoints = 500;
constexpr std::size_t kMaxCells = 200;  // Rows and columns each.

constexpr std::string_view kBackground = "#171717";
constexpr std::string_view kStrong = "#eaeaea";
constexpr std::string_view kMuted = "#7a7a7a";
constexpr std::string_view kBarColor = "#6bc47a";
constexpr std::string_view kHistogramColor = "#c78de6";
constexpr std::string_view kGridColor = "#2a2a2a";
constexpr std::string_view kLineColor = "#d97757";

using Out = std::back_insert_iterator<std::string>;

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Wide scripts (from U+2E80 on) take the full font size per character, others
// a little over half.
double EstimateWidth(std::string_view text, double font_size) {
  double width = 0;
  while (!text.empty()) {
    const utf8::DecodedRune r = utf8::DecodeRune(text);
    width += r.rune < 0x2E80 ? 0.55 * font_size : font_size;
    text.remove_prefix(r.length);
  }
  return width;
}

double WidestLabel(const std::vector<std::string>& labels, double font_size) {
  double widest = 0;
  for (const std::string& label : labels) widest = std::max(widest, EstimateWidth(label, font_size));
  return widest;
}

// Bar values and tick labels: one decimal when there is a fraction, else a
// whole number with thousands separated by commas.
std::string FormatCount(double value) {
  value += 0.0;  // No "-0".
  if (value != std::trunc(value)) return fmt::format("{:.1f}", value);
  const std::string digits = fmt::format("{:.0f}", value);
  if (digits.size() < 4) return digits;
  std::string out;
  const std::size_t lead = digits.size() % 3;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (i - lead) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

void Frame(std::string& svg, const ChartSpec& spec, int width, int height) {
  fmt::format_to(Out(svg),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {} {}" font-family="system-ui">)"
                 R"(<rect width="100%" height="100%" fill="{}"/>)"
                 R"(<text x="20" y="26" fill="{}" font-size="15" font-weight="600">{}</text>)",
                 width, height, kBackground, kStrong, Escape(spec.title));
  if (!utf8::TrimUnicodeSpace(spec.note).empty()) {
    fmt::format_to(Out(svg), R"(<text x="{}" y="26" text-anchor="end" fill="{}" font-size="11">{}</text>)",
                   width - 20, kMuted, Escape(spec.note));
  }
}

Result<void> ValidateSeries(const ChartSpec& spec) {
  const std::string title = quote::Quote(spec.title);
  if (spec.labels.empty()) return Fail(fmt::format("chart {} needs at least one label/value pair", title));
  if (spec.labels.size() != spec.values.size()) {
    return Fail(fmt::format("chart {} has {} labels but {} values", title, spec.labels.size(), spec.values.size()));
  }
  if (spec.values.size() > kMaxPoints) {
    return Fail(fmt::format("chart {} has {} points; the limit is {}", title, spec.values.size(), kMaxPoints));
  }
  for (std::size_t i = 0; i < spec.values.size(); ++i) {
    const double v = spec.values[i];
    if (!std::isfinite(v)) return Fail(fmt::format("chart {} value #{} is not a finite number", title, i + 1));
    if (v < 0) {
      return Fail(fmt::format("chart {} value #{} is negative; charts render magnitudes only", title, i + 1));
    }
  }
  return Ok();
}

Result<void> ValidateHeatmap(const ChartSpec& spec) {
  const std::string title = quote::Quote(spec.title);
  const std::size_t rows = spec.row_labels.size();
  const std::size_t cols = spec.col_labels.size();
  if (rows == 0 || cols == 0) return Fail(fmt::format("heatmap {} needs row and column labels", title));
  if (rows > kMaxCells || cols > kMaxCells) {
    return Fail(fmt::format("heatmap {} is {}x{}; the limit is {}x{}", title, rows, cols, kMaxCells, kMaxCells));
  }
  if (spec.matrix.size() != rows) {
    return Fail(fmt::format("heatmap {} has {} rows of data but {} row labels", title, spec.matrix.size(), rows));
  }
  for (std::size_t r = 0; r < rows; ++r) {
    const std::vector<double>& row = spec.matrix[r];
    if (row.size() != cols) {
      return Fail(fmt::format("heatmap {} row #{} has {} cells but {} column labels", title, r + 1, row.size(), cols));
    }
    for (std::size_t c = 0; c < cols; ++c) {
      if (!std::isfinite(row[c]) || row[c] < 0) {
        return Fail(fmt::format("heatmap {} cell ({},{}) is not a finite non-negative number", title, r + 1, c + 1));
      }
    }
  }
  return Ok();
}

Result<std::string> RenderBars(const ChartSpec& spec, int width, std::string_view color) {
  TRY(ValidateSeries(spec));
  const int n = static_cast<int>(spec.values.size());
  std::string svg;
  Frame(svg, spec, width, 26 * n + 80);
  const int gutter = std::min(std::max(static_cast<int>(WidestLabel(spec.labels, 12)) + 28, 100), width / 2);
  const int full_length = width - gutter - 70;
  const double maximum = *std::max_element(spec.values.begin(), spec.values.end());
  for (int k = 0; k < n; ++k) {
    const double value = spec.values[static_cast<std::size_t>(k)];
    const double length = maximum == 0 ? 0 : value / maximum * full_length;
    fmt::format_to(Out(svg),
                   R"(<text x="{}" y="{}" text-anchor="end" fill="{}" font-size="12">{}</text>)"
                   R"(<rect x="{}" y="{}" width="{:.1f}" height="18" rx="3" fill="{}"/>)"
                   R"(<text x="{:.1f}" y="{}" fill="{}" font-size="12">{}</text>)",
                   gutter - 8, 26 * k + 66, kStrong, Escape(spec.labels[static_cast<std::size_t>(k)]),
                   gutter, 26 * k + 54, length, color,
                   length + gutter + 6, 26 * k + 68, kStrong, FormatCount(value));
  }
  svg += "</svg>";
  return svg;
}

// The label step that keeps labels about `spacing` pixels apart across `span`.
std::size_t LabelStep(int span, int spacing, std::size_t count) {
  const int room = span / spacing;
  if (room > 0 && static_cast<std::size_t>(room) < count) {
    const auto r = static_cast<std::size_t>(room);
    return (count + r - 1) / r;
  }
  return 1;
}

Result<std::string> RenderLine(const ChartSpec& spec, int width) {
  TRY(ValidateSeries(spec));
  const std::size_t n = spec.values.size();
  std::string svg;
  Frame(svg, spec, width, 320);
  double maximum = *std::max_element(spec.values.begin(), spec.values.end());
  if (maximum == 0) maximum = 1;
  for (int j = 0; j <= 4; ++j) {
    const double y = 280 - 230.0 * j / 4;
    fmt::format_to(Out(svg),
                   R"(<line x1="60" x2="{}" y1="{:.1f}" y2="{:.1f}" stroke="{}" stroke-dasharray="2,4"/>)"
                   R"(<text x="54" y="{:.1f}" fill="{}" font-size="10" text-anchor="end">{}</text>)",
                   width - 20, y, y, kGridColor, y + 3, kMuted, FormatCount(std::round(j * maximum / 4)));
  }
  const auto x_at = [&](std::size_t i) {
    if (n == 1) return (width + 40) / 2.0;
    return static_cast<double>(width - 80) * static_cast<double>(i) / static_cast<double>(n - 1) + 60;
  };
  const auto y_at = [&](std::size_t i) { return 278 - spec.values[i] * 228 / maximum; };
  svg += R"(<path d=")";
  for (std::size_t i = 0; i < n; ++i) {
    fmt::format_to(Out(svg), "{}{} {:.1f} {:.1f}", i == 0 ? "" : " ", i == 0 ? 'M' : 'L', x_at(i), y_at(i));
  }
  fmt::format_to(Out(svg), R"(" stroke="{}" stroke-width="2" fill="none"/>)", kLineColor);
  for (std::size_t i = 0; i < n; ++i) {
    fmt::format_to(Out(svg), R"(<circle cx="{:.1f}" cy="{:.1f}" r="3.5" fill="{}"/>)", x_at(i), y_at(i), kLineColor);
  }
  const std::size_t step = n >= 2 ? LabelStep(width - 80, 70, n) : 1;
  for (std::size_t i = 0; i < n; i += step) {
    fmt::format_to(Out(svg), R"(<text x="{:.1f}" y="296" fill="{}" font-size="10" text-anchor="middle">{}</text>)",
                   x_at(i), kMuted, Escape(spec.labels[i]));
  }
  svg += "</svg>";
  return svg;
}

Result<std::string> RenderHeatmap(const ChartSpec& spec, int width) {
  TRY(ValidateHeatmap(spec));
  const std::size_t rows = spec.row_labels.size();
  const std::size_t cols = spec.col_labels.size();
  std::string svg;
  Frame(svg, spec, width, 26 * static_cast<int>(rows) + 84);
  double maximum = 0;
  for (const std::vector<double>& row : spec.matrix) {
    for (const double cell : row) maximum = std::max(maximum, cell);
  }
  if (maximum == 0) maximum = 1;
  const int gutter = std::max(static_cast<int>(WidestLabel(spec.row_labels, 11)) + 14, 44);
  const double cell_width = static_cast<double>(width - 20 - gutter) / static_cast<double>(cols);
  for (std::size_t k = 0; k < rows; ++k) {
    const int row_y = 26 * static_cast<int>(k);
    fmt::format_to(Out(svg), R"(<text x="{}" y="{}" text-anchor="end" fill="{}" font-size="11">{}</text>)",
                   gutter - 6, row_y + 66, kStrong, Escape(spec.row_labels[k]));
    for (std::size_t c = 0; c < cols; ++c) {
      const double alpha = spec.matrix[k][c] * 0.92 / maximum + 0.08;
      fmt::format_to(Out(svg),
                     R"svg(<rect x="{:.1f}" y="{}" width="{:.1f}" height="25" fill="rgba(217,119,87,{:.2f})"/>)svg",
                     static_cast<double>(c) * cell_width + gutter, row_y + 50, cell_width - 1, alpha);
    }
  }
  const std::size_t step = LabelStep(width - gutter - 20, 50, cols);
  for (std::size_t c = 0; c < cols; c += step) {
    fmt::format_to(Out(svg), R"(<text x="{:.1f}" y="{}" fill="{}" font-size="10" text-anchor="middle">{}</text>)",
                   (static_cast<double>(c) + 0.5) * cell_width + gutter, 26 * static_cast<int>(rows) + 68, kMuted,
                   Escape(spec.col_labels[c]));
  }
  svg += "</svg>";
  return svg;
}

}  // namespace

Result<std::string> Render(const ChartSpec& spec) {
  const int width = spec.width <= 0 ? kDefaultWidth : spec.width;
  if (width < kMinWidth || width > kMaxWidth) {
    return Fail(fmt::format("chart width {} is out of range (320-4096)", width));
  }
  if (utf8::TrimUnicodeSpace(spec.title).empty()) return Fail("chart title is required");
  if (spec.type == "barh") return RenderBars(spec, width, kBarColor);
  if (spec.type == "histogram") return RenderBars(spec, width, kHistogramColor);
  if (spec.type == "line") return RenderLine(spec, width);
  if (spec.type == "heatmap") return RenderHeatmap(spec, width);
  return Fail(fmt::format("unknown chart type {} (want line, barh, heatmap, or histogram)",
                          quote::Quote(spec.type)));
}

}  // namespace zolt::chartsvg
