/*
 * Turns a Chart into the text of one SVG element: stacked bars, bars side by side, or lines with
 * dots. RenderSvgChart first fixes the layout, then gets the y scale from the largest value
 * through TickStep, and then appends grid, axes, marks, titles and legend to a body string; what
 * is appended later is painted over what came before. The opening tag is written after the body is
 * built, because it carries the number of marks drawn. The chart's texts go through MarkupText,
 * the numbers a reader sees through GroupedNumber and the coordinates through Num. No state is
 * kept between calls.
 */
#include "svg_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "dump_format.h"

namespace etabul::dump {

namespace {

// Ten colours that stay apart for most kinds of colour blindness.
const char* const kPalette[] = {"#4e79a7", "#f28e2b", "#59a14f", "#e15759", "#76b7b2",
                                "#edc948", "#b07aa1", "#ff9da7", "#9c755f", "#bab0ac"};
// Colours are picked by series index modulo this, so an eleventh series gets the first colour
// again.
constexpr size_t kPaletteSize = sizeof kPalette / sizeof kPalette[0];

constexpr int kMarginLeft = 78;  // room for the y tick labels and the y title
constexpr int kMarginRight = 16;
constexpr int kMarginTop = 12;
constexpr int kMarginBottom = 46;  // x tick labels and the x title
constexpr int kLegendRow = 20;
constexpr int kLabelWidth = 76;  // room one x tick label needs
constexpr double kMaxBarWidth = 56;

std::string Num(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// A series shorter than the categories, or a NaN or infinite value, counts as 0, so neither the
// scale nor a coordinate can become non-finite through it.
double ValueAt(const ChartSeries& s, size_t i) {
  return i < s.values.size() && std::isfinite(s.values[i]) ? s.values[i] : 0.0;
}

// Legend items in rows; returns the number of rows used for the width.
int LegendRows(const Chart& chart, std::vector<int>* rowOf, std::vector<int>* xOf) {
  // Both vectors are appended to, one entry per series, so they must come in empty for their
  // indexes to match chart.series.
  int rows = 0;
  int x = kMarginLeft;
  for (const ChartSeries& s : chart.series) {
    // An estimate, as no font is measured: 24 for the colour square and its gap, 7 per byte of
    // name up to 40 bytes. A name of 10 bytes takes 94.
    const int w = 24 + 7 * static_cast<int>(std::min<size_t>(s.name.size(), 40));
    // The test for rows == 0 opens the first row even when its item is wider than the chart. At
    // width 400 the limit is 384: items of 94 start at 78, 184 and 290, and the fourth would end
    // at 490, so it opens a new row.
    if (rows == 0 || x + w > chart.width - kMarginRight) {
      ++rows;
      x = kMarginLeft;
    }
    rowOf->push_back(rows - 1);
    xOf->push_back(x);
    x += w + 12;
  }
  return rows;
}

}  // namespace

// Makes text fit for both element content and quoted attributes, hence both kinds of quotes are
// escaped. Invalid UTF-8 is replaced first, since a single bad byte makes an XML document
// unreadable.
std::string MarkupText(std::string_view text) {
  const std::string valid = IsValidUtf8(text) ? std::string(text) : ReplaceInvalidUtf8(text);
  std::string out;
  out.reserve(valid.size() + 16);
  for (const char c : valid) {
    // Where char is signed, the bytes of a multi-byte character are negative and would pass for
    // control characters in the range test below.
    const unsigned char b = static_cast<unsigned char>(c);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // XML forbids most control characters even as references, so they are spelled out visibly:
        // an escape byte becomes \x1b. Tab and newline stay.
        if ((b < 0x20 && c != '\t' && c != '\n') || b == 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", b);
          out += hex;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Commas between thousands and at most two decimals: 1234.5 gives 1,234.5.
std::string GroupedNumber(double value) {
  if (!std::isfinite(value)) return "-";
  const bool negative = value < 0;
  const double magnitude = std::fabs(value);
  const double whole = std::floor(magnitude);
  long long cents = std::llround((magnitude - whole) * 100.0);
  unsigned long long integer = static_cast<unsigned long long>(whole);
  // Rounding can reach a full unit: 2.999 splits into 2 and 100 hundredths, which must carry to 3.
  if (cents == 100) {
    ++integer;
    cents = 0;
  }
  std::string digits = std::to_string(integer);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: in 1234567 before the 2 and
    // before the 5.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  if (cents != 0) {
    char text[8];
    // A trailing zero is dropped, a leading one kept: 50 hundredths print as .5, but 5 as .05.
    std::snprintf(text, sizeof text, cents % 10 == 0 ? ".%01lld" : ".%02lld",
                  cents % 10 == 0 ? cents / 10 : cents);
    out += text;
  }
  // The sign depends on the rounded value, so -0.001 prints as 0, not -0.
  return negative && (integer != 0 || cents != 0) ? "-" + out : out;
}

// The distance between y ticks: a fifth of the maximum, rounded up to 1, 2, 5 or 10 times a power
// of ten. For 230 the fifth is 46, or 4.6 times 10, which gives 50.
double TickStep(double maxValue, bool wholeNumbers) {
  if (!(maxValue > 0) || !std::isfinite(maxValue)) return 1.0;
  // Small counts would otherwise get fractional ticks: a maximum of 2 gives 0.5. Above 5 the fifth
  // exceeds 1, so the step is whole anyway.
  if (wholeNumbers && maxValue <= 5) return 1.0;
  const double raw = maxValue / 5.0;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  const double fraction = raw / power;
  const double nice = fraction <= 1.0 ? 1.0 : fraction <= 2.0 ? 2.0 : fraction <= 5.0 ? 5.0 : 10.0;
  return nice * power;
}

std::string RenderSvgChart(const Chart& chart) {
  const size_t n = chart.categories.size();
  // Lines through one category would be dots on top of each other: bars side
  // by side show it.
  const bool grouped = chart.kind == ChartKind::kLines && n == 1 && chart.series.size() > 1;
  std::vector<int> rowOf, xOf;
  // A single series has no legend; rowOf then stays empty and the legend loop at the end draws
  // nothing.
  const int legendRows = chart.series.size() > 1 ? LegendRows(chart, &rowOf, &xOf) : 0;
  const int legendHeight = legendRows * kLegendRow;
  // The legend adds to the height instead of shrinking the plot: with height 300 and two rows the
  // total is 340 and the plot keeps its 242.
  const int totalHeight = chart.height + legendHeight;
  const int plotTop = kMarginTop + legendHeight;
  const int plotBottom = totalHeight - kMarginBottom;
  const int plotLeft = kMarginLeft;
  const int plotRight = chart.width - kMarginRight;
  const double plotWidth = plotRight - plotLeft;
  const double plotHeight = plotBottom - plotTop;

  // The largest value the y axis must reach: a stack's sum for bars.
  double maxValue = 0;
  for (size_t i = 0; i < n; ++i) {
    double stack = 0;
    for (const ChartSeries& s : chart.series) {
      const double v = std::max(0.0, ValueAt(s, i));
      // Values 3 and 4 need an axis up to 7 when stacked, but only up to 4 side by side or as
      // lines.
      if (chart.kind == ChartKind::kBars && !grouped) {
        stack += v;
      } else {
        stack = std::max(stack, v);
      }
    }
    maxValue = std::max(maxValue, stack);
  }
  const double step = TickStep(maxValue, chart.wholeNumbers);
  // The axis ends on a whole step: 230 with step 50 gives 250. The small subtraction stops a
  // rounding error just above a whole quotient from adding an empty step. The result is above zero
  // even without data, which yOf needs as its divisor.
  const double top = maxValue > 0 ? std::ceil(maxValue / step - 1e-9) * step : step;
  auto yOf = [&](double v) { return plotBottom - v / top * plotHeight; };

  std::string svg;
  svg.reserve(4096 + n * chart.series.size() * 120);
  size_t marks = 0;
  std::string body;

  // Grid lines and y tick labels.
  for (int t = 0; t * step <= top + step * 1e-9; ++t) {
    // Multiplied rather than summed up, so rounding errors do not build up from tick to tick.
    const double v = t * step;
    const std::string y = Num(yOf(v));
    body += "<line class=\"grid\" x1=\"" + Num(plotLeft) + "\" x2=\"" + Num(plotRight) +
            "\" y1=\"" + y + "\" y2=\"" + y + "\"/>";
    body += "<text class=\"tick\" x=\"" + Num(plotLeft - 6) + "\" y=\"" + y +
            "\" text-anchor=\"end\" dominant-baseline=\"middle\">" + GroupedNumber(v) + "</text>";
  }
  // Axes.
  body += "<line class=\"axis\" x1=\"" + Num(plotLeft) + "\" x2=\"" + Num(plotRight) + "\" y1=\"" +
          Num(plotBottom) + "\" y2=\"" + Num(plotBottom) + "\"/>";
  body += "<line class=\"axis\" x1=\"" + Num(plotLeft) + "\" x2=\"" + Num(plotLeft) + "\" y1=\"" +
          Num(plotTop) + "\" y2=\"" + Num(plotBottom) + "\"/>";

  // Handled apart because the slot width below divides by n.
  if (n == 0 || chart.series.empty()) {
    body += "<text class=\"empty\" x=\"" + Num((plotLeft + plotRight) / 2.0) + "\" y=\"" +
            Num((plotTop + plotBottom) / 2.0) + "\" text-anchor=\"middle\">no data</text>";
  } else {
    const double slot = plotWidth / static_cast<double>(n);
    auto xCenter = [&](size_t i) { return plotLeft + slot * (static_cast<double>(i) + 0.5); };
    // X tick labels: as many as fit, evenly spaced, the first always.
    const size_t every =
        std::max<size_t>(1, static_cast<size_t>(std::ceil(kLabelWidth / std::max(slot, 1e-9))));
    // With 30 categories on a plot 506 wide a slot is about 16.9, so every fifth category is
    // labelled.
    for (size_t i = 0; i < n; i += every) {
      body += "<text class=\"tick\" x=\"" + Num(xCenter(i)) + "\" y=\"" + Num(plotBottom + 16) +
              "\" text-anchor=\"middle\">" + MarkupText(chart.categories[i]) + "</text>";
    }
    if (grouped) {
      const size_t k = chart.series.size();
      // The group takes at most 80% of the slot and is centred in it by left.
      const double barWidth = std::min(kMaxBarWidth, slot * 0.8 / static_cast<double>(k));
      const double left = xCenter(0) - barWidth * static_cast<double>(k) / 2;
      for (size_t j = 0; j < k; ++j) {
        const double v = std::max(0.0, ValueAt(chart.series[j], 0));
        const double y1 = yOf(v);
        // The minimum height of 0.5 keeps a zero visible as a sliver, and it counts as a mark.
        body += "<rect class=\"mark\" fill=\"" + std::string(kPalette[j % kPaletteSize]) +
                "\" x=\"" + Num(left + barWidth * static_cast<double>(j)) + "\" y=\"" + Num(y1) +
                "\" width=\"" + Num(barWidth * 0.9) + "\" height=\"" +
                Num(std::max(0.5, plotBottom - y1)) + "\"><title>" +
                MarkupText(chart.categories[0]) + ", " + MarkupText(chart.series[j].name) + ": " +
                GroupedNumber(v) + "</title></rect>";
        ++marks;
      }
    } else if (chart.kind == ChartKind::kBars) {
      const double barWidth = std::min(kMaxBarWidth, std::max(1.0, slot * 0.8));
      for (size_t i = 0; i < n; ++i) {
        double base = 0;
        for (size_t k = 0; k < chart.series.size(); ++k) {
          const double v = std::max(0.0, ValueAt(chart.series[k], i));
          // Unlike in the grouped bars, a zero is left out here; the minimum height would
          // otherwise add a sliver to the stack.
          if (v <= 0) continue;
          // SVG's y grows downwards, so the top edge comes from the upper value: 4 stacked on 3
          // spans yOf(7) to yOf(3).
          const double y1 = yOf(base + v);
          const double y0 = yOf(base);
          body += "<rect class=\"mark\" fill=\"" + std::string(kPalette[k % kPaletteSize]) +
                  "\" x=\"" + Num(xCenter(i) - barWidth / 2) + "\" y=\"" + Num(y1) + "\" width=\"" +
                  Num(barWidth) + "\" height=\"" + Num(std::max(0.5, y0 - y1)) + "\"><title>" +
                  MarkupText(chart.categories[i]) +
                  (chart.series.size() > 1 ? ", " + MarkupText(chart.series[k].name) : "") + ": " +
                  GroupedNumber(v) + "</title></rect>";
          base += v;
          ++marks;
        }
      }
    } else {
      const double radius = slot >= 8 ? 3.0 : 2.0;
      for (size_t k = 0; k < chart.series.size(); ++k) {
        const std::string colour = kPalette[k % kPaletteSize];
        std::string points;
        for (size_t i = 0; i < n; ++i) {
          points += Num(xCenter(i)) + "," + Num(yOf(ValueAt(chart.series[k], i))) + " ";
        }
        // The line goes in before its dots so that they lie on top and their titles answer to the
        // pointer.
        body += "<polyline class=\"line\" fill=\"none\" stroke=\"" + colour + "\" points=\"" +
                points + "\"/>";
        for (size_t i = 0; i < n; ++i) {
          const double v = ValueAt(chart.series[k], i);
          body += "<circle class=\"mark\" fill=\"" + colour + "\" cx=\"" + Num(xCenter(i)) +
                  "\" cy=\"" + Num(yOf(v)) + "\" r=\"" + Num(radius) + "\"><title>" +
                  MarkupText(chart.categories[i]) + ", " + MarkupText(chart.series[k].name) + ": " +
                  GroupedNumber(v) + "</title></circle>";
          ++marks;
        }
      }
    }
  }

  // Axis titles.
  if (!chart.xTitle.empty()) {
    body += "<text class=\"title\" x=\"" + Num((plotLeft + plotRight) / 2.0) + "\" y=\"" +
            Num(totalHeight - 8) + "\" text-anchor=\"middle\">" + MarkupText(chart.xTitle) +
            "</text>";
  }
  if (!chart.yTitle.empty()) {
    const std::string cy = Num((plotTop + plotBottom) / 2.0);
    // Turned about its own anchor point, so the title stays centred on the plot's height.
    body += "<text class=\"title\" x=\"14\" y=\"" + cy + "\" text-anchor=\"middle\" " +
            "transform=\"rotate(-90 14 " + cy + ")\">" + MarkupText(chart.yTitle) + "</text>";
  }
  // Legend, over the plot.
  for (size_t k = 0; k < rowOf.size(); ++k) {
    const double y = kMarginTop + rowOf[k] * kLegendRow;
    std::string name = chart.series[k].name;
    if (name.size() > 40) {
      // 37 bytes and three dots make the 40 that LegendRows allowed for. The cut moves back over
      // UTF-8 continuation bytes, so a character that straddles it is dropped whole.
      size_t cut = 37;
      while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
      name = name.substr(0, cut) + "...";
    }
    // The same index and modulo as for the marks, which is what ties a name to its colour.
    body += "<g class=\"legend\"><rect x=\"" + Num(xOf[k]) + "\" y=\"" + Num(y) +
            "\" width=\"12\" height=\"12\" fill=\"" + kPalette[k % kPaletteSize] +
            "\"/><text x=\"" + Num(xOf[k] + 18) + "\" y=\"" + Num(y + 10) + "\">" +
            MarkupText(name) + "</text></g>";
  }

  svg += "<svg class=\"chart\" role=\"img\" width=\"" + std::to_string(chart.width) +
         "\" height=\"" + std::to_string(totalHeight) + "\" viewBox=\"0 0 " +
         std::to_string(chart.width) + " " + std::to_string(totalHeight) + "\" aria-label=\"" +
         MarkupText(chart.title) + "\" data-marks=\"" + std::to_string(marks) + "\">";
  svg += body;
  svg += "</svg>";
  return svg;
}

}  // namespace etabul::dump
