/*
 * Normalises predicates to the column types, then tests them first against zones and then against
 * cells. norm_predicates turns user bounds into inclusive typed ranges or an equality text;
 * group_excluded uses those to rule out a group from its Zone alone; apply checks the cells of a
 * decoded block and clears mask bytes. A zone test may answer false whenever it is unsure, since
 * apply still decides cell by cell, but a wrong true would lose matches. Both steps must therefore
 * read numbers and compare texts in the same way.
 */
#include "codecs/columns/predicate.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "codecs/columns/numeric.h"

namespace columns {

namespace {

using Tag = NormPredicate::Tag;

std::string_view trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

// One end of an integer range; impossible means that no int64_t can satisfy this end, which v
// alone could not express.
struct IntBound {
  bool impossible = false;
  int64_t v = 0;
};

constexpr double kTwo63 = 9223372036854775808.0;

// Rounds a fractional bound inward to the nearest integer that still satisfies it: 2.5 becomes 3
// as a lower bound and 2 as an upper one.
IntBound int_from_double(double d, bool lower) {
  if (std::isnan(d)) throw std::invalid_argument("qcolumnar: a range bound is not a number");
  IntBound b;
  if (lower) {
    double c = std::ceil(d);
    // The range is tested before the cast, because casting a double outside int64_t is undefined.
    // The limit is 2^63 itself, as INT64_MAX has no exact double. Infinities are settled by the
    // same comparisons.
    if (c >= kTwo63)
      b.impossible = true;
    else if (c < -kTwo63)
      b.v = INT64_MIN;
    else
      b.v = static_cast<int64_t>(c);
  } else {
    double f = std::floor(d);
    if (f < -kTwo63)
      b.impossible = true;
    else if (f >= kTwo63)
      b.v = INT64_MAX;
    else
      b.v = static_cast<int64_t>(f);
  }
  return b;
}

IntBound int_bound(const vq9::Bound& bound, bool lower, int64_t col) {
  IntBound b;
  // The widest value for this end, which an absent or blank bound keeps.
  b.v = lower ? INT64_MIN : INT64_MAX;
  if (std::holds_alternative<std::monostate>(bound)) return b;
  if (auto* i = std::get_if<int64_t>(&bound)) {
    b.v = *i;
    return b;
  }
  if (auto* d = std::get_if<double>(&bound)) return int_from_double(*d, lower);
  std::string_view s = trim(std::get<std::string>(bound));
  if (s.empty()) return b;
  // An integer of any length: beyond int64 it clamps or matches nothing.
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // Plain digit strings are kept away from double, which would round integers beyond 2^53.
  bool digits = i < s.size() &&
                std::all_of(s.begin() + static_cast<long>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    int64_t v;
    // std::from_chars does not accept a leading plus sign.
    std::string_view num = s[0] == '+' ? s.substr(1) : s;
    auto r = std::from_chars(num.data(), num.data() + num.size(), v);
    if (r.ec == std::errc() && r.ptr == num.data() + num.size()) {
      b.v = v;
      return b;
    }
    bool neg = s[0] == '-';
    // The text is an integer outside int64_t. A huge negative lower bound or a huge positive upper
    // bound excludes nothing; the other two pairings, such as a lower bound of
    // 99999999999999999999, leave no value that could match.
    if (neg == lower)
      b.v = lower ? INT64_MIN : INT64_MAX;  // open in effect
    else
      b.impossible = true;
    return b;
  }
  double d;
  try {
    // Reached by texts such as "2.5" or "1e3"; the error is rethrown with the bound and the
    // column, which as_float does not know.
    d = as_float(s);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("qcolumnar: bound '" + std::string(s) + "' is not a number (integer column " +
                                std::to_string(col) + ")");
  }
  return int_from_double(d, lower);
}

double dec_bound(const vq9::Bound& bound, bool lower, int64_t col) {
  const double open = lower ? -HUGE_VAL : HUGE_VAL;
  if (std::holds_alternative<std::monostate>(bound)) return open;
  if (auto* i = std::get_if<int64_t>(&bound)) return static_cast<double>(*i);
  double d;
  if (auto* p = std::get_if<double>(&bound)) {
    d = *p;
  } else {
    std::string_view s = trim(std::get<std::string>(bound));
    if (s.empty()) return open;
    try {
      d = as_float(s);
    } catch (const std::invalid_argument&) {
      throw std::invalid_argument("qcolumnar: bound '" + std::string(s) + "' is not a number (decimal column " +
                                  std::to_string(col) + ")");
    }
  }
  // A NaN fails every comparison, so it is refused here rather than turned into a range that
  // matches nothing.
  if (std::isnan(d)) throw std::invalid_argument("qcolumnar: a range bound is not a number");
  return d;
}

std::optional<std::string> text_bound(const vq9::Bound& bound) {
  if (std::holds_alternative<std::monostate>(bound)) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&bound)) {
    // An empty text means an open end, as in the numeric columns, but other texts are kept
    // untrimmed because spaces count when bytes are compared.
    if (s->empty()) return std::nullopt;
    return *s;
  }
  // A numeric bound on a text column is compared as its shortest decimal text, so 10 becomes "10"
  // and sorts before "9".
  char buf[64];
  std::to_chars_result r;
  if (auto* i = std::get_if<int64_t>(&bound))
    r = std::to_chars(buf, buf + sizeof buf, *i);
  else
    r = std::to_chars(buf, buf + sizeof buf, std::get<double>(bound));
  return std::string(buf, r.ptr);
}

inline bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// True when the text zone proves every cell is below `lo`.
bool text_zone_below(const Zone& z, std::string_view lo) {
  // With tmax_cut set, cells may continue past tmax with the same beginning. For tmax "abc" the
  // bound "abd" is above all of them, but "abcz" is not provably so, since a cell "abczz" may
  // exist.
  if (!z.tmax_cut) return std::string_view(z.tmax) < lo;
  return std::string_view(z.tmax) < lo && !starts_with(lo, z.tmax);
}

// Whether equality with `value` is impossible under text zone `z`: below the
// minimum, or provably above the maximum.
bool text_equal_excluded(const Zone& z, std::string_view value) {
  if (!z.has_text) return true;
  if (value < std::string_view(z.tmin)) return true;
  if (value <= std::string_view(z.tmax)) return false;
  // The same caution as in text_zone_below: under a cut tmax "abc", the value "abcd" may be
  // present and "abd" may not.
  return !z.tmax_cut || !starts_with(value, z.tmax);
}

// Decimal cells hold a mantissa m and a scale s; their value is m / 10^s,
// one rounded division of exact doubles while |m| < 2^53. For a fixed scale
// that value never decreases as m grows, so the mantissas whose value lies in
// [flo, fhi] are one integer range [lo, hi]: found once per scale by
// bisection with the very same division, the scan then compares integers.
constexpr int64_t kExactMantissa = int64_t{1} << 53;
constexpr int kMaxScale = 18;

struct MantissaRange {
  int64_t lo = 0, hi = -1;
};

// For 1.5 to 2.25 at scale 1, the least m with m / 10 >= 1.5 is 15 and the least with m / 10 >
// 2.25 is 23, which gives [15, 22]. If flo is above fhi, the result has lo above hi and matches
// nothing.
MantissaRange mantissa_range(double flo, double fhi, int scale) {
  const double p = static_cast<double>(pow10_i64(scale));
  // The least m of (-2^53, 2^53) with pred(m), or 2^53 when there is none.
  auto least = [p](auto pred) {
    int64_t a = -(kExactMantissa - 1), b = kExactMantissa;
    while (a < b) {
      // Rounds towards a, so mid stays below b and each step shrinks the interval; mid also stays
      // below 2^53, where its conversion to double is exact.
      const int64_t mid = a + (b - a) / 2;
      if (pred(static_cast<double>(mid) / p))
        b = mid;
      else
        a = mid + 1;
    }
    return a;
  };
  MantissaRange r;
  r.lo = least([flo](double v) { return v >= flo; });
  r.hi = least([fhi](double v) { return v > fhi; }) - 1;
  return r;
}

inline bool exact_mantissa(int64_t m) { return m > -kExactMantissa && m < kExactMantissa; }

}  // namespace

// Cells that are not numbers never satisfy a numeric range, and a cell equal
// to a numeric value is itself a number, so empty numeric zones exclude both.
bool group_excluded(const Zone& z, const NormPredicate& p) {
  switch (p.tag) {
    case Tag::Range:
      // A zone of another type has no integer bounds to judge by, so the group is kept for the
      // scan.
      if (z.type != vq9::T_INT) return false;
      // imin above imax marks a zone without integers. The impossible range 1 to 0 is not always
      // excluded here, for instance under a zone from -5 to 5, but apply then matches no cell.
      return z.imin > z.imax || z.imax < p.ilo || z.imin > p.ihi;
    case Tag::FRange:
      if (z.type != vq9::T_DEC) return false;
      if (z.dmin > z.dmax) return true;
      return z.dmax < p.flo || z.dmin > p.fhi;
    case Tag::TRange:
      if (z.type != vq9::T_TEXT) return false;
      if (!z.has_text) return true;
      if (p.thi && std::string_view(z.tmin) > *p.thi) return true;
      return p.tlo && text_zone_below(z, *p.tlo);
    case Tag::Equal:
      if (z.type == vq9::T_INT) {
        int64_t v;
        // A value such as "007" is no canonical integer, so the integer bounds prove nothing about
        // it; a cell stored as text may still equal it.
        if (!parse_canonical_int(p.value, v)) return false;
        return z.imin > z.imax || v < z.imin || v > z.imax;
      }
      if (z.type == vq9::T_DEC) {
        double v;
        // Only the numeric value is compared with the zone, so "1.5" and "1.50" are judged alike;
        // apply tells them apart by their text.
        if (!decimal_value(p.value, v)) return false;
        return z.dmin > z.dmax || v < z.dmin || v > z.dmax;
      }
      return text_equal_excluded(z, p.value);
  }
  return false;
}

// Narrows `mask` (one byte per cell) to the cells of `b` that satisfy `p`.
void apply(const DecodedBlock& b, const NormPredicate& p, std::vector<uint8_t>& mask) {
  // mask needs at least n entries, each 0 or 1. Bytes are cleared and never set again, so calling
  // this once per predicate leaves the cells that satisfy them all.
  const size_t n = b.size();
  const bool flags = !b.flags.empty();
  auto missing = [&](size_t i) { return flags && (b.flags[i] & F_MISSING); };
  std::string scratch;
  switch (p.tag) {
    case Tag::Range: {
      const bool typed = b.method == M_INT;
      for (size_t i = 0; i < n; ++i) {
        if (!mask[i]) continue;
        int64_t v = 0;
        bool ok;
        // In an integer block, a cell that is not a number fails without a look at its text. Other
        // blocks parse the text, with the same syntax that group_excluded uses for equality.
        if (typed) {
          ok = b.is_num(i);
          v = b.ivals[i];
        } else {
          ok = !missing(i) && parse_canonical_int(b.cell_text(i, scratch), v);
        }
        mask[i] = ok && v >= p.ilo && v <= p.ihi;
      }
      break;
    }
    case Tag::FRange: {
      if (b.method == M_DEC) {
        // Mantissa ranges for the scales the block uses.
        std::array<MantissaRange, kMaxScale + 1> by_scale;
        std::array<uint8_t, kMaxScale + 1> used{};
        // Ranges are worked out only for scales that occur, because each one costs two bisections
        // of about 54 steps.
        for (uint8_t sc : b.scales) used[std::min<int>(sc, kMaxScale)] = 1;
        for (int sc = 0; sc <= kMaxScale; ++sc)
          if (used[static_cast<size_t>(sc)]) by_scale[static_cast<size_t>(sc)] = mantissa_range(p.flo, p.fhi, sc);
        // Every cell a number with an exact mantissa (the usual block):
        // one pass without a branch per cell.
        bool all_exact = b.num.empty();
        for (size_t i = 0; all_exact && i < n; ++i) all_exact = exact_mantissa(b.ivals[i]);
        if (all_exact) {
          for (size_t i = 0; i < n; ++i) {
            const int64_t m = b.ivals[i];
            const MantissaRange& r = by_scale[b.scales[i]];
            // The bitwise & relies on mask holding 0 or 1: the comparisons yield 1, which would
            // clear a byte holding 2.
            mask[i] = static_cast<uint8_t>(mask[i] & (m >= r.lo) & (m <= r.hi));
          }
          break;
        }
        for (size_t i = 0; i < n; ++i) {
          if (!mask[i]) continue;
          const int64_t m = b.ivals[i];
          if (b.is_num(i) && exact_mantissa(m)) {
            const MantissaRange& r = by_scale[b.scales[i]];
            mask[i] = m >= r.lo && m <= r.hi;
            continue;
          }
          double v = 0;
          // A mantissa of 2^53 or more is judged by the cell's text, because converting it to
          // double before dividing could round twice.
          mask[i] = !missing(i) && decimal_value(b.cell_text(i, scratch), v) && v >= p.flo && v <= p.fhi;
        }
        break;
      }
      for (size_t i = 0; i < n; ++i) {
        if (!mask[i]) continue;
        double v = 0;
        bool ok;
        if (b.method == M_INT && b.is_num(i)) {
          v = static_cast<double>(b.ivals[i]);
          ok = true;
        } else if (b.method == M_DEC && b.is_num(i) && b.ivals[i] < (int64_t{1} << 53) &&
                   b.ivals[i] > -(int64_t{1} << 53)) {
          v = static_cast<double>(b.ivals[i]) / static_cast<double>(pow10_i64(b.scales[i]));
          ok = true;
        } else {
          ok = !missing(i) && decimal_value(b.cell_text(i, scratch), v);
        }
        mask[i] = ok && v >= p.flo && v <= p.fhi;
      }
      break;
    }
    case Tag::TRange: {
      for (size_t i = 0; i < n; ++i) {
        if (!mask[i]) continue;
        // Missing cells drop out even when both ends of the range are open.
        if (missing(i)) {
          mask[i] = 0;
          continue;
        }
        std::string_view c = b.cell_text(i, scratch);
        // Both ends are inclusive, and std::string_view compares chars as unsigned bytes, so bytes
        // from 0x80 up sort after ASCII.
        mask[i] = (!p.tlo || c >= std::string_view(*p.tlo)) && (!p.thi || c <= std::string_view(*p.thi));
      }
      break;
    }
    case Tag::Equal: {
      std::string_view want = p.value;
      if (b.method == M_DICT) {
        // The text is compared once per dictionary entry rather than once per cell; code stays -1
        // when no entry equals the value.
        int64_t code = -1;
        for (size_t k = 0; k < b.dict.size(); ++k)
          if (b.dict_entry(k) == want) code = static_cast<int64_t>(k);
        for (size_t i = 0; i < n; ++i)
          if (mask[i]) mask[i] = static_cast<int64_t>(b.codes[i]) == code && !missing(i);
      } else if (b.method == M_INT) {
        int64_t v = 0;
        const bool want_int = parse_canonical_int(want, v);
        for (size_t i = 0; i < n; ++i) {
          if (!mask[i]) continue;
          // A canonical integer has one text per value, so comparing integers equals comparing
          // texts. A value like "007" leaves want_int false and can match only the cells held as
          // text in exc.
          mask[i] = b.is_num(i) ? want_int && b.ivals[i] == v : !missing(i) && b.exc[b.slot[i]] == want;
        }
      } else {
        for (size_t i = 0; i < n; ++i)
          if (mask[i]) mask[i] = !missing(i) && b.cell_text(i, scratch) == want;
      }
      break;
    }
  }
}

NormPredicates norm_predicates(const vq9::PredicateMap& predicates, const std::vector<int>& coltypes) {
  NormPredicates out;
  for (const auto& [col, p] : predicates) {
    // Negative indices are caught first, as the cast to unsigned would otherwise turn them into
    // huge ones. This check also guards the coltypes accesses below.
    if (col < 0 || static_cast<uint64_t>(col) >= coltypes.size())
      throw std::out_of_range("qcolumnar: column index " + std::to_string(col) + " out of range (" +
                              std::to_string(coltypes.size()) + " columns)");
    NormPredicate n;
    // Equality is decided before the column type is looked at, and its value is kept as exact
    // text, neither trimmed nor parsed.
    if (p.kind == vq9::Predicate::Kind::Equal) {
      n.tag = Tag::Equal;
      n.value = p.value;
    } else if (coltypes[static_cast<size_t>(col)] == vq9::T_INT) {
      n.tag = Tag::Range;
      IntBound lo = int_bound(p.lo, true, col), hi = int_bound(p.hi, false, col);
      if (lo.impossible || hi.impossible) {
        // One unsatisfiable end empties the whole range: no v is both at least 1 and at most 0.
        n.ilo = 1;
        n.ihi = 0;
      } else {
        n.ilo = lo.v;
        n.ihi = hi.v;
      }
    } else if (coltypes[static_cast<size_t>(col)] == vq9::T_DEC) {
      n.tag = Tag::FRange;
      n.flo = dec_bound(p.lo, true, col);
      n.fhi = dec_bound(p.hi, false, col);
    } else {
      n.tag = Tag::TRange;
      n.tlo = text_bound(p.lo);
      n.thi = text_bound(p.hi);
    }
    out.emplace_back(col, std::move(n));
  }
  return out;
}

}  // namespace columns
