// Zone maps: the smallest and largest value of a block of one column, by
// column type, so that a scan can skip blocks that cannot match; and the
// column typing the zone maps follow.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/queryable.h"

namespace columns {

// The names every column service uses.
using vq9::Bytes;
using vq9::BytesView;
using vq9::T_DEC;
using vq9::T_INT;
using vq9::T_TEXT;

// T_INT when every cell is a canonical integer (is_canonical_int), else T_DEC
// when as_float accepts every cell, else T_TEXT; no cells give T_TEXT.
int col_type(std::span<const std::string> cells);
int col_type(std::span<const std::string_view> cells);

// The zone map of one block.
struct Zone {
  int type = 0;  // column type code
  int64_t imin = 0, imax = 0;
  double dmin = 0, dmax = 0;
  bool has_text = false;  // text columns: min/max present
  bool tmax_cut = false;  // tmax is a prefix of the real maximum
  std::string tmin, tmax;
  bool empty() const;  // no value: a numeric zone with min > max, or no text zone
};

// Appends the zone map of the cells: two zigzag varints (minimum, maximum of
// the canonical integers) for T_INT, two little-endian doubles for T_DEC,
// nothing for T_TEXT. Cells that are not numbers are left out; with no number
// the zone is empty (minimum above maximum: INT64_MAX, INT64_MIN or +inf,
// -inf); any NaN makes a decimal zone -inf..+inf.
void encode_zonemap(int type, std::span<const std::string> cells, std::string& out);
void encode_zonemap(int type, std::span<const std::string_view> cells, std::string& out);

}  // namespace columns
