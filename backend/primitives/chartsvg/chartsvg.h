#pragma once
// Renders a chart description to SVG text: horizontal bars, histogram, line
// and heatmap, in one fixed dark look. Deterministic: the same description
// always gives the same bytes. Validation errors are written for the AI model
// that asked for the chart. Pure; any thread.

#include <string>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::chartsvg {

struct ChartSpec {
  std::string type{};  // "line", "barh", "heatmap" or "histogram".
  std::string title{};
  std::string note{};  // Optional; shown at the top right.
  int width = 0;     // Pixels; 0 or negative means 880.
  // barh, histogram and line: one label per value.
  std::vector<std::string> labels{};
  std::vector<double> values{};
  // heatmap: one row of cells per row label, one cell per column label.
  std::vector<std::string> row_labels{};
  std::vector<std::string> col_labels{};
  std::vector<std::vector<double>> matrix{};
};

// The SVG text, or an error naming the first problem of the description
// (width outside 320-4096, blank title, unknown type, label/value mismatch,
// more than 500 points or 200x200 cells, values that are negative or not
// finite). No partial output.
[[nodiscard]] Result<std::string> Render(const ChartSpec& spec);

}  // namespace zolt::chartsvg
