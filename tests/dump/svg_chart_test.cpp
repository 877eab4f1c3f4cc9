// The chart writer: escaping, number grouping, axis steps, and what a chart
// holds (marks, legend, labels) for bars, lines and no data.
#include "svg_chart.h"

#include <gtest/gtest.h>

#include <string>

namespace etabul::dump {
namespace {

// Counts overlapping matches too, since the search resumes one character after each hit: "aa" is
// found twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Markup characters become references, control characters become visible \x escapes, and a byte
// that is not valid UTF-8 becomes U+FFFD. Tab, newline and valid UTF-8 pass through unchanged.
TEST(MarkupTextTest, MarkupCharactersBecomeReferences) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"plain", "plain"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"</svg>", "&lt;/svg&gt;"},
      {"a \"b\" 'c' & d", "a &quot;b&quot; &#39;c&#39; &amp; d"},
      {"esc\x1b]0;title\x07", "esc\\x1b]0;title\\x07"},
      {"tab\tline\n", "tab\tline\n"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : kCases) EXPECT_EQ(MarkupText(c.in), c.out) << c.in;
  // Kept out of the table because its const char* fields would end at the zero byte; the explicit
  // length carries it through.
  EXPECT_EQ(MarkupText(std::string("a\0b", 3)), "a\\x00b");
}

// The cases round to at most two decimals: 2.25 stays, 0.999 becomes 1. A negative value that
// rounds to zero loses its sign, so -0.001 gives 0 and not -0.
TEST(GroupedNumberTest, ThousandsAreGroupedAndDecimalsKeptShort) {
  const struct {
    double in;
    const char* out;
  } kCases[] = {{0, "0"},
                {7, "7"},
                {999, "999"},
                {1000, "1,000"},
                {1234567, "1,234,567"},
                {4950000, "4,950,000"},
                {1.5, "1.5"},
                {2.25, "2.25"},
                {0.999, "1"},
                {-1234, "-1,234"},
                {-0.001, "0"},
                {4294967295.0, "4,294,967,295"}};
  for (const auto& c : kCases) EXPECT_EQ(GroupedNumber(c.in), c.out) << c.in;
}

// The expected steps are the smallest of the 1, 2, 5 series that cover the maximum in five steps
// or fewer. For 11, 11 / 5 = 2.2 goes up to 5; for 260, 52 goes up to 100. A maximum of 0 still
// gets a step of 1.
TEST(TickStepTest, StepsAreOneTwoOrFiveTimesAPowerOfTen) {
  const struct {
    double max;
    double step;
  } kCases[] = {{0, 1},  {1, 0.2},  {7, 2},     {10, 2},
                {11, 5}, {100, 20}, {260, 100}, {4950000, 1000000}};
  for (const auto& c : kCases) EXPECT_DOUBLE_EQ(TickStep(c.max), c.step) << c.max;
  // Counts get no ticks between whole numbers.
  EXPECT_DOUBLE_EQ(TickStep(1, true), 1);
  // Without the whole-number flag this would be 0.5, from 2 / 5 = 0.4.
  EXPECT_DOUBLE_EQ(TickStep(2, true), 1);
  EXPECT_DOUBLE_EQ(TickStep(100, true), 20);
}

TEST(SvgChartTest, StackedBarsHaveAMarkPerNonZeroValueAndALegend) {
  Chart chart;
  chart.kind = ChartKind::kBars;
  chart.title = "Sessions";
  chart.xTitle = "day";
  chart.yTitle = "sessions";
  chart.categories = {"2016-03-14", "2016-03-15", "2016-03-16"};
  chart.series = {{"7.1.0.1", {3, 0, 2}}, {"7.2.0.1", {1, 4, 0}}};
  const std::string svg = RenderSvgChart(chart);
  EXPECT_EQ(svg.rfind("<svg", 0), 0u);
  // Six values, two of them zero, leave four marks; a zero gets no empty bar.
  EXPECT_EQ(Count(svg, "class=\"mark\""), 4u);
  EXPECT_NE(svg.find("data-marks=\"4\""), std::string::npos);
  EXPECT_EQ(Count(svg, "class=\"legend\""), 2u);
  EXPECT_NE(svg.find(">7.2.0.1</text>"), std::string::npos);
  EXPECT_NE(svg.find(">2016-03-15</text>"), std::string::npos);
  EXPECT_NE(svg.find(">sessions</text>"), std::string::npos);
  // The tallest stack is 4 (1 + 3 and 4 + 0): the axis reaches it.
  EXPECT_NE(svg.find(">4</text>"), std::string::npos);
  EXPECT_EQ(Count(svg, "</svg>"), 1u);
}

TEST(SvgChartTest, LinesHaveAPointPerCategoryAndSeries) {
  Chart chart;
  chart.kind = ChartKind::kLines;
  chart.categories = {"a", "b", "c", "d", "e"};
  // Unlike bars, lines mark zeros as well, and the series without values still gets its five
  // points: 3 series times 5 categories make 15.
  chart.series = {{"id 100", {1, 2, 3, 4, 5}}, {"id 200", {0, 0, 1, 0, 0}}, {"id 300", {}}};
  const std::string svg = RenderSvgChart(chart);
  EXPECT_EQ(Count(svg, "<circle class=\"mark\""), 15u);
  EXPECT_EQ(Count(svg, "<polyline"), 3u);
  EXPECT_NE(svg.find("data-marks=\"15\""), std::string::npos);
}

// A line needs two points to be visible, so a single category is drawn as bars even though the
// kind is kLines.
TEST(SvgChartTest, LinesThroughOneCategoryAreBarsSideBySide) {
  Chart chart;
  chart.kind = ChartKind::kLines;
  chart.categories = {"2016-03-14"};
  chart.series = {{"id 100", {1}}, {"id 200", {1}}, {"id 300", {2}}};
  const std::string svg = RenderSvgChart(chart);
  EXPECT_EQ(Count(svg, "<rect class=\"mark\""), 3u);
  EXPECT_EQ(Count(svg, "<polyline"), 0u);
  // Side by side, not stacked: the axis ends at the largest value.
  EXPECT_NE(svg.find(">2</text>"), std::string::npos);
  // Stacked, the bars would reach 1 + 1 + 2 = 4, so a label of 4 would show that they were piled
  // up.
  EXPECT_EQ(svg.find(">4</text>"), std::string::npos);
}

TEST(SvgChartTest, HostileNamesStayText) {
  Chart chart;
  chart.kind = ChartKind::kLines;
  chart.title = "\"><script>alert(1)</script>";
  chart.categories = {"</svg><script>x</script>"};
  chart.series = {{"<script>alert('a')</script>", {1}}, {"</svg>\"'", {2}}};
  const std::string svg = RenderSvgChart(chart);
  EXPECT_EQ(svg.find("<script"), std::string::npos);
  // The one match is the chart's own closing tag; a second would mean that a category or series
  // name had ended the drawing early.
  EXPECT_EQ(Count(svg, "</svg>"), 1u);
  EXPECT_NE(svg.find("&lt;script&gt;alert(&#39;a&#39;)&lt;/script&gt;"), std::string::npos);
  // The title also goes into an attribute, where an unescaped quote would end the value.
  EXPECT_NE(svg.find("aria-label=\"&quot;&gt;&lt;script&gt;"), std::string::npos);
}

TEST(SvgChartTest, ManyCategoriesGetOnlyTheLabelsThatFit) {
  Chart chart;
  chart.kind = ChartKind::kBars;
  for (int i = 0; i < 400; ++i) {
    chart.categories.push_back("c" + std::to_string(i));
  }
  chart.series = {{"n", std::vector<double>(400, 1.0)}};
  const std::string svg = RenderSvgChart(chart);
  EXPECT_EQ(Count(svg, "class=\"mark\""), 400u);
  // The category names all start with c, so this pattern picks out their labels and passes over
  // the numbers on the axis.
  const size_t labels = Count(svg, "text-anchor=\"middle\">c");
  EXPECT_GE(labels, 5u);
  // Allows one label per 70 units of width at most, while all 400 bars are still drawn.
  EXPECT_LE(labels, static_cast<size_t>(chart.width / 70));
  EXPECT_NE(svg.find(">c0</text>"), std::string::npos);
}

// A category without a series is not enough to draw: the chart says so in words and still reports
// its mark count, as 0.
TEST(SvgChartTest, NoDataIsAFrameWithoutMarks) {
  Chart chart;
  chart.categories = {"a"};
  const std::string svg = RenderSvgChart(chart);
  EXPECT_NE(svg.find(">no data</text>"), std::string::npos);
  EXPECT_NE(svg.find("data-marks=\"0\""), std::string::npos);
  EXPECT_EQ(Count(svg, "class=\"mark\""), 0u);
}

}  // namespace
}  // namespace etabul::dump
