// Predicates for codecs whose block query compares cells only as integers,
// decimals or equal texts (the queryable JSON codecs): the normalised forms
// without the byte-wise text range that the columnar codec accepts.
#pragma once

#include <string>
#include <vector>

#include "codecs/columns/predicate.h"

namespace columns {

// norm_predicates restricted to the forms Range, FRange and Equal. A range
// on a text column is refused with std::invalid_argument "range predicate on
// text column '<name>'" (the column's entry of `names`, else its index),
// because ordering cells by their bytes is not what such a codec offers.
NormPredicates norm_block_predicates(const vq9::PredicateMap& predicates, const std::vector<int>& coltypes,
                                     const std::vector<std::string>& names = {});

}  // namespace columns
