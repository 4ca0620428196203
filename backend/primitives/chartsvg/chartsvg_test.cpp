#include "backend/primitives/chartsvg/chartsvg.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace zolt::chartsvg {
namespace {

std::string ReadGolden(const std::string& name) {
  std::ifstream in(std::string(ZOLT_CHARTSVG_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> DayLabels(int n) {
  std::vector<std::string> labels;
  for (int i = 1; i <= n; ++i) labels.push_back("d" + std::to_string(i));
  return labels;
}

std::vector<double> LineValues() {
  std::vector<double> values;
  for (int i = 0; i < 30; ++i) values.push_back((i * 37) % 101 + (i % 4 == 0 ? 0.5 : 0));
  return values;
}

TEST(ChartRender, MatchesTheGoldenImages) {
  ChartSpec barh{.type = "barh", .title = "Tokens <by> model & \"kind\"", .note = "last 7 days", .width = 0,
                 .labels = {"claude-sonnet", "gpt-4o", "\xe6\x9c\xac\xe5\x9c\xb0\xe6\xa8\xa1\xe5\x9e\x8b", "a <b> & 'c'",
                            "idle"},
                 .values = {1234567, 999, 2.25, 1234.5, 0}};
  ChartSpec histogram{.type = "histogram", .title = "Latency", .note = "  ", .width = 640,
                      .labels = {"0-10ms", "10-20ms", "20-50ms", "50ms+"}, .values = {12, 40, 7.75, 0}};
  ChartSpec line{.type = "line", .title = "Daily sessions", .note = "UTC", .width = 880, .labels = DayLabels(30),
                 .values = LineValues()};
  ChartSpec heatmap{.type = "heatmap", .title = "Activity", .note = "per hour", .width = 600,
                    .row_labels = {"Mon", "Tuesday", "\xe5\x91\xa8\xe4\xb8\x89"},
                    .col_labels = {"00", "02", "04", "06", "08", "10", "12", "14", "16", "18", "20", "22"},
                    .matrix = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0},
                               {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0.5},
                               {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}};
  const struct {
    const char* golden;
    const ChartSpec& spec;
  } cases[] = {
      {"barh.svg", barh}, {"histogram.svg", histogram}, {"line.svg", line}, {"heatmap.svg", heatmap}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    const std::string want = ReadGolden(c.golden);
    ASSERT_FALSE(want.empty());
    Result<std::string> got = Render(c.spec);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, want);
  }
}

TEST(ChartRender, RefusesBadChartSpecsWithTheModelsMessage) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const ChartSpec bars{.type = "barh", .title = "Costs", .labels = {"a", "b"}, .values = {1, 2}};
  const auto with = [&](auto change) {
    ChartSpec spec = bars;
    change(spec);
    return spec;
  };
  const ChartSpec heat{.type = "heatmap", .title = " Grid ", .row_labels = {"r1", "r2"},
                       .col_labels = {"c1", "c2", "c3"}, .matrix = {{1, 2, 3}, {4, 5, 6}}};
  const auto heat_with = [&](auto change) {
    ChartSpec spec = heat;
    change(spec);
    return spec;
  };
  const struct {
    const char* name;
    ChartSpec spec;
    std::string message;
  } cases[] = {
      {"width 319", with([](ChartSpec& s) { s.width = 319; }), "chart width 319 is out of range (320-4096)"},
      {"width 4097", with([](ChartSpec& s) { s.width = 4097; }), "chart width 4097 is out of range (320-4096)"},
      {"blank title before the type", with([](ChartSpec& s) { s.title = " \t "; s.type = "pie"; }),
       "chart title is required"},
      {"type with a capital letter", with([](ChartSpec& s) { s.type = "Line"; }),
       R"(unknown chart type "Line" (want line, barh, heatmap, or histogram))"},
      {"no labels", with([](ChartSpec& s) { s.labels.clear(); s.values.clear(); }),
       R"(chart "Costs" needs at least one label/value pair)"},
      {"three labels, two values", with([](ChartSpec& s) { s.labels.push_back("c"); }),
       R"(chart "Costs" has 3 labels but 2 values)"},
      {"501 points", with([](ChartSpec& s) { s.labels.assign(501, "x"); s.values.assign(501, 1); }),
       R"(chart "Costs" has 501 points; the limit is 500)"},
      {"NaN in third place", with([&](ChartSpec& s) { s.labels = {"a", "b", "c"}; s.values = {1, 2, nan}; }),
       R"(chart "Costs" value #3 is not a finite number)"},
      {"infinity", with([&](ChartSpec& s) { s.values[0] = inf; }), R"(chart "Costs" value #1 is not a finite number)"},
      {"negative value", with([](ChartSpec& s) { s.type = "line"; s.values[1] = -0.5; }),
       R"(chart "Costs" value #2 is negative; charts render magnitudes only)"},
      {"title quoted untrimmed and escaped", with([](ChartSpec& s) { s.title = " a\"b\n"; s.values.pop_back(); }),
       R"(chart " a\"b\n" has 2 labels but 1 values)"},
      {"heatmap without column labels", heat_with([](ChartSpec& s) { s.col_labels.clear(); }),
       R"(heatmap " Grid " needs row and column labels)"},
      {"heatmap with 201 columns", heat_with([](ChartSpec& s) { s.col_labels.assign(201, "c"); }),
       R"(heatmap " Grid " is 2x201; the limit is 200x200)"},
      {"heatmap with 201 rows", heat_with([](ChartSpec& s) { s.row_labels.assign(201, "r"); }),
       R"(heatmap " Grid " is 201x3; the limit is 200x200)"},
      {"heatmap matrix rows", heat_with([](ChartSpec& s) { s.matrix.pop_back(); }),
       R"(heatmap " Grid " has 1 rows of data but 2 row labels)"},
      {"heatmap short second row", heat_with([](ChartSpec& s) { s.matrix[1] = {1, 2}; }),
       R"(heatmap " Grid " row #2 has 2 cells but 3 column labels)"},
      {"heatmap row length before its cells", heat_with([&](ChartSpec& s) { s.matrix[0] = {nan}; }),
       R"(heatmap " Grid " row #1 has 1 cells but 3 column labels)"},
      {"heatmap negative cell", heat_with([](ChartSpec& s) { s.matrix[0][2] = -1; }),
       R"(heatmap " Grid " cell (1,3) is not a finite non-negative number)"},
      {"heatmap NaN cell", heat_with([&](ChartSpec& s) { s.matrix[1][0] = nan; }),
       R"(heatmap " Grid " cell (2,1) is not a finite non-negative number)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = Render(c.spec);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.message);
  }
}

TEST(ChartRender, WidthLimitsAndDefault) {
  ChartSpec spec{.type = "barh", .title = "t", .labels = {"a"}, .values = {1}};
  for (const int width : {0, -5, 320, 4096}) {
    SCOPED_TRACE(width);
    spec.width = width;
    Result<std::string> got = Render(spec);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    const int shown = width <= 0 ? 880 : width;
    EXPECT_TRUE(got->starts_with(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 )" +
                                 std::to_string(shown) + " 106\""))
        << *got;
    EXPECT_TRUE(got->ends_with("</svg>"));
  }
}

TEST(ChartRender, AllZeroValuesDrawEmptyBarsAndABaseline) {
  Result<std::string> bars = Render({.type = "histogram", .title = "z", .labels = {"a", "b"}, .values = {0, 0}});
  ASSERT_TRUE(bars.has_value());
  EXPECT_NE(bars->find(R"(<rect x="100" y="54" width="0.0" height="18" rx="3" fill="#c78de6"/>)"), std::string::npos);
  EXPECT_NE(bars->find(R"(<text x="106.0" y="68" fill="#eaeaea" font-size="12">0</text>)"), std::string::npos);

  Result<std::string> line = Render({.type = "line", .title = "z", .labels = {"a", "b"}, .values = {0, 0}});
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find(R"(d="M 60.0 278.0 L 860.0 278.0")"), std::string::npos) << *line;
  // The scale runs to 1 when everything is 0: ticks 0, 0, 1, 1, 1 after rounding.
  EXPECT_NE(line->find(R"(<text x="54" y="168.0" fill="#7a7a7a" font-size="10" text-anchor="end">1</text>)"),
            std::string::npos);
}

TEST(ChartRender, SinglePointLineSitsInTheMiddle) {
  Result<std::string> line = Render({.type = "line", .title = "one", .width = 881, .labels = {"only"}, .values = {5}});
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find(R"(d="M 460.5 50.0")"), std::string::npos) << *line;
  EXPECT_NE(line->find(R"(<text x="460.5" y="296" fill="#7a7a7a" font-size="10" text-anchor="middle">only</text>)"),
            std::string::npos);
}

TEST(ChartRender, LineLabelsThinOutToTheRoomThereIs) {
  const struct {
    int points;
    int labelled;  // Width 880: room for 11 labels.
  } cases[] = {{11, 11}, {12, 6}, {30, 10}, {2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.points);
    Result<std::string> line = Render({.type = "line", .title = "t", .labels = DayLabels(c.points),
                                       .values = std::vector<double>(static_cast<std::size_t>(c.points), 1)});
    ASSERT_TRUE(line.has_value());
    int labelled = 0;
    for (std::size_t at = 0; (at = line->find(R"(y="296")", at)) != std::string::npos; ++at) ++labelled;
    EXPECT_EQ(labelled, c.labelled);
  }
}

TEST(ChartRender, BarValueTexts) {
  const struct {
    double value;
    std::string text;
  } cases[] = {{1234, "1,234"}, {999, "999"}, {2.25, "2.2"}, {2.35, "2.4"}, {1234.5, "1234.5"},
               {1234567, "1,234,567"}, {100000, "100,000"}, {0.05, "0.1"}, {-0.0, "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> svg = Render({.type = "barh", .title = "t", .labels = {"a"}, .values = {c.value}});
    ASSERT_TRUE(svg.has_value());
    EXPECT_TRUE(svg->ends_with(R"(font-size="12">)" + c.text + "</text></svg>")) << *svg;
  }
}

TEST(ChartRender, WideLabelsWidenTheGutterUpToHalfTheWidth) {
  const auto gutter_of = [](const std::string& label) {
    Result<std::string> svg = Render({.type = "barh", .title = "t", .labels = {label}, .values = {1}});
    EXPECT_TRUE(svg.has_value());
    const std::size_t at = svg->find(R"(<rect x=")", 60);
    return std::stoi(svg->substr(at + 9));
  };
  const std::string han = "\xe4\xb8\xad";  // One CJK character: 12 pixels.
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += han;
  EXPECT_EQ(gutter_of(ten), 148);
  EXPECT_EQ(gutter_of(ten + han), 160);
  EXPECT_EQ(gutter_of(std::string(200, 'x')), 440);  // Half of 880.
  EXPECT_EQ(gutter_of("ab"), 100);
}

}  // namespace
}  // namespace zolt::chartsvg
