// NumPy ".npy" array files: a strict reader of numeric arrays (the header is
// parsed as a literal, never evaluated) and a writer of integer arrays.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace framewise {

using vq9::Bytes;
using vq9::BytesView;

// An array read from a ".npy" file, its elements converted to signed 64-bit
// in row-major order whatever the file's byte and memory order.
struct NpyArray {
  std::vector<uint64_t> shape;
  std::vector<int64_t> values;
};

// Reads booleans, signed and unsigned integers of 1 to 8 bytes and floats of
// 4 and 8 bytes. Floats must hold whole numbers and unsigned 64-bit values
// must stay below 2^63, so that every element keeps its value; an element
// that cannot, an object or structured element type, a damaged header or
// data shorter than the shape needs is a std::invalid_argument. More than
// `max_elements` elements is refused before anything is allocated.
NpyArray read_npy(BytesView file, uint64_t max_elements);

// Element types the writer offers, chosen by the values they must hold.
enum class NpyInt { U8, I8, U16, I16, U32, I32, I64 };
// The smallest of u1, i1, u2, i2, u4, i4, i8 that holds every value of
// every chunk.
NpyInt smallest_int_type(std::span<const std::span<const int64_t>> chunks);
// A version 1.0 file: row-major, little-endian elements of `type`; the
// elements are the chunks one after another and must match the shape.
Bytes write_npy(const std::vector<uint64_t>& shape, std::span<const std::span<const int64_t>> chunks, NpyInt type);

}  // namespace framewise
