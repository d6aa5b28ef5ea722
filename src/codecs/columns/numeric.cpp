/*
 * Recognises number texts and converts them, from the strictest syntax to the loosest.
 * parse_canonical_int and parse_fixed accept just the texts that can be rebuilt from the stored
 * integers, and append_fixed does that rebuilding for decimals. decimal_value tries parse_fixed
 * first and falls back to parse_decimal, which checks the syntax before strtod sees the text.
 * as_float has its own scanner, because it accepts spaces, underscores, infinities and NaN that
 * the others refuse.
 */
#include "codecs/columns/numeric.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace columns {

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 10^18 is the largest power of ten that fits int64_t, so an index, and with it a scale, must stay
// within 0 to 18.
constexpr int64_t kPow10[19] = {1LL,
                                10LL,
                                100LL,
                                1000LL,
                                10000LL,
                                100000LL,
                                1000000LL,
                                10000000LL,
                                100000000LL,
                                1000000000LL,
                                10000000000LL,
                                100000000000LL,
                                1000000000000LL,
                                10000000000000LL,
                                100000000000000LL,
                                1000000000000000LL,
                                10000000000000000LL,
                                100000000000000000LL,
                                1000000000000000000LL};

// strtod of a validated, NUL-free text (copied so it is terminated).
double strtod_exact(std::string_view s) {
  char buf[128];
  std::string big;
  const char* p;
  // Strictly less, so that 127 characters and the terminating NUL just fit; longer texts go
  // through the heap.
  if (s.size() < sizeof buf) {
    for (size_t i = 0; i < s.size(); ++i) buf[i] = s[i];
    buf[s.size()] = '\0';
    p = buf;
  } else {
    big.assign(s);
    p = big.c_str();
  }
  return std::strtod(p, nullptr);
}

bool is_py_space(unsigned char c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0;
}

[[noreturn]] void float_error(std::string_view s) {
  std::string shown;
  for (unsigned char c : s) {
    if (c == '\'' || c == '\\') {
      shown += '\\';
      shown += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      shown += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789abcdef";
      shown += "\\x";
      shown += hex[c >> 4];
      shown += hex[c & 15];
    }
  }
  throw std::invalid_argument("could not convert string to float: '" + shown + "'");
}

bool ieq(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// A run of digits with single underscores between digits, starting at pos.
// Appends the digits to out; returns the number of digits (0 = none).
size_t digit_run(std::string_view s, size_t& pos, std::string& out) {
  size_t n = 0;
  while (pos < s.size()) {
    if (is_digit(s[pos])) {
      out += s[pos++];
      ++n;
    } else if (s[pos] == '_' && n > 0 && pos + 1 < s.size() && is_digit(s[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return n;
}

}  // namespace

int64_t pow10_i64(int k) { return kPow10[k]; }

bool parse_canonical_int(std::string_view s, int64_t& value) {
  size_t n = s.size();
  // The longest text that can fit is "-9223372036854775808", 20 characters.
  if (n == 0 || n > 20) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-') {
    neg = true;
    i = 1;
    if (n == 1) return false;
  }
  if (s[i] == '0') {
    if (n - i != 1 || neg) return false;  // leading zero or "-0"
    value = 0;
    return true;
  }
  uint64_t u = 0;
  for (size_t j = i; j < n; ++j) {
    char c = s[j];
    if (!is_digit(c)) return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests u * 10 + d for overflow before computing it. A 20-digit text without a sign can exceed
    // even uint64_t, and a wrapped value could slip past the int64_t checks below.
    if (u > (UINT64_MAX - d) / 10) return false;
    u = u * 10 + d;
  }
  if (neg) {
    // The negative side reaches one further than the positive: 2^63 is allowed here and becomes
    // INT64_MIN through the unsigned negation, which cannot overflow.
    if (u > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    value = static_cast<int64_t>(0 - u);
  } else {
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    value = static_cast<int64_t>(u);
  }
  return true;
}

bool is_canonical_int(std::string_view s) {
  int64_t v;
  return parse_canonical_int(s, v);
}

bool decimal_syntax(std::string_view s) {
  size_t n = s.size(), i = 0;
  if (n == 0 || n > 4096) return false;
  if (s[i] == '+' || s[i] == '-') ++i;
  size_t digits = 0;
  while (i < n && is_digit(s[i])) ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) ++i, ++digits;
  }
  // Digits are counted on both sides of the point together, so "5." and ".5" pass and "." does
  // not.
  if (digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

bool parse_decimal(std::string_view s, double& value) {
  if (!decimal_syntax(s)) return false;
  double v = strtod_exact(s);
  // "1e999" has valid syntax but overflows to infinity, so it is not a decimal here; value is left
  // untouched.
  if (!std::isfinite(v)) return false;
  value = v;
  return true;
}

bool parse_fixed(std::string_view s, int64_t& mantissa, int& scale) {
  size_t n = s.size(), i = 0;
  // 18 digits, a sign and a point make 20 characters.
  if (n == 0 || n > 20) return false;
  bool neg = false;
  if (s[0] == '-') {
    neg = true;
    i = 1;
  }
  size_t int_start = i;
  while (i < n && is_digit(s[i])) ++i;
  size_t int_len = i - int_start;
  if (int_len == 0) return false;
  // "007" or "01.5" would lose its leading zeros when written back.
  if (int_len > 1 && s[int_start] == '0') return false;
  int sc = 0;
  size_t frac_start = i;
  if (i < n) {
    if (s[i] != '.') return false;
    ++i;
    frac_start = i;
    while (i < n && is_digit(s[i])) ++i;
    if (i != n || i == frac_start) return false;
    sc = static_cast<int>(i - frac_start);
  }
  // Keeps the mantissa below 10^18, so the two loops cannot overflow. They read the digits as if
  // the point were absent: "-12.50" becomes mantissa -1250 with scale 2, and the scale keeps the
  // trailing zero.
  if (int_len + static_cast<size_t>(sc) > 18) return false;
  int64_t m = 0;
  for (size_t j = int_start; j < int_start + int_len; ++j) m = m * 10 + (s[j] - '0');
  for (size_t j = frac_start; j < frac_start + static_cast<size_t>(sc); ++j) m = m * 10 + (s[j] - '0');
  if (neg) {
    if (m == 0) return false;  // "-0", "-0.00": the sign would be lost
    m = -m;
  }
  mantissa = m;
  scale = sc;
  return true;
}

bool decimal_value(std::string_view s, double& value) {
  int64_t m;
  int sc;
  // m and 10^sc are exact doubles, so the quotient is the correctly rounded
  // value of the decimal, as strtod gives it.
  if (parse_fixed(s, m, sc) && m < (int64_t{1} << 53) && m > -(int64_t{1} << 53)) {
    value = static_cast<double>(m) / static_cast<double>(kPow10[sc]);
    return true;
  }
  return parse_decimal(s, value);
}

void append_fixed(std::string& out, int64_t mantissa, int scale) {
  char buf[32];
  if (scale <= 0) {
    auto r = std::to_chars(buf, buf + sizeof buf, mantissa);
    out.append(buf, r.ptr);
    return;
  }
  // Negated as unsigned, so that INT64_MIN has a magnitude too. The sign is written separately
  // because the integer part may be 0: mantissa -5 with scale 3 gives "-0.005".
  uint64_t u = mantissa < 0 ? 0 - static_cast<uint64_t>(mantissa) : static_cast<uint64_t>(mantissa);
  if (mantissa < 0) out += '-';
  uint64_t p = static_cast<uint64_t>(kPow10[scale]);
  auto r = std::to_chars(buf, buf + sizeof buf, u / p);
  out.append(buf, r.ptr);
  out += '.';
  uint64_t frac = u % p;
  char fb[20];
  // Filled from the right for exactly scale digits, which supplies the zeros after the point: 5 at
  // scale 3 becomes "005".
  for (int k = scale - 1; k >= 0; --k) {
    fb[k] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  out.append(fb, static_cast<size_t>(scale));
}

double as_float(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && is_py_space(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && is_py_space(static_cast<unsigned char>(s[b - 1]))) --b;
  std::string_view t = s.substr(a, b - a);
  // Errors quote s, the text before trimming, so the message shows what was passed in.
  if (t.empty()) float_error(s);
  size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  std::string_view rest = t.substr(i);
  // Handled apart, before the digit scan, which would find no digits in these words.
  if (ieq(rest, "inf") || ieq(rest, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
  if (ieq(rest, "nan")) return neg ? -NAN : NAN;
  // Collects the number without plus sign and underscores, which strtod would not read past:
  // "+1_0.5e3" is rebuilt as "10.5e3".
  std::string clean;
  clean.reserve(t.size());
  if (neg) clean += '-';
  size_t int_digits = digit_run(t, i, clean);
  size_t frac_digits = 0;
  if (i < t.size() && t[i] == '.') {
    clean += '.';
    ++i;
    frac_digits = digit_run(t, i, clean);
  }
  if (int_digits + frac_digits == 0) float_error(s);
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    clean += 'e';
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) clean += t[i++];
    if (digit_run(t, i, clean) == 0) float_error(s);
  }
  // Anything left over, such as a second point or a stray underscore, makes the whole text
  // invalid.
  if (i != t.size()) float_error(s);
  return strtod_exact(clean);
}

}  // namespace columns
