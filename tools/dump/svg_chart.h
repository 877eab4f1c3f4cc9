// A small chart writer for the HTML report: bar charts (stacked when there are
// several series) and line charts as inline SVG, with axes, tick labels, axis
// titles and a legend. No script, no external font or style: the markup is
// complete in itself. Every text that goes into the markup is escaped, so a
// series name or a category taken from a log file stays text.
//
// Each data point is drawn as an element of class "mark" (a bar segment or a
// point on a line) with a <title> tooltip, and the <svg> carries the number of
// marks in data-marks, so a page can be checked for charts without data.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace etabul::dump {

// Text for HTML or SVG content and attribute values: & < > " ' become
// character references, invalid UTF-8 becomes U+FFFD, and control
// characters other than tab and line feed are shown as \xNN.
std::string MarkupText(std::string_view text);

// A number with its thousands grouped by commas: 1,234,567; at most two
// decimals, none for whole numbers.
std::string GroupedNumber(double value);

struct ChartSeries {
  std::string name;
  std::vector<double> values;  // one per category; missing values count as 0
};

enum class ChartKind {
  kBars,   // one bar per category, the series stacked in it
  kLines,  // one line per series, a point per category
};

struct Chart {
  ChartKind kind = ChartKind::kBars;
  std::string title;   // for screen readers (aria-label) and the tooltip
  std::string xTitle;  // under the x axis
  std::string yTitle;  // beside the y axis
  std::vector<std::string> categories;
  std::vector<ChartSeries> series;
  int width = 1180;
  int height = 300;          // of the plot and its axes, without the legend
  bool wholeNumbers = true;  // counts: no ticks between whole numbers
};

// The chart as one <svg> element. A chart without categories or series is a
// frame that says "no data" (and has no marks).
std::string RenderSvgChart(const Chart& chart);

// The step between the y axis ticks for values up to maxValue: 1, 2 or 5
// times a power of ten, giving about five ticks (1 for a maxValue of 0);
// at least 1 for whole numbers.
double TickStep(double maxValue, bool wholeNumbers = false);

}  // namespace etabul::dump
