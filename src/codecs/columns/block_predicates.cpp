/*
 * Normalises predicates by column type, then throws std::invalid_argument at the first text range
 * it meets, so callers receive only maps without one.
 */
#include "codecs/columns/block_predicates.h"

#include <stdexcept>

namespace columns {

NormPredicates norm_block_predicates(const vq9::PredicateMap& predicates, const std::vector<int>& coltypes,
                                     const std::vector<std::string>& names) {
  NormPredicates out = norm_predicates(predicates, coltypes);
  for (const auto& [col, p] : out) {
    if (p.tag != NormPredicate::Tag::TRange) continue;
    const auto c = static_cast<size_t>(col);
    // With three names, column 7 is reported as '7' instead of reading past the list.
    std::string name = c < names.size() ? names[c] : std::to_string(col);
    throw std::invalid_argument("range predicate on text column '" + name + "'");
  }
  return out;
}

}  // namespace columns
