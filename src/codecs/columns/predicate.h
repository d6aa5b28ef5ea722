// Predicates in the form scans compare with, and the two scans every
// queryable codec runs: a zone map proving a block cannot match, and the
// cells of a decoded block that do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codecs/columns/block.h"
#include "codecs/columns/zone.h"
#include "common/queryable.h"

namespace columns {

// A predicate in the form queries compare with: integer and decimal ranges
// with inclusive bounds (an open side is the type's extreme: INT64_MIN/MAX,
// -inf/+inf), text ranges (byte-wise order, nullopt = open), or equality
// with the cell text. A range that can match nothing is Range 1..0.
struct NormPredicate {
  enum class Tag { Range, FRange, TRange, Equal };
  Tag tag = Tag::Equal;
  int64_t ilo = INT64_MIN, ihi = INT64_MAX;
  double flo = 0, fhi = 0;
  std::optional<std::string> tlo, thi;
  std::string value;
};
using NormPredicates = std::vector<std::pair<int64_t, NormPredicate>>;

// Predicates in compared form, by column types (T_INT, T_DEC, T_TEXT).
// std::invalid_argument for a bound that does not read as a number on a
// numeric column; std::out_of_range for a column index outside `coltypes`.
NormPredicates norm_predicates(const vq9::PredicateMap& predicates, const std::vector<int>& coltypes);

// True when zone `z` proves no cell of the block satisfies `p`.
bool group_excluded(const Zone& z, const NormPredicate& p);

// Narrows `mask` (one byte per cell) to the cells of `b` that satisfy `p`.
void apply(const DecodedBlock& b, const NormPredicate& p, std::vector<uint8_t>& mask);

}  // namespace columns
