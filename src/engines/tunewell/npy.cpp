/*
 * Adapts the shared .npy reader and writer to plain vectors of signed 64-bit integers. Reading
 * passes a dialect whose message function words a fault as a fixed prefix plus the reason from
 * why(), and returns just the values of the result. Writing describes the vector as a
 * one-dimensional array held in a single chunk.
 */
#include "engines/tunewell/npy.h"

#include <span>
#include <string>

#include "common/npy.h"

namespace tunewell {

namespace {

std::string why(const vq9::NpyFault& f) {
  using F = vq9::NpyFault;
  // With no default case, a compiler that checks enum switches can point out a kind added later;
  // until then it gets the text after the switch.
  switch (f.kind) {
    case F::BadMagic:
      return "not a .npy file";
    case F::TruncatedHeader:
      return "truncated header";
    case F::UnsupportedVersion:
      return "unsupported format version " + std::to_string(f.number);
    case F::ExpectedChar:
      // The std::string must come first, since adding a char to a literal would move the pointer
      // instead of appending.
      return std::string("expected '") + f.c + "' in the header";
    case F::ShapeEnd:
      return "expected ')' in the header";
    case F::ExpectedText:
    case F::StructuredType:
      return "expected a quoted text in the header";
    case F::EscapeInText:
      return "escapes are not supported in the header";
    case F::UnterminatedText:
      return "unterminated text in the header";
    case F::ExpectedBool:
      return "expected True or False in the header";
    case F::UnexpectedKey:
      return "unexpected header key '" + f.text + "'";
    case F::ExpectedDimension:
      return "expected a dimension in the shape";
    case F::DimensionTooLarge:
    case F::TooManyDimensions:
      return "dimension too large";
    case F::TextAfterHeader:
      return "text after the header";
    case F::IncompleteHeader:
      return "header lacks descr, fortran_order or shape";
    case F::UnsupportedType:
      return "unsupported element type '" + f.text + "'";
    case F::TooLarge:
      return "shape too large";
    case F::TruncatedData:
      return "data shorter than its shape";
    case F::UnsignedTooLarge:
      return "value " + std::to_string(f.number) + " beyond the signed 64-bit range";
    case F::NotWhole:
    case F::FloatOutOfRange:
      return "element " + std::to_string(f.index) + " is not a whole number within the signed 64-bit range";
  }
  return "damaged file";
}

std::string message(const vq9::NpyFault& f) { return "cannot read .npy file: " + why(f); }

}  // namespace

std::vector<int64_t> read_npy(BytesView file) {
  vq9::NpyDialect dialect{.message = message};
  dialect.long_suffix = true;
  return vq9::read_npy(file, dialect).values;
}

Bytes write_npy(const std::vector<int64_t>& values) {
  // A view of the caller's vector, not a copy; the writer takes a span of chunks, here just this
  // one.
  const std::span<const int64_t> chunk(values);
  return vq9::write_npy({values.size()}, std::span(&chunk, 1), vq9::NpyInt::I64);
}

}  // namespace tunewell
