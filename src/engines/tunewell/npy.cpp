#include "engines/tunewell/npy.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace tunewell {

namespace {

[[noreturn]] void bad(const std::string& why) { throw std::invalid_argument("cannot read .npy file: " + why); }

// The header is a Python dict literal with string keys and string, boolean
// or integer-tuple values; this parser accepts exactly that.
class HeaderParser {
 public:
  explicit HeaderParser(BytesView s) : s_(s) {}

  struct Fields {
    std::string descr;
    bool fortran = false;
    std::vector<uint64_t> shape;
    bool has_descr = false, has_fortran = false, has_shape = false;
  };

  Fields parse() {
    Fields f;
    expect('{');
    for (;;) {
      skip_ws();
      if (peek() == '}') {
        ++pos_;
        break;
      }
      const std::string key = string_literal();
      expect(':');
      skip_ws();
      if (key == "descr") {
        f.descr = string_literal();
        f.has_descr = true;
      } else if (key == "fortran_order") {
        f.fortran = boolean();
        f.has_fortran = true;
      } else if (key == "shape") {
        f.shape = tuple();
        f.has_shape = true;
      } else {
        bad("unexpected header key '" + key + "'");
      }
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      expect('}');
      break;
    }
    skip_ws();
    if (pos_ != s_.size()) bad("text after the header");
    if (!f.has_descr || !f.has_fortran || !f.has_shape) bad("header lacks descr, fortran_order or shape");
    return f;
  }

 private:
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  void expect(char c) {
    skip_ws();
    if (peek() != c) bad(std::string("expected '") + c + "' in the header");
    ++pos_;
  }
  std::string string_literal() {
    skip_ws();
    const char q = peek();
    if (q != '\'' && q != '"') bad("expected a quoted text in the header");
    ++pos_;
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != q) {
      if (s_[pos_] == '\\') bad("escapes are not supported in the header");
      ++pos_;
    }
    if (pos_ >= s_.size()) bad("unterminated text in the header");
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
    bad("expected True or False in the header");
  }
  std::vector<uint64_t> tuple() {
    expect('(');
    std::vector<uint64_t> dims;
    for (;;) {
      skip_ws();
      if (peek() == ')') {
        ++pos_;
        return dims;
      }
      if (peek() < '0' || peek() > '9') bad("expected a dimension in the shape");
      uint64_t d = 0;
      while (peek() >= '0' && peek() <= '9') {
        const uint64_t digit = static_cast<uint64_t>(peek() - '0');
        if (d > (std::numeric_limits<uint64_t>::max() - digit) / 10) bad("dimension too large");
        d = d * 10 + digit;
        ++pos_;
      }
      skip_ws();
      if (peek() == 'L') ++pos_;  // written by some old writers
      dims.push_back(d);
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      expect(')');
      return dims;
    }
  }

  BytesView s_;
  size_t pos_ = 0;
};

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

}  // namespace

std::vector<int64_t> read_npy(BytesView file) {
  if (file.size() < 10 || file.substr(0, 6) != BytesView("\x93NUMPY", 6)) bad("not a .npy file");
  const int major = static_cast<uint8_t>(file[6]);
  size_t header_len, pos;
  if (major == 1) {
    header_len = static_cast<uint8_t>(file[8]) | (static_cast<size_t>(static_cast<uint8_t>(file[9])) << 8);
    pos = 10;
  } else if (major == 2 || major == 3) {
    if (file.size() < 12) bad("truncated header");
    header_len = 0;
    for (int i = 3; i >= 0; --i) header_len = (header_len << 8) | static_cast<uint8_t>(file[8 + i]);
    pos = 12;
  } else {
    bad("unsupported format version " + std::to_string(major));
  }
  if (header_len > file.size() - pos) bad("truncated header");
  const HeaderParser::Fields f = HeaderParser(file.substr(pos, header_len)).parse();
  pos += header_len;

  // descr: optional byte order, a kind letter and the item size.
  std::string d = f.descr;
  bool big = false;
  if (!d.empty() && (d[0] == '<' || d[0] == '>' || d[0] == '|' || d[0] == '=')) {
    big = d[0] == '>';
    d.erase(0, 1);
  }
  if (d.size() != 2) bad("unsupported element type '" + f.descr + "'");
  const char kind = d[0];
  const int size = d[1] - '0';
  const bool ok = (kind == 'b' && size == 1) ||
                  ((kind == 'i' || kind == 'u') && (size == 1 || size == 2 || size == 4 || size == 8)) ||
                  (kind == 'f' && (size == 2 || size == 4 || size == 8));
  if (!ok) bad("unsupported element type '" + f.descr + "'");

  uint64_t count = 1;
  for (uint64_t dim : f.shape) {
    if (dim != 0 && count > std::numeric_limits<uint64_t>::max() / dim) bad("shape too large");
    count *= dim;
  }
  const uint64_t avail = (file.size() - pos) / static_cast<uint64_t>(size);
  if (count > avail) bad("data shorter than its shape");

  // Offsets of the elements in row-major order: Fortran order keeps the
  // first index fastest in the file.
  const size_t k = f.shape.size();
  std::vector<uint64_t> stride(k, 1);
  if (f.fortran)
    for (size_t i = 1; i < k; ++i) stride[i] = stride[i - 1] * f.shape[i - 1];
  std::vector<uint64_t> index(k, 0);

  std::vector<int64_t> out(static_cast<size_t>(count));
  for (uint64_t e = 0; e < count; ++e) {
    uint64_t element = e;
    if (f.fortran && k > 1) {
      element = 0;
      for (size_t i = 0; i < k; ++i) element += index[i] * stride[i];
      for (size_t i = k; i-- > 0;) {  // advance the row-major counter
        if (++index[i] < f.shape[i]) break;
        index[i] = 0;
      }
    }
    const char* p = file.data() + pos + element * static_cast<uint64_t>(size);
    uint64_t raw = 0;
    for (int b = 0; b < size; ++b) {
      const uint64_t byte = static_cast<uint8_t>(p[big ? b : size - 1 - b]);
      raw = (raw << 8) | byte;
    }
    int64_t v;
    if (kind == 'b') {
      v = raw != 0;
    } else if (kind == 'u') {
      if (raw > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        bad("value " + std::to_string(raw) + " beyond the signed 64-bit range");
      v = static_cast<int64_t>(raw);
    } else if (kind == 'i') {
      const int bits = 8 * size;
      v = bits == 64 ? static_cast<int64_t>(raw)
                     : static_cast<int64_t>(raw << (64 - bits)) >> (64 - bits);  // sign extension
    } else {
      double x;
      if (size == 2) {
        x = half_to_double(static_cast<uint16_t>(raw));
      } else if (size == 4) {
        float fl;
        const uint32_t r32 = static_cast<uint32_t>(raw);
        std::memcpy(&fl, &r32, 4);
        x = fl;
      } else {
        std::memcpy(&x, &raw, 8);
      }
      if (!std::isfinite(x) || std::trunc(x) != x || x < -9223372036854775808.0 || x >= 9223372036854775808.0)
        bad("element " + std::to_string(e) + " is not a whole number within the signed 64-bit range");
      v = static_cast<int64_t>(x);
    }
    out[static_cast<size_t>(e)] = v;
  }
  return out;
}

Bytes write_npy(const std::vector<int64_t>& values) {
  std::string header = "{'descr': '<i8', 'fortran_order': False, 'shape': (" + std::to_string(values.size()) + ",), }";
  // Magic, version and length take 10 bytes; the header ends in a newline and
  // is padded with spaces so that the data starts on a 64-byte boundary.
  const size_t total = 10 + header.size() + 1;
  header.append((64 - total % 64) % 64, ' ');
  header.push_back('\n');
  Bytes out("\x93NUMPY\x01\x00", 8);
  out.push_back(static_cast<char>(header.size() & 0xFF));
  out.push_back(static_cast<char>((header.size() >> 8) & 0xFF));
  out += header;
  out.reserve(out.size() + values.size() * 8);
  for (int64_t v : values)
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF));
  return out;
}

}  // namespace tunewell
