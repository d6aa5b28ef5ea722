/*
 * Reads .npy bytes into 64-bit integers and writes such integers back as .npy bytes. On reading,
 * the prefix gives the header's extent, HeaderParser extracts type, order and shape, and the data
 * is converted element by element into row-major order. The NpyDialect passed down through the
 * reading steps sets limits, optional syntax and error wording. On writing, the caller passes the
 * stored type, which smallest_int_type can choose from the values.
 */
#include "common/npy.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace vq9 {

namespace {

// Raises the fault as std::invalid_argument with the dialect's own wording. It never returns, so
// callers can treat the code after a failed check as unreachable.
[[noreturn]] void fail(const NpyDialect& dialect, NpyFault fault) {
  throw std::invalid_argument(dialect.message(fault));
}
[[noreturn]] void fail(const NpyDialect& dialect, NpyFault::Kind kind) { fail(dialect, NpyFault{.kind = kind}); }

struct Header {
  std::string descr;
  bool fortran = false;
  std::vector<uint64_t> shape;
};

// A strict reader of the header's dict literal:
// {'descr': '<i8', 'fortran_order': False, 'shape': (10, 4, 6), }
class HeaderParser {
 public:
  HeaderParser(std::string_view text, const NpyDialect& dialect) : s_(text), d_(dialect) {}

  Header parse() {
    Header h;
    bool have_descr = false, have_order = false, have_shape = false;
    expect('{');
    // A comma may be followed directly by the closing brace, which allows the usual trailing
    // comma. A repeated key replaces the earlier value.
    for (;;) {
      skip_ws();
      if (peek() == '}') break;
      std::string key = string_literal();
      expect(':');
      skip_ws();
      if (key == "descr") {
        // Anything but quoted text is refused here, such as the list of fields that NumPy writes
        // for a structured type.
        if (peek() != '\'' && peek() != '"') fail(d_, NpyFault::StructuredType);
        h.descr = string_literal();
        have_descr = true;
      } else if (key == "fortran_order") {
        h.fortran = boolean();
        have_order = true;
      } else if (key == "shape") {
        h.shape = tuple();
        have_shape = true;
      } else {
        fail(d_, NpyFault{.kind = NpyFault::UnexpectedKey, .text = key});
      }
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() != '}') fail(d_, NpyFault{.kind = NpyFault::ExpectedChar, .c = '}'});
    }
    ++pos_;
    if (!d_.text_after_header) {
      skip_ws();
      if (pos_ != s_.size()) fail(d_, NpyFault::TextAfterHeader);
    }
    if (!have_descr || !have_order || !have_shape) fail(d_, NpyFault::IncompleteHeader);
    return h;
  }

 private:
  // Gives '\0' at the end of the text, which matches none of the characters the parser looks for,
  // so callers need no bounds check of their own.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  void expect(char c) {
    skip_ws();
    if (peek() != c) fail(d_, NpyFault{.kind = NpyFault::ExpectedChar, .c = c});
    ++pos_;
  }
  std::string string_literal() {
    skip_ws();
    const char q = peek();
    if (q != '\'' && q != '"') fail(d_, NpyFault::ExpectedText);
    ++pos_;
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != q) {
      if (s_[pos_] == '\\') fail(d_, NpyFault::EscapeInText);
      ++pos_;
    }
    if (pos_ >= s_.size()) fail(d_, NpyFault::UnterminatedText);
    // The post-increment does two jobs: the length leaves out the closing quote, while pos_ ends
    // up after it.
    return std::string(s_.substr(start, pos_++ - start));
  }
  bool boolean() {
    if (s_.substr(pos_, 4) == "True") {
      pos_ += 4;
      return true;
    }
    if (s_.substr(pos_, 5) == "False") {
      pos_ += 5;
      return false;
    }
    fail(d_, NpyFault::ExpectedBool);
  }
  std::vector<uint64_t> tuple() {
    expect('(');
    std::vector<uint64_t> dims;
    for (;;) {
      skip_ws();
      // Closing here covers both "()", a scalar with no dimensions, and the trailing comma of
      // "(5,)".
      if (peek() == ')') {
        ++pos_;
        return dims;
      }
      if (peek() < '0' || peek() > '9') fail(d_, NpyFault::ExpectedDimension);
      uint64_t v = 0;
      while (peek() >= '0' && peek() <= '9') {
        const uint64_t digit = static_cast<uint64_t>(peek() - '0');
        // Tested before multiplying, because the product could wrap. With v at 1844674407370955161
        // a next digit of 5 just fits in 64 bits, and 6 is refused.
        if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) fail(d_, NpyFault::DimensionTooLarge);
        v = v * 10 + digit;
        ++pos_;
      }
      if (v > d_.max_dimension) fail(d_, NpyFault::DimensionTooLarge);
      if (d_.long_suffix) {
        skip_ws();
        if (peek() == 'L') ++pos_;  // written by some old writers
      }
      dims.push_back(v);
      if (dims.size() > d_.max_dimensions) fail(d_, NpyFault::TooManyDimensions);
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() != ')') fail(d_, NpyFault::ShapeEnd);
    }
  }

  // The text and the dialect are borrowed, so both must outlive the parser.
  std::string_view s_;
  const NpyDialect& d_;
  size_t pos_ = 0;
};

// How one stored item is to be decoded; parse_descr refuses combinations that element cannot
// handle.
struct ElementType {
  char kind;  // 'b', 'i', 'u', 'f'
  size_t size;
  bool big_endian;
};

// descr: a byte order (optional unless the dialect requires it), a kind
// letter and the item size.
ElementType parse_descr(const std::string& descr, const NpyDialect& dialect) {
  std::string_view d = descr;
  ElementType t{};
  if (!d.empty() && (d[0] == '<' || d[0] == '>' || d[0] == '|' || d[0] == '=')) {
    // Only '>' means big-endian; '<', '|', '=' and a missing mark are all read as little-endian.
    t.big_endian = d[0] == '>';
    d.remove_prefix(1);
  } else if (dialect.byte_order_required) {
    // Emptying the text makes the size test below fail, so a missing byte order is reported as an
    // unsupported type.
    d = {};
  }
  const bool sized = d.size() == 2 && (d[1] == '1' || d[1] == '2' || d[1] == '4' || d[1] == '8');
  if (sized) {
    t.kind = d[0];
    t.size = static_cast<size_t>(d[1] - '0');
  }
  // A bool must be one byte and a float at least two, so "b1" and "f2" pass while "b2" and "f1" do
  // not.
  const bool ok =
      sized && ((t.kind == 'b' && t.size == 1) || t.kind == 'i' || t.kind == 'u' || (t.kind == 'f' && t.size >= 2));
  if (!ok) fail(dialect, NpyFault{.kind = NpyFault::UnsupportedType, .text = descr});
  return t;
}

// Decodes an IEEE half: one sign bit, five exponent bits and ten fraction bits. For 0x3C00 the
// exponent is 15 and the fraction 0, giving 1024 * 2^-10 = 1. Exponent 0 has no implied leading
// bit, and exponent 31 marks infinity or NaN.
double half_to_double(uint16_t h) {
  const int exp = (h >> 10) & 0x1F;
  const int mant = h & 0x3FF;
  double v;
  if (exp == 0)
    v = std::ldexp(mant, -24);
  else if (exp == 31)
    v = mant ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
  else
    v = std::ldexp(mant + 1024, exp - 25);
  return (h & 0x8000) ? -v : v;
}

int64_t float_to_int(double d, uint64_t index, const NpyDialect& dialect) {
  // Whole and inside [-2^63, 2^63): the conversion keeps the value.
  if (!std::isfinite(d) || d != std::trunc(d)) fail(dialect, NpyFault{.kind = NpyFault::NotWhole, .index = index});
  // Both limits are exact as doubles. The upper one is excluded because 2^63 itself does not fit
  // in int64_t.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0)
    fail(dialect, NpyFault{.kind = NpyFault::FloatOutOfRange, .index = index});
  return static_cast<int64_t>(d);
}

// Builds the item's bits from the most significant byte down, then interprets them by kind. The
// index only serves error messages; it is the element's row-major position, not its place in the
// file.
int64_t element(const uint8_t* p, const ElementType& t, uint64_t index, const NpyDialect& dialect) {
  uint64_t u = 0;
  for (size_t k = 0; k < t.size; ++k) {
    const size_t byte = t.big_endian ? k : t.size - 1 - k;
    u = (u << 8) | p[byte];
  }
  switch (t.kind) {
    case 'b':
      return u != 0;
    case 'u':
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        fail(dialect, NpyFault{.kind = NpyFault::UnsignedTooLarge, .number = u, .index = index});
      return static_cast<int64_t>(u);
    case 'i': {
      const unsigned bits = static_cast<unsigned>(8 * t.size);
      // The little-endian bytes FE FF give 0xFFFE; filling the bits above bit 15 makes it -2. The
      // width test comes first because shifting a 64-bit value by 64 is undefined.
      if (bits < 64 && (u >> (bits - 1)) & 1) u |= ~uint64_t{0} << bits;  // sign-extend
      return static_cast<int64_t>(u);
    }
    default:
      break;
  }
  if (t.size == 2) return float_to_int(half_to_double(static_cast<uint16_t>(u)), index, dialect);
  if (t.size == 4) {
    float f;
    uint32_t u32 = static_cast<uint32_t>(u);
    // Copies the bit pattern rather than converting the number. Widening the float to double
    // afterwards is exact.
    std::memcpy(&f, &u32, 4);
    return float_to_int(f, index, dialect);
  }
  double d;
  std::memcpy(&d, &u, 8);
  return float_to_int(d, index, dialect);
}

}  // namespace

NpyArray read_npy(BytesView file, const NpyDialect& dialect) {
  static constexpr char kMagic[] = "\x93NUMPY";
  // Ten bytes cover the magic, the two version bytes and the two-byte length of version 1, so the
  // reads up to file[9] stay in bounds.
  if (file.size() < 10 || file.substr(0, 6) != std::string_view(kMagic, 6)) fail(dialect, NpyFault::BadMagic);
  const uint8_t major = static_cast<uint8_t>(file[6]);
  size_t header_len, pos;
  if (major == 1) {
    header_len = static_cast<uint8_t>(file[8]) | (static_cast<size_t>(static_cast<uint8_t>(file[9])) << 8);
    pos = 10;
  } else if (major == 2 || major == 3) {
    if (file.size() < 12) fail(dialect, NpyFault::TruncatedHeader);
    header_len = 0;
    // Versions 2 and 3 store a four-byte little-endian length, so the loop starts at its highest
    // byte.
    for (int i = 3; i >= 0; --i) header_len = (header_len << 8) | static_cast<uint8_t>(file[8 + i]);
    pos = 12;
  } else {
    fail(dialect, NpyFault{.kind = NpyFault::UnsupportedVersion, .number = major});
  }
  // The subtraction cannot wrap, since the size was already checked to reach `pos`.
  if (header_len > file.size() - pos) fail(dialect, NpyFault::TruncatedHeader);
  NpyArray arr;
  Header h = HeaderParser(file.substr(pos, header_len), dialect).parse();
  pos += header_len;
  arr.shape = std::move(h.shape);
  const ElementType t = parse_descr(h.descr, dialect);

  uint64_t count = 1;
  for (uint64_t d : arr.shape) {
    // Dividing the limit avoids an overflowing product: with a limit of 1000, shape (10, 200)
    // fails because 10 is above 1000 / 200 = 5. A zero dimension skips the division and makes the
    // count 0.
    if (d != 0 && count > dialect.max_elements / d) fail(dialect, NpyFault::TooLarge);
    count *= d;
  }
  if (count > dialect.max_elements) fail(dialect, NpyFault::TooLarge);
  // Checked before the resize, so a header that promises more elements than the file holds fails
  // before memory is taken for them. Extra bytes after the data are accepted.
  if (count > (file.size() - pos) / t.size) fail(dialect, NpyFault::TruncatedData);
  arr.values.resize(count);
  const auto* data = reinterpret_cast<const uint8_t*>(file.data()) + pos;
  // With fewer than two dimensions, row-major and column-major order are the same.
  if (!h.fortran || arr.shape.size() < 2) {
    for (uint64_t i = 0; i < count; ++i) arr.values[i] = element(data + i * t.size, t, i, dialect);
    return arr;
  }
  // Column-major data: walk the row-major index and step through the file by
  // the column-major strides (the first dimension varies fastest there).
  const size_t nd = arr.shape.size();
  // For shape (2, 3) the strides are 1 and 2, and the walk below reads file positions 0, 2, 4, 1,
  // 3, 5.
  std::vector<uint64_t> stride(nd), idx(nd, 0);
  uint64_t s = 1;
  for (size_t k = 0; k < nd; ++k) {
    stride[k] = s;
    s *= arr.shape[k];
  }
  uint64_t off = 0;
  for (uint64_t i = 0; i < count; ++i) {
    arr.values[i] = element(data + off * t.size, t, i, dialect);
    for (size_t k = nd; k-- > 0;) {
      if (++idx[k] < arr.shape[k]) {
        off += stride[k];
        break;
      }
      // This index has run through its dimension: step back to its start and carry into the
      // dimension on its left. No dimension is zero here, as the count would then be 0 and the
      // loop would not run.
      off -= stride[k] * (arr.shape[k] - 1);
      idx[k] = 0;
    }
  }
  return arr;
}

NpyInt smallest_int_type(std::span<const std::span<const int64_t>> chunks) {
  // Starting both at 0 makes empty input give U8, and keeps `lo` from being positive and `hi` from
  // being negative.
  int64_t lo = 0, hi = 0;
  for (auto c : chunks)
    for (int64_t v : c) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  // Without negative values the unsigned types are tried, so 200 takes U8 and 300 takes U16. Above
  // 32 bits the choice is I64, which holds every possible input.
  if (lo >= 0) {
    if (hi <= 0xFF) return NpyInt::U8;
    if (hi <= 0xFFFF) return NpyInt::U16;
    if (hi <= 0xFFFFFFFFLL) return NpyInt::U32;
    return NpyInt::I64;
  }
  // Both ends must fit: -1 together with 200 is too wide for I8 and takes I16.
  if (lo >= -128 && hi <= 127) return NpyInt::I8;
  if (lo >= -32768 && hi <= 32767) return NpyInt::I16;
  if (lo >= std::numeric_limits<int32_t>::min() && hi <= std::numeric_limits<int32_t>::max()) return NpyInt::I32;
  return NpyInt::I64;
}

// Chunks are written one after another as row-major data. The caller must make their total length
// match the shape and pick a type that holds every value, because only the low bytes are stored:
// 300 written as U8 becomes 44.
Bytes write_npy(const std::vector<uint64_t>& shape, std::span<const std::span<const int64_t>> chunks, NpyInt type) {
  const char* descr = "";
  size_t size = 0;
  switch (type) {
    case NpyInt::U8:
      descr = "|u1", size = 1;
      break;
    case NpyInt::I8:
      descr = "|i1", size = 1;
      break;
    case NpyInt::U16:
      descr = "<u2", size = 2;
      break;
    case NpyInt::I16:
      descr = "<i2", size = 2;
      break;
    case NpyInt::U32:
      descr = "<u4", size = 4;
      break;
    case NpyInt::I32:
      descr = "<i4", size = 4;
      break;
    case NpyInt::I64:
      descr = "<i8", size = 8;
      break;
  }
  std::string dims = "(";
  for (size_t k = 0; k < shape.size(); ++k) dims += (k ? ", " : "") + std::to_string(shape[k]);
  // Python needs the comma to read a single dimension as a tuple: "(5,)".
  if (shape.size() == 1) dims += ",";
  dims += ")";
  std::string header = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': " + dims + ", }";
  // Padded with spaces and ended by a newline so that the data starts on a
  // 64-byte boundary.
  const size_t total = 10 + header.size() + 1;
  // The total counts the ten-byte prefix and the final newline. A 60-character header gives 71, so
  // 57 spaces bring it to 128; a total already on the boundary gets none.
  header.append((64 - total % 64) % 64, ' ');
  header.push_back('\n');
  // Version 1 stores the header length in two bytes, so nothing longer can be described.
  if (header.size() > 0xFFFF) throw std::invalid_argument(".npy header too long");

  uint64_t count = 0;
  for (auto c : chunks) count += c.size();
  // The length is given explicitly because the text ends in a zero byte, which would otherwise be
  // lost.
  Bytes out("\x93NUMPY\x01\x00", 8);
  out.push_back(static_cast<char>(header.size() & 0xFF));
  out.push_back(static_cast<char>(header.size() >> 8));
  out += header;
  const size_t start = out.size();
  out.resize(start + count * size);
  char* p = out.data() + start;
  for (auto c : chunks)
    for (int64_t v : c) {
      const uint64_t u = static_cast<uint64_t>(v);
      // Shifting writes little-endian bytes on any host. The unsigned copy carries negatives as
      // two's complement, so -2 as I16 becomes FE FF.
      for (size_t k = 0; k < size; ++k) *p++ = static_cast<char>((u >> (8 * k)) & 0xFF);
    }
  return out;
}

}  // namespace vq9
