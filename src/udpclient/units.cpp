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

std::string threeDigits(double v, const char* unit) {
  char buf[48];
  const char* format = v >= 100 ? "%.0f %s" : v >= 10 ? "%.1f %s" : "%.2f %s";
  std::snprintf(buf, sizeof buf, format, v, unit);
  return buf;
}

}  // namespace

std::string formatRate(double bps) {
  if (bps >= 1e9) return threeDigits(bps / 1e9, "Gbit/s");
  if (bps >= 1e6) return threeDigits(bps / 1e6, "Mbit/s");
  if (bps >= 1e3) return threeDigits(bps / 1e3, "kbit/s");
  return threeDigits(bps, "bit/s");
}

std::string formatNanos(double ns) {
  double a = std::fabs(ns);
  if (a >= 1e9) return threeDigits(ns / 1e9, "s");
  if (a >= 1e6) return threeDigits(ns / 1e6, "ms");
  if (a >= 1e3) return threeDigits(ns / 1e3, "us");
  return threeDigits(ns, "ns");
}
