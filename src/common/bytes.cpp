#include "common/bytes.h"

#include <stdexcept>

namespace vq9 {

const Bytes& StreamMap::at(std::string_view name) const {
  if (const Bytes* b = find(name)) return *b;
  throw std::out_of_range("'" + std::string(name) + "'");
}

}  // namespace vq9
