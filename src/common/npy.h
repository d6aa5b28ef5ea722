// NumPy ".npy" array files: a strict reader of numeric arrays (the header is
// parsed as a literal, never evaluated) and a writer of integer arrays. The
// engines that read such files differ in their error texts and in a few
// acceptance rules; an NpyDialect carries both.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace vq9 {

// An array read from a ".npy" file, its elements converted to signed 64-bit
// in row-major order whatever the file's byte and memory order.
struct NpyArray {
  std::vector<uint64_t> shape;
  std::vector<int64_t> values;
};

// What made a file unreadable; `text`, `number` and `c` carry the detail
// the kind names (the key, the element type, the version, the value...).
struct NpyFault {
  enum Kind {
    BadMagic,            // not a ".npy" file
    TruncatedHeader,     // the header runs past the end of the file
    UnsupportedVersion,  // number: the major version
    ExpectedChar,        // c: the punctuation the header lacks
    ExpectedText,        // a key or value that is not a quoted text
    StructuredType,      // descr is not a quoted text (a structured type)
    EscapeInText,        // a backslash inside a quoted text
    UnterminatedText,    // a quoted text without its closing quote
    ExpectedBool,        // fortran_order is neither True nor False
    UnexpectedKey,       // text: the key
    ExpectedDimension,   // a shape entry that is not a number
    DimensionTooLarge,   // a shape entry above the dialect's maximum
    TooManyDimensions,   // more dimensions than the dialect allows
    ShapeEnd,            // a shape entry followed by neither ',' nor ')'
    TextAfterHeader,     // anything but white space after the closing '}'
    IncompleteHeader,    // descr, fortran_order or shape missing
    UnsupportedType,     // text: the descr
    TooLarge,            // more elements than the dialect allows
    TruncatedData,       // data shorter than the shape needs
    UnsignedTooLarge,    // number: the value, index: the element
    NotWhole,            // a float that is not finite and whole; index
    FloatOutOfRange,     // a whole float outside signed 64-bit; index
  };
  Kind kind;
  std::string text{};
  uint64_t number = 0;
  uint64_t index = 0;
  char c = 0;
};

struct NpyDialect {
  // The message of the std::invalid_argument thrown for a fault.
  std::string (*message)(const NpyFault&);
  uint64_t max_elements = std::numeric_limits<uint64_t>::max();
  uint64_t max_dimension = std::numeric_limits<uint64_t>::max();
  size_t max_dimensions = std::numeric_limits<size_t>::max();
  bool byte_order_required = false;  // descr must start with <, >, | or =
  bool long_suffix = false;          // a shape entry may end in 'L'
  bool text_after_header = false;    // the header may go on after its '}'
};

// Reads booleans, signed and unsigned integers of 1 to 8 bytes and floats of
// 2, 4 and 8 bytes, either byte order, C or Fortran order, format 1.0, 2.0 or
// 3.0. Floats must hold whole numbers and unsigned 64-bit values must stay
// below 2^63, so that every element keeps its value. Anything else is a
// std::invalid_argument with the dialect's message; more elements than
// `max_elements` are refused before anything is allocated.
NpyArray read_npy(BytesView file, const NpyDialect& dialect);

// Element types the writer offers, chosen by the values they must hold.
enum class NpyInt { U8, I8, U16, I16, U32, I32, I64 };
// The smallest of u1, i1, u2, i2, u4, i4, i8 that holds every value of
// every chunk.
NpyInt smallest_int_type(std::span<const std::span<const int64_t>> chunks);
// A version 1.0 file: row-major, little-endian elements of `type`; the
// elements are the chunks one after another and must match the shape.
Bytes write_npy(const std::vector<uint64_t>& shape, std::span<const std::span<const int64_t>> chunks, NpyInt type);

}  // namespace vq9
