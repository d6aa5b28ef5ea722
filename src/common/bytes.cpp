/*
 * Looks a stream up through find and turns absence into an exception.
 */
#include "common/bytes.h"

#include "common/errors.h"

namespace vq9 {

const Bytes& StreamMap::at(std::string_view name) const {
  if (const Bytes* b = find(name)) return *b;
  throw KeyError("'" + std::string(name) + "'");
}

}  // namespace vq9
