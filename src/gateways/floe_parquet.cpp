// Parquet bytes of a cold-tier data file.
#include "gateways/floe.h"

#include <stdexcept>

namespace floe {

Bytes container_to_parquet(const fs::path& container) {
  throw std::runtime_error("cannot materialise " + container.string() + ": the container-to-table bridge is not part of this build");
}

}  // namespace floe
