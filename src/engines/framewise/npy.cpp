#include "engines/framewise/npy.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace framewise {

namespace {

[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument(what); }

// A strict reader of the header's dict literal:
// {'descr': '<i8', 'fortran_order': False, 'shape': (10, 4, 6), }
class HeaderParser {
 public:
  explicit HeaderParser(std::string_view text) : s_(text) {}

  void parse(std::string& descr, bool& fortran, std::vector<uint64_t>& shape) {
    bool have_descr = false, have_order = false, have_shape = false;
    expect('{');
    for (;;) {
      skip_ws();
      if (peek() == '}') break;
      std::string key = string_literal();
      expect(':');
      skip_ws();
      if (key == "descr") {
        if (peek() != '\'' && peek() != '"') bad("unsupported .npy element type (structured arrays are not read)");
        descr = string_literal();
        have_descr = true;
      } else if (key == "fortran_order") {
        fortran = boolean();
        have_order = true;
      } else if (key == "shape") {
        shape = tuple();
        have_shape = true;
      } else {
        bad("unexpected key in .npy header: '" + key + "'");
      }
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      skip_ws();
      if (peek() != '}') bad("malformed .npy header");
    }
    expect('}');
    if (!have_descr || !have_order || !have_shape) bad("incomplete .npy header");
  }

 private:
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  void expect(char c) {
    skip_ws();
    if (peek() != c) bad("malformed .npy header");
    ++pos_;
  }
  std::string string_literal() {
    skip_ws();
    char q = peek();
    if (q != '\'' && q != '"') bad("malformed .npy header");
    size_t end = s_.find(q, pos_ + 1);
    if (end == std::string_view::npos) bad("malformed .npy header");
    std::string v(s_.substr(pos_ + 1, end - pos_ - 1));
    if (v.find('\\') != std::string::npos) bad("malformed .npy header");
    pos_ = end + 1;
    return v;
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
    bad("malformed .npy header");
  }
  std::vector<uint64_t> tuple() {
    expect('(');
    std::vector<uint64_t> dims;
    for (;;) {
      skip_ws();
      if (peek() == ')') break;
      if (peek() < '0' || peek() > '9') bad("malformed .npy shape");
      uint64_t v = 0;
      while (peek() >= '0' && peek() <= '9') {
        if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) bad("malformed .npy shape");
        v = v * 10 + static_cast<uint64_t>(peek() - '0');
        ++pos_;
      }
      dims.push_back(v);
      if (dims.size() > 32) bad("malformed .npy shape");
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() != ')') bad("malformed .npy shape");
    }
    expect(')');
    return dims;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

struct ElementType {
  char kind;  // 'b', 'i', 'u', 'f'
  size_t size;
  bool big_endian;
};

ElementType parse_descr(const std::string& d) {
  auto unsupported = [&]() -> ElementType { bad("unsupported .npy element type '" + d + "'"); };
  if (d.size() < 3) return unsupported();
  ElementType t{};
  switch (d[0]) {
    case '<':
    case '=':
    case '|':
      t.big_endian = false;
      break;
    case '>':
      t.big_endian = true;
      break;
    default:
      return unsupported();
  }
  t.kind = d[1];
  std::string_view digits = std::string_view(d).substr(2);
  if (digits == "1")
    t.size = 1;
  else if (digits == "2")
    t.size = 2;
  else if (digits == "4")
    t.size = 4;
  else if (digits == "8")
    t.size = 8;
  else
    return unsupported();
  const bool ok = (t.kind == 'b' && t.size == 1) || t.kind == 'i' || t.kind == 'u' || (t.kind == 'f' && t.size >= 2);
  if (!ok) return unsupported();
  return t;
}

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

int64_t float_to_int(double d) {
  // Whole and inside [-2^63, 2^63): the conversion keeps the value.
  if (!std::isfinite(d) || d != std::trunc(d)) bad("non-integer sample in .npy input");
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0)
    bad("sample outside the signed 64-bit range in .npy input");
  return static_cast<int64_t>(d);
}

int64_t element(const uint8_t* p, const ElementType& t) {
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
        bad("sample outside the signed 64-bit range in .npy input");
      return static_cast<int64_t>(u);
    case 'i': {
      const unsigned bits = static_cast<unsigned>(8 * t.size);
      if (bits < 64 && (u >> (bits - 1)) & 1) u |= ~uint64_t{0} << bits;  // sign-extend
      return static_cast<int64_t>(u);
    }
    default:
      break;
  }
  if (t.size == 2) return float_to_int(half_to_double(static_cast<uint16_t>(u)));
  if (t.size == 4) {
    float f;
    uint32_t u32 = static_cast<uint32_t>(u);
    std::memcpy(&f, &u32, 4);
    return float_to_int(f);
  }
  double d;
  std::memcpy(&d, &u, 8);
  return float_to_int(d);
}

}  // namespace

NpyArray read_npy(BytesView file, uint64_t max_elements) {
  static constexpr char kMagic[] = "\x93NUMPY";
  if (file.size() < 10 || file.substr(0, 6) != std::string_view(kMagic, 6)) bad("not a .npy array file (bad magic)");
  const uint8_t major = static_cast<uint8_t>(file[6]);
  size_t header_len, pos;
  if (major == 1) {
    header_len = static_cast<uint8_t>(file[8]) | (static_cast<size_t>(static_cast<uint8_t>(file[9])) << 8);
    pos = 10;
  } else if (major == 2 || major == 3) {
    if (file.size() < 12) bad("truncated .npy header");
    header_len = 0;
    for (int i = 3; i >= 0; --i) header_len = (header_len << 8) | static_cast<uint8_t>(file[8 + i]);
    pos = 12;
  } else {
    bad("unsupported .npy format version " + std::to_string(major));
  }
  if (header_len > file.size() - pos) bad("truncated .npy header");
  std::string descr;
  bool fortran = false;
  NpyArray arr;
  HeaderParser(file.substr(pos, header_len)).parse(descr, fortran, arr.shape);
  pos += header_len;
  const ElementType t = parse_descr(descr);

  uint64_t count = 1;
  for (uint64_t d : arr.shape) {
    if (d != 0 && count > max_elements / d) bad(".npy array too large");
    count *= d;
  }
  if (count > max_elements) bad(".npy array too large");
  if (count > (file.size() - pos) / t.size) bad("truncated .npy data");
  arr.values.resize(count);
  const auto* data = reinterpret_cast<const uint8_t*>(file.data()) + pos;
  if (!fortran || arr.shape.size() < 2) {
    for (uint64_t i = 0; i < count; ++i) arr.values[i] = element(data + i * t.size, t);
    return arr;
  }
  // Column-major data: walk the row-major index and step through the file by
  // the column-major strides (the first dimension varies fastest there).
  const size_t nd = arr.shape.size();
  std::vector<uint64_t> stride(nd), idx(nd, 0);
  uint64_t s = 1;
  for (size_t k = 0; k < nd; ++k) {
    stride[k] = s;
    s *= arr.shape[k];
  }
  uint64_t off = 0;
  for (uint64_t i = 0; i < count; ++i) {
    arr.values[i] = element(data + off * t.size, t);
    for (size_t k = nd; k-- > 0;) {
      if (++idx[k] < arr.shape[k]) {
        off += stride[k];
        break;
      }
      off -= stride[k] * (arr.shape[k] - 1);
      idx[k] = 0;
    }
  }
  return arr;
}

NpyInt smallest_int_type(std::span<const std::span<const int64_t>> chunks) {
  int64_t lo = 0, hi = 0;
  for (auto c : chunks)
    for (int64_t v : c) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  if (lo >= 0) {
    if (hi <= 0xFF) return NpyInt::U8;
    if (hi <= 0xFFFF) return NpyInt::U16;
    if (hi <= 0xFFFFFFFFLL) return NpyInt::U32;
    return NpyInt::I64;
  }
  if (lo >= -128 && hi <= 127) return NpyInt::I8;
  if (lo >= -32768 && hi <= 32767) return NpyInt::I16;
  if (lo >= std::numeric_limits<int32_t>::min() && hi <= std::numeric_limits<int32_t>::max()) return NpyInt::I32;
  return NpyInt::I64;
}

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
  if (shape.size() == 1) dims += ",";
  dims += ")";
  std::string header = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': " + dims + ", }";
  // Padded with spaces and ended by a newline so that the data starts on a
  // 64-byte boundary.
  const size_t total = 10 + header.size() + 1;
  header.append((64 - total % 64) % 64, ' ');
  header.push_back('\n');
  if (header.size() > 0xFFFF) throw std::invalid_argument(".npy header too long");

  uint64_t count = 0;
  for (auto c : chunks) count += c.size();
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
      for (size_t k = 0; k < size; ++k) *p++ = static_cast<char>((u >> (8 * k)) & 0xFF);
    }
  return out;
}

}  // namespace framewise
