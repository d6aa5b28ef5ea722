/*
 * Adapts the shared .npy reader to this engine. read_npy fills a vq9::NpyDialect with the engine's
 * limits and with message as its source of error texts, then passes the file bytes to
 * vq9::read_npy.
 */
#include "engines/framewise/npy.h"

#include <string>

namespace framewise {

namespace {

std::string message(const vq9::NpyFault& f) {
  using F = vq9::NpyFault;
  switch (f.kind) {
    case F::BadMagic:
      return "not a .npy array file (bad magic)";
    case F::TruncatedHeader:
      return "truncated .npy header";
    case F::UnsupportedVersion:
      return "unsupported .npy format version " + std::to_string(f.number);
    case F::StructuredType:
      return "unsupported .npy element type (structured arrays are not read)";
    case F::UnexpectedKey:
      return "unexpected key in .npy header: '" + f.text + "'";
    // These four shape faults share one text, so a caller cannot tell from the message which of
    // them occurred.
    case F::ExpectedDimension:
    case F::DimensionTooLarge:
    case F::TooManyDimensions:
    case F::ShapeEnd:
      return "malformed .npy shape";
    case F::IncompleteHeader:
      return "incomplete .npy header";
    case F::UnsupportedType:
      return "unsupported .npy element type '" + f.text + "'";
    case F::TooLarge:
      return ".npy array too large";
    case F::TruncatedData:
      return "truncated .npy data";
    // Both kinds mean that the sample has no int64_t value, whether it was stored as an unsigned
    // integer or as a float.
    case F::UnsignedTooLarge:
    case F::FloatOutOfRange:
      return "sample outside the signed 64-bit range in .npy input";
    case F::NotWhole:
      return "non-integer sample in .npy input";
    // A kind without a case of its own falls back to this general text, so adding one to NpyFault
    // still compiles here but gives a vague message until it gets a case.
    default:
      return "malformed .npy header";
  }
}

}  // namespace

NpyArray read_npy(BytesView file, uint64_t max_elements) {
  vq9::NpyDialect dialect{.message = message};
  dialect.max_elements = max_elements;
  // A shape entry of 18446744073709551610 or more is malformed here (the
  // largest whose every prefix leaves room for one more digit).
  dialect.max_dimension = 18446744073709551609ULL;
  dialect.max_dimensions = 32;
  dialect.byte_order_required = true;
  dialect.text_after_header = true;
  return vq9::read_npy(file, dialect);
}

}  // namespace framewise
