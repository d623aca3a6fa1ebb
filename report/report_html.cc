/*
 * Builds the report page as one string. report_html escapes the title once and uses it for both
 * the title element and the heading, then appends what chart and table return. Both read the same
 * report_result and leave it as it is, so the groups must already be merged, ordered and cut. The
 * chart gathers its own sums by axis value and series before it draws, since the scale depends on
 * the highest stack, while the table prints the groups in the order they stand.
 */
#include "report/report_html.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "report/report_text.h"

namespace {

// Colours apart for the eye and for a test that counts them.
const char* const PALETTE[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                               "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
// The modulus for picking a colour: the eleventh series has index 10, and 10 % 10 gives the first
// colour again.
constexpr size_t PALETTE_SIZE = sizeof PALETTE / sizeof PALETTE[0];

// Pixels around the plot: LEFT makes room for the tick labels, AXIS_BELOW for the slanted labels
// and the axis name. The legend therefore starts at 24 + 320 + 110 = 454.
constexpr int LEFT = 100, RIGHT = 24, TOP = 24, PLOT_HEIGHT = 320, AXIS_BELOW = 110, LEGEND_ROW = 20;

// A coordinate with one decimal. SVG needs a point as the decimal mark, which snprintf writes in
// the default C locale.
std::string number(double v) {
  char text[32];
  snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// Plain text, which the caller must escape. The sums are those of the whole period, so with a
// top-N cut they can exceed what the bars and rows add up to.
std::string title_of(const report_result& r, const report_period& p, bool human) {
  auto size = [&](uint64_t b) { return human ? human_bytes(b) : std::to_string(b) + " bytes"; };
  return "Tollmark report " + civil_text(p.from) + " to " + civil_text(p.to) + ": " + size(r.totals.bytes_in) +
         " in, " + size(r.totals.bytes_out) + " out, " + std::to_string(r.totals.records) + " records";
}

// Works in two passes: the groups are summed by axis value and series, then the highest stack sets
// the scale for drawing. It reads r.by[x_key] whatever the search finds, so r.by must not be
// empty.
std::string chart(const report_result& r, bool human) {
  size_t x_key = 0;
  for (size_t i = 0; i < r.by.size(); ++i)
    if (r.by[i] == report_key::day || r.by[i] == report_key::hour) {
      // The first time key wins: with day and hour both asked for, in that order, the days lie
      // along the axis and the hours become the series.
      x_key = i;
      break;
    }
  const bool series_key = r.by.size() > 1;
  // The key that is not on the axis: for account, day the axis is key 1 and the series key 0. With
  // a single key this is 1, past the end of r.by, so it may be used only where series_key is true.
  const size_t s_key = x_key == 0 ? 1 : 0;
  std::vector<std::string> xs, series;
  std::map<std::pair<std::string, std::string>, uint64_t> value;
  for (const report_group& g : r.groups) {
    const std::string& x = g.keys[x_key];
    const std::string s = series_key ? shown_key(r.by[s_key], g.keys[s_key]) : "all";
    if (std::find(xs.begin(), xs.end(), x) == xs.end()) xs.push_back(x);
    // Series keep the order in which the groups first name them. That order fixes their colour,
    // their place in the stack and their legend row.
    if (std::find(series.begin(), series.end(), s) == series.end()) series.push_back(s);
    value[{x, s}] += g.figures.bytes_in;
  }
  // The groups may be ordered by account or by bytes, so time order is restored here. Days and
  // hours are zero-padded from the year down, so text order is time order. A day without a group
  // gets no slot.
  std::sort(xs.begin(), xs.end());
  uint64_t highest = 0;
  for (const std::string& x : xs) {
    uint64_t stack = 0;
    // count comes first because value[...] alone would insert a zero for a missing pair, and the
    // drawing loop would then find it and emit an empty bar.
    for (const std::string& s : series) stack += value.count({x, s}) ? value[{x, s}] : 0;
    highest = std::max(highest, stack);
  }
  // Past 62 values the slots narrow: 62 take 62 * 24 = 1488 pixels, 63 take 63 * 10 = 630.
  const int slot = xs.size() > 62 ? 10 : 24;
  const int plot_width = std::max(480, static_cast<int>(xs.size()) * slot);
  const int width = LEFT + plot_width + RIGHT;
  const int legend_top = TOP + PLOT_HEIGHT + AXIS_BELOW;
  const int height = legend_top + static_cast<int>(series.size()) * LEGEND_ROW + 12;
  // Pixels per byte. With no traffic it is 0, which avoids a division by zero and leaves every
  // tick on the base line.
  const double scale = highest > 0 ? static_cast<double>(PLOT_HEIGHT) / static_cast<double>(highest) : 0.0;
  const double bar = slot * 0.7;
  const std::string x_name = report_key_name(r.by[x_key]);

  std::string svg = "<svg id=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
                    "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " +
                    std::to_string(height) + "\">\n";
  svg += "<rect x=\"0\" y=\"0\" width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) +
         "\" fill=\"#ffffff\"/>\n";
  // Axes, ticks and their labels.
  const int base = TOP + PLOT_HEIGHT;
  svg += "<line class=\"axis\" x1=\"" + std::to_string(LEFT) + "\" y1=\"" + std::to_string(TOP) + "\" x2=\"" +
         std::to_string(LEFT) + "\" y2=\"" + std::to_string(base) + "\"/>\n";
  svg += "<line class=\"axis\" x1=\"" + std::to_string(LEFT) + "\" y1=\"" + std::to_string(base) + "\" x2=\"" +
         std::to_string(LEFT + plot_width) + "\" y2=\"" + std::to_string(base) + "\"/>\n";
  for (int t = 0; t <= 4; ++t) {
    // Dividing before multiplying keeps the product within 64 bits. The last tick adds the
    // remainder so that it equals the highest stack: for 10 the ticks are 0, 2, 4, 6 and 10.
    const uint64_t tick = highest / 4 * static_cast<uint64_t>(t) + (t == 4 ? highest % 4 : 0);
    // SVG's y grows downwards, so larger values are subtracted from the base line.
    const double y = base - static_cast<double>(tick) * scale;
    svg += "<text class=\"tick\" x=\"" + std::to_string(LEFT - 6) + "\" y=\"" + number(y + 4) +
           "\" text-anchor=\"end\">" + html_escape(human_bytes(tick)) + "</text>\n";
  }
  svg += "<text class=\"label\" transform=\"translate(16," + std::to_string(TOP + PLOT_HEIGHT / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">bytes in</text>\n";
  svg += "<text class=\"label\" x=\"" + std::to_string(LEFT + plot_width / 2) + "\" y=\"" +
         std::to_string(legend_top - 12) + "\" text-anchor=\"middle\">" + html_escape(x_name) + "</text>\n";
  for (size_t i = 0; i < xs.size(); ++i) {
    // Centres the bar in its slot: with a slot of 24 the bar is 16.8 wide and the first starts at
    // 100 + 3.6 = 103.6.
    const double x = LEFT + static_cast<double>(i) * slot + (slot - bar) / 2;
    // The upper edge of the stack so far; each series moves it up by its height and draws from
    // there.
    double top = base;
    for (size_t s = 0; s < series.size(); ++s) {
      const auto found = value.find({xs[i], series[s]});
      // A series without traffic here leaves the stack as it was. The index s still advances, so
      // colours stay matched to the legend.
      if (found == value.end()) continue;
      const double h = static_cast<double>(found->second) * scale;
      top -= h;
      // Coordinates are rounded to a tenth of a pixel, so a small value can be drawn with height
      // 0.0; data-bytes still holds its exact figure.
      svg += "<rect class=\"bar\" x=\"" + number(x) + "\" y=\"" + number(top) + "\" width=\"" + number(bar) +
             "\" height=\"" + number(h) + "\" fill=\"" + PALETTE[s % PALETTE_SIZE] + "\" data-series=\"" +
             html_escape(series[s]) + "\" data-x=\"" + html_escape(xs[i]) + "\" data-bytes=\"" +
             std::to_string(found->second) + "\"><title>" + html_escape(series[s] + " " + xs[i] + ": ") +
             std::to_string(found->second) + " bytes in</title></rect>\n";
    }
    // Every label when they fit, else about one in eight.
    const size_t every = xs.size() > 62 ? 8 : 1;
    if (i % every == 0) {
      const double cx = x + bar / 2;
      // The translation comes first, so the text turns about its own start just below the axis and
      // slopes down to the right.
      svg += "<text class=\"tick\" transform=\"translate(" + number(cx + 4) + "," + std::to_string(base + 8) +
             ") rotate(60)\">" + html_escape(xs[i]) + "</text>\n";
    }
  }
  // Must run over series in the same order and with the same modulus as the bars, or the colours
  // would name the wrong series.
  for (size_t s = 0; s < series.size(); ++s) {
    const int y = legend_top + static_cast<int>(s) * LEGEND_ROW;
    svg += "<rect class=\"key\" x=\"" + std::to_string(LEFT) + "\" y=\"" + std::to_string(y) +
           "\" width=\"14\" height=\"14\" fill=\"" + PALETTE[s % PALETTE_SIZE] + "\"/>";
    svg += "<text class=\"legend\" x=\"" + std::to_string(LEFT + 20) + "\" y=\"" + std::to_string(y + 12) + "\">" +
           html_escape((series_key ? std::string(report_key_name(r.by[s_key])) + " " : std::string()) + series[s]) +
           "</text>\n";
  }
  return svg + "</svg>\n";
}

// The header, the group rows and the total row each test account and with_live in the same order.
// A column added to one must be added to all three, or the cells shift.
std::string table(const report_result& r, bool human) {
  const bool account = std::find(r.by.begin(), r.by.end(), report_key::account) != r.by.end();
  auto size = [&](uint64_t b) { return human ? human_bytes(b) : std::to_string(b); };
  std::string out = "<table>\n<tr>";
  for (report_key k : r.by) out += "<th>" + html_escape(report_key_name(k)) + "</th>";
  out += "<th>bytes in</th><th>bytes out</th><th>records</th>";
  if (account) out += "<th>c_limit</th>";
  out += "<th>archive</th>";
  if (r.with_live) out += "<th>live</th>";
  out += "</tr>\n";
  for (const report_group& g : r.groups) {
    out += "<tr class=\"group\">";
    for (size_t i = 0; i < r.by.size(); ++i) out += "<td>" + html_escape(shown_key(r.by[i], g.keys[i])) + "</td>";
    // The attribute keeps the exact count even when the cell shows a rounded, human-readable size.
    out += "<td class=\"n\" data-bytes-in=\"" + std::to_string(g.figures.bytes_in) + "\">" + size(g.figures.bytes_in) +
           "</td><td class=\"n\">" + size(g.figures.bytes_out) + "</td><td class=\"n\">" +
           std::to_string(g.figures.records) + "</td>";
    // A dash means no credit is known, which is not the same as a credit of 0.
    if (account) out += "<td class=\"n\">" + (g.c_limit ? std::to_string(*g.c_limit) : std::string("-")) + "</td>";
    out += std::string("<td>") + (g.figures.from_archive ? "yes" : "-") + "</td>";
    if (r.with_live) out += std::string("<td>") + (g.figures.live ? "yes" : "-") + "</td>";
    out += "</tr>\n";
  }
  // The label fills the first key's column, so the loop below pads from the second key on.
  out += "<tr class=\"total\"><td>TOTAL</td>";
  for (size_t i = 1; i < r.by.size(); ++i) out += "<td></td>";
  out += "<td class=\"n\">" + size(r.totals.bytes_in) + "</td><td class=\"n\">" + size(r.totals.bytes_out) +
         "</td><td class=\"n\">" + std::to_string(r.totals.records) + "</td>";
  // Credits are not summed; the empty cell only keeps the columns aligned.
  if (account) out += "<td></td>";
  out += std::string("<td>") + (r.totals.from_archive ? "yes" : "-") + "</td>";
  if (r.with_live) out += std::string("<td>") + (r.totals.live ? "yes" : "-") + "</td>";
  out += "</tr>\n</table>\n";
  for (const std::string& note : report_footnotes(r)) out += "<p>" + html_escape(note) + ".</p>\n";
  return out;
}

}  // namespace

// Works in one pass over the input, so the & of an entity it has just written is not escaped
// again. Calling it twice on a text would do that: < becomes &lt; and then &amp;lt;. Bytes of
// multi-byte UTF-8 characters pass through unchanged.
std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string report_html(const report_result& result, const report_period& period, bool human) {
  const std::string title = html_escape(title_of(result, period, human));
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
         "</title>\n<style>\n"
         "body { margin: 8px; font: 13px sans-serif; color: #222; background: #ffffff; }\n"
         "h1 { font-size: 15px; margin: 0 0 8px 0; }\n"
         "svg .axis { stroke: #222; stroke-width: 1; }\n"
         "svg text { font: 11px sans-serif; fill: #222; }\n"
         "svg .label { font-size: 12px; }\n"
         "table { border-collapse: collapse; margin-top: 12px; }\n"
         "th, td { border: 1px solid #ccc; padding: 2px 8px; }\n"
         "td.n { text-align: right; font-variant-numeric: tabular-nums; }\n"
         "tr.total td { font-weight: bold; }\n"
         "</style>\n</head>\n<body>\n<h1>" +
         title + "</h1>\n" + chart(result, human) + table(result, human) + "</body>\n</html>\n";
}
