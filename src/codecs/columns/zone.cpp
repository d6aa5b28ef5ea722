/*
 * Chooses a column's type from the text of its cells and appends a block's minimum and maximum in
 * that type's encoding. The public overloads for strings and string views forward to one template
 * per task, so both give the same result. Typing tries integer first and then decimal, with text
 * as the fallback. Encoding takes the type as an argument and skips cells that do not parse, so a
 * block can be encoded under a type that some of its cells do not fit.
 */
#include "codecs/columns/zone.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "codecs/columns/numeric.h"
#include "codecs/keystone/keystone.h"

namespace columns {

namespace {

template <class Cells>
int col_type_of(const Cells& cells) {
  if (cells.empty()) return T_TEXT;
  bool all_int = true;
  for (const auto& c : cells)
    if (!is_canonical_int(c)) {
      all_int = false;
      break;
    }
  if (all_int) return T_INT;
  for (const auto& c : cells) {
    try {
      // Called for its exception; the parsed value is dropped.
      as_float(c);
    } catch (const std::invalid_argument&) {
      return T_TEXT;
    }
  }
  return T_DEC;
}

template <class Cells>
void zonemap_of(int type, const Cells& cells, std::string& out) {
  if (type == T_INT) {
    // Starting the bounds crossed means the first number sets both, and a block without numbers
    // keeps minimum above maximum, which Zone::empty reads as no value.
    int64_t lo = INT64_MAX, hi = INT64_MIN, v;
    for (const auto& c : cells)
      if (parse_canonical_int(c, v)) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    keystone::append_signed_varint(out, lo);
    keystone::append_signed_varint(out, hi);
  } else if (type == T_DEC) {
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    bool nan = false;
    for (const auto& c : cells) {
      double v;
      try {
        v = as_float(c);
      } catch (const std::invalid_argument&) {
        continue;
      }
      if (std::isnan(v)) nan = true;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    // Comparisons with NaN are false, so std::min and std::max pass over it; the widest range
    // keeps such a block from being ruled out by its bounds.
    if (nan) lo = -HUGE_VAL, hi = HUGE_VAL;
    for (double d : {lo, hi}) {
      uint64_t u;
      std::memcpy(&u, &d, 8);
      for (int i = 0; i < 8; ++i) out += static_cast<char>(u >> (8 * i));
    }
  }
}

}  // namespace

int col_type(std::span<const std::string> cells) { return col_type_of(cells); }
int col_type(std::span<const std::string_view> cells) { return col_type_of(cells); }

bool Zone::empty() const {
  switch (type) {
    case vq9::T_INT:
      return imin > imax;
    case vq9::T_DEC:
      return !(dmin <= dmax);
    default:
      return !has_text;
  }
}

void encode_zonemap(int type, std::span<const std::string> cells, std::string& out) { zonemap_of(type, cells, out); }
void encode_zonemap(int type, std::span<const std::string_view> cells, std::string& out) {
  zonemap_of(type, cells, out);
}

}  // namespace columns
