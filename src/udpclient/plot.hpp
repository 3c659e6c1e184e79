// Self-contained SVG charts of a run: panels of series over time, drawn without any library
// so that the client needs nothing more at run time.
#pragma once

#include <string>
#include <vector>

// One series of a panel: points (x, y) in the panel's units.
struct Series {
  std::string Name;
  std::string Color;
  std::vector<double> X, Y;
  bool Dots = false;  // dots for samples, a line for a rate or a level
};

// A stretch of the x axis with a label (a phase of a test), shaded.
struct Band {
  double From = 0, To = 0;
  std::string Label;
};

struct Panel {
  std::string Title;
  std::string XLabel, YLabel;
  std::vector<Series> Lines;
  std::vector<Band> Bands;
};

// Renders the panels one below the other. Every panel's group carries its axis ranges and
// plot area (data-x0, data-x1, data-y0, data-y1, data-left, data-right, data-top,
// data-bottom) and every series its name (data-series), so that a reader can map the drawn
// points back to the data.
std::string renderSvg(const std::string& title, const std::vector<Panel>& panels);

// Keeps at most about `most` points of a long series: for each run of points, the lowest
// and the highest, so that spikes stay visible.
Series thin(const Series& s, size_t most);

// Bits per second over arrivals (time in ns from the start, size in bytes) from 0 to endNs,
// in bins of equal width as near binNs as tiles the span: the bins' middles in seconds and
// their rates in Mbit/s. Arrivals after endNs are left out, so the caller's end covers them.
Series rateSeries(const std::string& name, const std::string& color,
                  const std::vector<std::pair<double, double>>& timeAndBytes, double binNs,
                  double endNs);

// The latest time of the samples (0 for none).
double spanOf(const std::vector<std::pair<double, double>>& timeAndBytes);

// Opens path for writing (creating it, or emptying it) to learn before a test whether its
// result can be written there; false with "cannot write PATH: reason" if not.
bool writableFile(const std::string& path, std::string& error);

// Writes text to path; false if it could not be written.
bool writeFile(const std::string& path, const std::string& text);
