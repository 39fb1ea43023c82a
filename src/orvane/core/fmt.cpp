#include "orvane/core/fmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace orvane {
namespace {

// nan and inf as Python spells them; nothing for finite values.
const char* special(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return nullptr;
}

std::string printf_format(const char* conversion, int decimals, double v) {
  char format[16];
  std::snprintf(format, sizeof format, "%%.%d%s", decimals, conversion);
  char buffer[512];
  int n = std::snprintf(buffer, sizeof buffer, format, v);
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

std::string fixed(double v, int decimals) {
  if (const char* s = special(v)) return s;
  return printf_format("f", decimals, v);
}

std::string sci(double v, int decimals) {
  if (const char* s = special(v)) return s;
  return printf_format("e", decimals, v);
}

std::string py_repr(double v) {
  if (const char* s = special(v)) return s;
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form: d.ddde[+-]X.
  char buffer[64];
  auto res = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
  std::string s(buffer, res.ptr);
  size_t e = s.find('e');
  std::string mantissa = s.substr(0, e);
  int exponent = std::atoi(s.c_str() + e + 1);
  bool negative = mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out;
  // Python's repr switches to exponent form below 1e-4 and from 1e16 on.
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
      out = digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<size_t>(exponent) + 1) + "." +
            digits.substr(static_cast<size_t>(exponent) + 1);
    }
  }
  if (out.empty()) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    char exp[16];
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp;
  }
  return negative ? "-" + out : out;
}

std::string group_thousands(int64_t n) {
  std::string digits = std::to_string(n);
  size_t start = digits[0] == '-' ? 1 : 0;
  for (size_t i = digits.size(); i > start + 3; i -= 3) digits.insert(i - 3, 1, ',');
  return digits;
}

size_t code_points(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string pad_right(std::string_view text, size_t width, char fill) {
  size_t n = code_points(text);
  return std::string(text) + (n < width ? std::string(width - n, fill) : "");
}

std::string pad_left(std::string_view text, size_t width, char fill) {
  size_t n = code_points(text);
  return (n < width ? std::string(width - n, fill) : "") + std::string(text);
}

std::string pad_center(std::string_view text, size_t width, char fill) {
  size_t n = code_points(text);
  if (n >= width) return std::string(text);
  // Python puts the odd extra fill character on the right.
  size_t left = (width - n) / 2;
  return std::string(left, fill) + std::string(text) + std::string(width - n - left, fill);
}

}  // namespace orvane
