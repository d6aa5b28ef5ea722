// NumPy ".npy" array files as the optimize engine reads and writes them: the
// shared reader and writer (common/npy.h) with this engine's error texts.
#pragma once

#include <cstdint>
#include <vector>

#include "engines/tunewell/backends.h"

namespace tunewell {

// The elements of a ".npy" file (format 1.0, 2.0 or 3.0) of booleans,
// integers of 1 to 8 bytes or binary16/32/64 floats, either byte order, C or
// Fortran order, any shape, flattened in row-major order (last index
// fastest) and converted to signed 64-bit. Throws std::invalid_argument for
// any other type, a damaged header, data shorter than the shape needs, an
// unsigned value of 2^63 or more, and a float that is not a whole number
// within the signed 64-bit range.
std::vector<int64_t> read_npy(BytesView file);

// Format 1.0, '<i8', shape (n,).
Bytes write_npy(const std::vector<int64_t>& values);

}  // namespace tunewell
