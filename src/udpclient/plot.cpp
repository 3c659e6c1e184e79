/*
 * Turns measurement samples into the text of an SVG image and writes text to disk. rateSeries bins
 * arrivals into a Series, thin shortens a Series while keeping its extremes, and renderSvg draws
 * the Series and Band entries of each Panel. No state is kept between calls: each function works
 * from its arguments and, for the drawing, the layout constants. The image is built by appending
 * to one string, and SVG paints in document order, so moving an append can hide one element behind
 * another.
 */
#include "udpclient/plot.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr double WIDTH = 900;
constexpr double PANEL_HEIGHT = 260;
constexpr double TOP = 40;  // room for the title
// PANEL_TOP and PANEL_BOTTOM are taken out of PANEL_HEIGHT, so a plot area is 260 - 30 - 45 = 185
// high and 900 - 70 - 170 = 660 wide. The legend is drawn in the right margin.
constexpr double LEFT = 70, RIGHT = 170, PANEL_TOP = 30, PANEL_BOTTOM = 45;

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Serves element text and attribute values alike, which is why the double quote is replaced too. A
// single quote passes unchanged, so attributes must stay in double quotes.
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '"') {
      out += "&quot;";
    } else {
      out += c;
    }
  }
  return out;
}

// A step of 1, 2 or 5 times a power of ten that gives about five ticks over the span.
double tickStep(double span) {
  // Written as a negation so that NaN is caught as well; the logarithm below needs a positive
  // value.
  if (!(span > 0)) return 1;
  double raw = span / 5;
  // For a span of 105, raw is 21 and power 10; 10 and 20 are too small, so the step is 50 and the
  // ticks fall on 0, 50 and 100.
  double power = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (raw <= m * power) return m * power;
  }
  return 10 * power;
}

std::string tickText(double v, double step) {
  // A tick that sums to a hair off 0 reads as 0, not -0.
  if (std::fabs(v) < step * 1e-6) v = 0;
  char buf[32];
  // Just enough decimals to show the step: 0.2 gives ceil(0.70) = 1, 0.05 gives ceil(1.30) = 2.
  int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step)));
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

std::string renderSvg(const std::string& title, const std::vector<Panel>& panels) {
  double height = TOP + PANEL_HEIGHT * static_cast<double>(panels.size()) + 10;
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(WIDTH) + "\" height=\"" +
         num(height) + "\" viewBox=\"0 0 " + num(WIDTH) + " " + num(height) +
         "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += "<text x=\"" + num(WIDTH / 2) +
         "\" y=\"24\" text-anchor=\"middle\" font-size=\"15\" font-weight=\"bold\">" +
         escape(title) + "</text>\n";
  for (size_t p = 0; p < panels.size(); ++p) {
    const Panel& panel = panels[p];
    // The second panel (p = 1) runs from 40 + 260 + 30 = 330 to 40 + 520 - 45 = 515.
    double top = TOP + PANEL_HEIGHT * static_cast<double>(p) + PANEL_TOP;
    double bottom = TOP + PANEL_HEIGHT * static_cast<double>(p + 1) - PANEL_BOTTOM;
    double left = LEFT, right = WIDTH - RIGHT;
    // Ranges over every point; y from 0 so that rates and times are seen to scale.
    double x0 = INFINITY, x1 = -INFINITY, y0 = 0, y1 = -INFINITY;
    for (const Series& s : panel.Lines) {
      for (double x : s.X) {
        // One infinite value would make the scale useless, so only finite ones count towards the
        // range.
        if (std::isfinite(x)) x0 = std::min(x0, x), x1 = std::max(x1, x);
      }
      for (double y : s.Y) {
        if (std::isfinite(y)) y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
    }
    // Bands widen the x range too, so a phase without samples still shows.
    for (const Band& b : panel.Bands) x0 = std::min(x0, b.From), x1 = std::max(x1, b.To);
    // x0 is still infinite when there is neither a finite x nor a band; an empty panel then gets
    // the axis 0 to 1.
    if (!std::isfinite(x0)) x0 = 0, x1 = 1;
    // Time that starts just after 0 is drawn from 0.
    if (x0 > 0 && x0 < (x1 - x0) * 0.05) x0 = 0;
    // px divides by x1 - x0, so a range of a single x is widened to 1.
    if (!(x1 > x0)) x1 = x0 + 1;
    // Covers a panel without points and one whose values are all 0; py divides by y1 - y0.
    if (!std::isfinite(y1) || !(y1 > y0)) y1 = y0 + 1;
    // Headroom that keeps the highest point off the frame: a top of 100 becomes 105.
    y1 += (y1 - y0) * 0.05;
    auto px = [&](double x) { return left + (x - x0) / (x1 - x0) * (right - left); };
    // SVG's y grows downwards, so values are subtracted from the bottom edge: y0 lands on bottom,
    // y1 on top.
    auto py = [&](double y) { return bottom - (y - y0) / (y1 - y0) * (bottom - top); };
    // Written after all adjustments of the ranges, so the attributes hold the very values that px
    // and py use. A reader gets x back as x0 + (px - left) / (right - left) * (x1 - x0).
    svg += "<g class=\"panel\" data-title=\"" + escape(panel.Title) + "\" data-x0=\"" +
           std::to_string(x0) + "\" data-x1=\"" + std::to_string(x1) + "\" data-y0=\"" +
           std::to_string(y0) + "\" data-y1=\"" + std::to_string(y1) + "\" data-left=\"" +
           num(left) + "\" data-right=\"" + num(right) + "\" data-top=\"" + num(top) +
           "\" data-bottom=\"" + num(bottom) + "\">\n";
    svg += "<text x=\"" + num(left) + "\" y=\"" + num(top - 8) + "\" font-weight=\"bold\">" +
           escape(panel.Title) + "</text>\n";
    // Bands come before grid and series, since their opaque fill would cover anything drawn
    // earlier.
    for (size_t b = 0; b < panel.Bands.size(); ++b) {
      const Band& band = panel.Bands[b];
      svg += "<rect x=\"" + num(px(band.From)) + "\" y=\"" + num(top) + "\" width=\"" +
             num(px(band.To) - px(band.From)) + "\" height=\"" + num(bottom - top) + "\" fill=\"" +
             (b % 2 ? "#eef3fb" : "#f7f7f7") + "\"/>\n";
      svg += "<text x=\"" + num((px(band.From) + px(band.To)) / 2) + "\" y=\"" + num(top + 14) +
             "\" text-anchor=\"middle\" fill=\"#555\">" + escape(band.Label) + "</text>\n";
    }
    // Grid and ticks.
    double xs = tickStep(x1 - x0), ys = tickStep(y1 - y0);
    // Starts at the first multiple of the step not below y0. The sliver added to the limit keeps a
    // last tick that repeated addition has pushed a hair past y1.
    for (double y = std::ceil(y0 / ys) * ys; y <= y1 + ys * 1e-9; y += ys) {
      svg += "<line x1=\"" + num(left) + "\" x2=\"" + num(right) + "\" y1=\"" + num(py(y)) +
             "\" y2=\"" + num(py(y)) + "\" stroke=\"#ddd\"/>\n";
      // Text is placed by its baseline; 4 units down roughly centres the number on its grid line.
      svg += "<text x=\"" + num(left - 6) + "\" y=\"" + num(py(y) + 4) + "\" text-anchor=\"end\">" +
             tickText(y, ys) + "</text>\n";
    }
    for (double x = std::ceil(x0 / xs) * xs; x <= x1 + xs * 1e-9; x += xs) {
      svg += "<line x1=\"" + num(px(x)) + "\" x2=\"" + num(px(x)) + "\" y1=\"" + num(bottom) +
             "\" y2=\"" + num(bottom + 4) + "\" stroke=\"#333\"/>\n";
      svg += "<text x=\"" + num(px(x)) + "\" y=\"" + num(bottom + 17) +
             "\" text-anchor=\"middle\">" + tickText(x, xs) + "</text>\n";
    }
    svg += "<rect x=\"" + num(left) + "\" y=\"" + num(top) + "\" width=\"" + num(right - left) +
           "\" height=\"" + num(bottom - top) + "\" fill=\"none\" stroke=\"#333\"/>\n";
    svg += "<text x=\"" + num((left + right) / 2) + "\" y=\"" + num(bottom + 35) +
           "\" text-anchor=\"middle\">" + escape(panel.XLabel) + "</text>\n";
    svg += "<text transform=\"translate(" + num(left - 50) + "," + num((top + bottom) / 2) +
           ") rotate(-90)\" text-anchor=\"middle\">" + escape(panel.YLabel) + "</text>\n";
    // Series, each with its legend entry on the right.
    for (size_t k = 0; k < panel.Lines.size(); ++k) {
      const Series& s = panel.Lines[k];
      // A point that is not a number breaks a line in pieces.
      std::vector<std::string> pieces(1);
      for (size_t i = 0; i < s.X.size() && i < s.Y.size(); ++i) {
        if (!std::isfinite(s.X[i]) || !std::isfinite(s.Y[i])) {
          // Several bad points in a row open only one new piece, and bad points at the start open
          // none.
          if (!pieces.back().empty()) pieces.emplace_back();
          continue;
        }
        if (!pieces.back().empty()) pieces.back() += ' ';
        pieces.back() += num(px(s.X[i])) + "," + num(py(s.Y[i]));
      }
      const std::string& points = pieces.front();
      if (s.Dots) {
        // One path of tiny round-capped strokes: small to write, quick to draw.
        std::string d;
        for (size_t i = 0; i < s.X.size() && i < s.Y.size(); ++i) {
          d += "M" + num(px(s.X[i])) + " " + num(py(s.Y[i])) + "h0";
        }
        svg += "<path data-series=\"" + escape(s.Name) + "\" data-points=\"" + points + "\" d=\"" +
               d + "\" stroke=\"" + s.Color +
               "\" stroke-width=\"3\" stroke-linecap=\"round\" fill=\"none\"/>\n";
      } else {
        // All pieces carry the same data-series name, so a broken line has to be gathered from
        // several polylines.
        for (const std::string& piece : pieces) {
          svg += "<polyline data-series=\"" + escape(s.Name) + "\" points=\"" + piece +
                 "\" fill=\"none\" stroke=\"" + s.Color + "\" stroke-width=\"1.5\"/>\n";
        }
      }
      // Legend rows are 18 units apart: baselines at top + 10, top + 28 and so on, in the order of
      // Lines.
      double ly = top + 10 + 18 * static_cast<double>(k);
      svg += "<rect x=\"" + num(right + 12) + "\" y=\"" + num(ly - 8) +
             "\" width=\"12\" height=\"8\" fill=\"" + s.Color + "\"/>\n";
      svg += "<text x=\"" + num(right + 30) + "\" y=\"" + num(ly) + "\">" + escape(s.Name) +
             "</text>\n";
    }
    svg += "</g>\n";
  }
  svg += "</svg>\n";
  return svg;
}

Series thin(const Series& s, size_t most) {
  size_t n = std::min(s.X.size(), s.Y.size());
  // Below 2 there is no room for a lowest and highest pair, and most / 2 would be a division by
  // zero further down.
  if (n <= most || most < 2) return s;
  Series out = s;
  out.X.clear();
  out.Y.clear();
  // Each run gives up to two points, so there may be most / 2 runs, and the run length is rounded
  // up to stay within that. For n = 1000 and most = 100 it is 1049 / 50 = 20, which makes 50 runs
  // and at most 100 points.
  size_t run = (n + most / 2 - 1) / (most / 2);
  for (size_t i = 0; i < n; i += run) {
    size_t end = std::min(n, i + run);
    size_t lo = i, hi = i;
    for (size_t j = i; j < end; ++j) {
      if (s.Y[j] < s.Y[lo]) lo = j;
      if (s.Y[j] > s.Y[hi]) hi = j;
    }
    // The two are written in index order, not lowest first, so the points keep the order they had
    // in the input.
    for (size_t j : {std::min(lo, hi), std::max(lo, hi)}) {
      out.X.push_back(s.X[j]);
      out.Y.push_back(s.Y[j]);
      // A flat run has one point for both extremes, which must not be written twice.
      if (lo == hi) break;
    }
  }
  return out;
}

Series rateSeries(const std::string& name, const std::string& color,
                  const std::vector<std::pair<double, double>>& timeAndBytes, double binNs,
                  double endNs) {
  Series s{name, color, {}, {}, false};
  // The empty series still has its name and colour.
  if (!(binNs > 0) || !(endNs > 0)) return s;
  // Bins of one width that tile the span exactly: a short last bin, or one that gathered
  // whatever came after the end, would show a spike no path carried.
  size_t bins = std::max<size_t>(1, static_cast<size_t>(std::llround(endNs / binNs)));
  // With endNs = 1.04e9 and binNs = 1e8, 10.4 rounds to 10 bins, each 1.04e8 ns wide.
  double width = endNs / static_cast<double>(bins);
  std::vector<double> bytes(bins, 0);
  for (const auto& [t, b] : timeAndBytes) {
    if (t < 0 || t > endNs) continue;
    // An arrival at exactly endNs divides to `bins`, one past the end, so it is put in the last
    // bin.
    bytes[std::min(bins - 1, static_cast<size_t>(t / width))] += b;
  }
  for (size_t i = 0; i < bins; ++i) {
    s.X.push_back((static_cast<double>(i) + 0.5) * width / 1e9);
    // Bytes to bits, per second of bin width, to Mbit/s: 1,250,000 bytes in a bin of 0.1 s are 100
    // Mbit/s.
    s.Y.push_back(bytes[i] * 8 / (width / 1e9) / 1e6);
  }
  return s;
}

double spanOf(const std::vector<std::pair<double, double>>& timeAndBytes) {
  // Starting from 0 means that negative times never count; the samples need not be sorted.
  double end = 0;
  for (const auto& p : timeAndBytes) end = std::max(end, p.first);
  return end;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose writes out what is still buffered, so a full disk may show only here. It stands first
  // in the condition so that the file is closed even after a short write.
  return std::fclose(f) == 0 && ok;
}

bool writableFile(const std::string& path, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  std::fclose(f);
  return true;
}
