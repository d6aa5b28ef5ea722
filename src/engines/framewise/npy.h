// NumPy ".npy" array files as the video engine reads and writes them: the
// shared reader (common/npy.h) with this engine's limits and error texts.
#pragma once

#include <cstdint>

#include "common/npy.h"

namespace framewise {

using vq9::Bytes;
using vq9::BytesView;
using vq9::NpyArray;
using vq9::NpyInt;
using vq9::smallest_int_type;
using vq9::write_npy;

// Reads booleans, signed and unsigned integers of 1 to 8 bytes and floats of
// 2, 4 and 8 bytes. Floats must hold whole numbers and unsigned 64-bit values
// must stay below 2^63, so that every element keeps its value; an element
// that cannot, an object or structured element type, a damaged header or
// data shorter than the shape needs is a std::invalid_argument. More than
// `max_elements` elements is refused before anything is allocated.
NpyArray read_npy(BytesView file, uint64_t max_elements);

}  // namespace framewise
