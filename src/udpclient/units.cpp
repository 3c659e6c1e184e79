#include "udpclient/units.hpp"

#include <cmath>
#include <cstdio>

std::optional<uint64_t> parseRate(std::string_view text) {
  uint64_t whole = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    auto digit = static_cast<uint64_t>(text[i] - '0');
    if (whole > (UINT64_MAX - digit) / 10) return std::nullopt;
    whole = whole * 10 + digit;
  }
  if (i == 0) return std::nullopt;
  // The fraction is kept as digits so that 1.1G scales without rounding error.
  std::string fraction;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) fraction += text[i];
    if (fraction.empty()) return std::nullopt;
  }
  int exponent = 0;
  if (i < text.size()) {
    switch (text[i]) {
      case 'k':
      case 'K':
        exponent = 3;
        break;
      case 'm':
      case 'M':
        exponent = 6;
        break;
      case 'g':
      case 'G':
        exponent = 9;
        break;
      default:
        return std::nullopt;
    }
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  uint64_t scale = 1;
  for (int e = 0; e < exponent; ++e) scale *= 10;
  if (whole > UINT64_MAX / scale) return std::nullopt;
  uint64_t value = whole * scale;
  // Digits of the fraction beyond the scale are below one bit per second and dropped.
  uint64_t place = scale;
  for (char c : fraction) {
    place /= 10;
    if (place == 0) break;
    uint64_t add = static_cast<uint64_t>(c - '0') * place;
    if (value > UINT64_MAX - add) return std::nullopt;
    value += add;
  }
  return value;
}

namespace {

// Three significant digits; a value that rounds up to 1000 moves to the next unit, so that
// 999.7 kbit/s reads "1.00 Mbit/s", never "1000 kbit/s".
std::string scaled(double v, const double* steps, const char* const* units, size_t n) {
  double a = std::fabs(v);
  size_t k = 0;
  while (k + 1 < n && a >= steps[k + 1]) ++k;
  double x = v / steps[k];
  if (std::fabs(x) >= 999.5 && k + 1 < n) x = v / steps[++k];
  double ax = std::fabs(x);
  const char* format = ax >= 99.95 ? "%.0f %s" : ax >= 9.995 ? "%.1f %s" : "%.2f %s";
  char buf[48];
  std::snprintf(buf, sizeof buf, format, x, units[k]);
  return buf;
}

}  // namespace

std::string formatRate(double bps) {
  // Zero is zero, not "0.00 bit/s".
  if (std::fabs(bps) < 0.005) return "0 bit/s";
  static constexpr double steps[] = {1, 1e3, 1e6, 1e9};
  static constexpr const char* units[] = {"bit/s", "kbit/s", "Mbit/s", "Gbit/s"};
  return scaled(bps, steps, units, 4);
}

std::string formatNanos(double ns) {
  // A difference that rounds to nothing reads "0 ns", never "-0.00 ns".
  if (std::fabs(ns) < 0.005) return "0 ns";
  // Long runs are told in minutes, hours and days, not in thousands of seconds.
  static constexpr double steps[] = {1, 1e3, 1e6, 1e9, 60e9, 3600e9, 86400e9};
  static constexpr const char* units[] = {"ns", "us", "ms", "s", "min", "h", "d"};
  return scaled(ns, steps, units, 7);
}

std::string formatDelta(double ns) {
  std::string text = formatNanos(ns);
  return text[0] == '-' || text == "0 ns" ? text : "+" + text;
}

std::string percentText(double ratio) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f %%", ratio * 100);
  return buf;
}
