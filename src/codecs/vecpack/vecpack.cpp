/*
 * Splits the element data of a NumPy array file into byte planes, one stream per byte position
 * with the most significant first, and rebuilds the file byte for byte. On encode, `read_layout`
 * parses the header into an `NpyLayout`. `encode_bytes` then uses it to drop repeated rows, peel
 * the sign bits off 4-byte floats and scatter the remaining bytes. A file whose header is not
 * understood travels whole under mode 0. `decode_to` checks the recorded numbers against the
 * stream lengths before it indexes any plane, then emits the output in pieces, which `decode`
 * joins. The encoder's `meta` field order and the decoder's reading order must stay the same.
 */
#include "codecs/vecpack/vecpack.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codecs/keystone/keystone.h"
#include "common/errors.h"
#include "common/files.h"

namespace vecpack {

namespace {

using vq9::VQ9Error;

// Planes at least this large whose byte entropy reaches STORED_BITS are
// stored as they are: the back-end would only spend time on them.
constexpr size_t STORED_MIN = 4096;
// Bits per byte, where 8 is the ceiling that evenly spread byte values reach.
constexpr double STORED_BITS = 7.9;

// Being noreturn, it lets the code after a failed check rely on the tested condition, as `need`
// does when it dereferences its pointer.
[[noreturn]] void fail(const std::string& what) { throw VQ9Error("embed: " + what); }

// The caller must have checked that `pos + n` lies inside `b`; `n` may be at most 8, or the shift
// would exceed the 64-bit result.
uint64_t read_le(BytesView b, size_t pos, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(b[pos + i])) << (8 * i);
  return v;
}

// The text after `key` (a quoted dict key followed by ':') with white space
// skipped; npos when the key is absent.
size_t value_after(std::string_view header, std::string_view key) {
  for (char q : {'\'', '"'}) {
    std::string quoted = std::string(1, q) + std::string(key) + q;
    size_t at = header.find(quoted);
    if (at == std::string_view::npos) continue;
    size_t p = at + quoted.size();
    while (p < header.size() && header[p] == ' ') ++p;
    // Quoted text without a colon after it is not taken as the key. The search then moves on to
    // the other quote style, not to a later occurrence in the same style.
    if (p >= header.size() || header[p] != ':') continue;
    ++p;
    while (p < header.size() && header[p] == ' ') ++p;
    return p;
  }
  return std::string_view::npos;
}

// Returns false on 64-bit overflow and leaves `out` untouched. `out` may be the same variable as
// an argument, because the test comes before the write.
bool mul_checked(uint64_t a, uint64_t b, uint64_t& out) {
  if (a != 0 && b > UINT64_MAX / a) return false;
  out = a * b;
  return true;
}

// Shannon entropy of the byte histogram, averaged per byte: a plane of one repeated value gives 0,
// one with two equally frequent values gives 1.
double byte_entropy_bits(BytesView plane) {
  std::array<uint64_t, 256> hist{};
  for (unsigned char c : plane) ++hist[c];
  double bits = 0, n = static_cast<double>(plane.size());
  for (uint64_t h : hist)
    if (h) bits -= static_cast<double>(h) * std::log2(static_cast<double>(h) / n);
  return plane.empty() ? 0 : bits / n;
}

// The numbers that follow the mode in `meta`. They are all uint64_t so that the decoder can fill
// them through one loop over pointers.
struct Meta {
  uint64_t data_offset = 0, itemsize = 0, layout = 0, big_endian = 0, count = 0, row = 1, unique = 0;
};

}  // namespace

// Returning nullopt is never an error for the caller: `encode_bytes` then keeps the file whole. A
// header form in doubt can therefore be refused at the cost of compression alone.
std::optional<NpyLayout> read_layout(BytesView file) {
  if (file.size() < 10 || file.substr(0, 6) != BytesView("\x93NUMPY", 6)) return std::nullopt;
  const int major = static_cast<unsigned char>(file[6]);
  NpyLayout L;
  uint64_t hlen;
  if (major == 1) {
    hlen = read_le(file, 8, 2);
    L.data_offset = 10;
  } else if (major == 2 || major == 3) {
    if (file.size() < 12) return std::nullopt;
    hlen = read_le(file, 8, 4);
    L.data_offset = 12;
  } else {
    return std::nullopt;
  }
  // The size checks above guarantee that `data_offset` is within the file, so the subtraction
  // cannot wrap.
  if (hlen > file.size() - L.data_offset) return std::nullopt;
  std::string_view header = file.substr(L.data_offset, hlen);
  // From here on `data_offset` points past the header text, at the first element byte.
  L.data_offset += hlen;

  // descr: a quoted type text (a list is a structured type: not ours).
  size_t p = value_after(header, "descr");
  if (p == std::string_view::npos || (header[p] != '\'' && header[p] != '"')) return std::nullopt;
  size_t end = header.find(header[p], p + 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view descr = header.substr(p + 1, end - p - 1);
  if (!descr.empty() && (descr[0] == '<' || descr[0] == '>' || descr[0] == '|' || descr[0] == '=')) {
    L.big_endian = descr[0] == '>';
    descr.remove_prefix(1);
  }
  if (descr.size() < 2) return std::nullopt;
  const char kind = descr[0];
  size_t digits = 1;
  while (digits < descr.size() && descr[digits] >= '0' && descr[digits] <= '9') ++digits;
  // At least one digit and at most two, which also keeps `std::stoul` within range.
  if (digits == 1 || digits > 3) return std::nullopt;
  const unsigned size = static_cast<unsigned>(std::stoul(std::string(descr.substr(1, digits - 1))));
  std::string_view rest = descr.substr(digits);
  // Only the two time kinds may carry a suffix, their unit in brackets, as in "M8[ns]"; with any
  // other kind, leftover text rejects the file.
  if (!rest.empty() && !((kind == 'M' || kind == 'm') && rest.front() == '[' && rest.back() == ']')) return std::nullopt;
  switch (kind) {
    case 'f':
      if (size != 2 && size != 4 && size != 8) return std::nullopt;
      L.itemsize = size;
      L.is_float = true;
      break;
    // "c16" becomes itemsize 8 with 2 lanes, so real and imaginary parts are split into planes as
    // separate 8-byte elements.
    case 'c':  // a complex number is two floats
      if (size != 8 && size != 16) return std::nullopt;
      L.itemsize = size / 2;
      L.lanes = 2;
      L.is_float = true;
      break;
    case 'i':
    case 'u':
      if (size != 1 && size != 2 && size != 4 && size != 8) return std::nullopt;
      L.itemsize = size;
      break;
    case 'b':
      if (size != 1) return std::nullopt;
      L.itemsize = 1;
      break;
    case 'M':
    case 'm':
      if (size != 8) return std::nullopt;
      L.itemsize = 8;
      break;
    default:
      return std::nullopt;  // object, text, void: kept whole
  }

  p = value_after(header, "fortran_order");
  if (p == std::string_view::npos) return std::nullopt;
  bool fortran;
  if (header.substr(p, 4) == "True")
    fortran = true;
  else if (header.substr(p, 5) == "False")
    fortran = false;
  else
    return std::nullopt;

  p = value_after(header, "shape");
  if (p == std::string_view::npos || header[p] != '(') return std::nullopt;
  ++p;
  std::vector<uint64_t> shape;
  for (;;) {
    while (p < header.size() && header[p] == ' ') ++p;
    if (p >= header.size()) return std::nullopt;
    if (header[p] == ')') break;
    uint64_t dim = 0;
    size_t start = p;
    while (p < header.size() && header[p] >= '0' && header[p] <= '9') {
      // Both steps of dim * 10 + digit are tested before they happen, so an oversized dimension
      // rejects the file instead of wrapping to a small one.
      if (!mul_checked(dim, 10, dim) || dim > UINT64_MAX - static_cast<uint64_t>(header[p] - '0')) return std::nullopt;
      dim += static_cast<uint64_t>(header[p++] - '0');
    }
    if (p == start) return std::nullopt;
    shape.push_back(dim);
    while (p < header.size() && header[p] == ' ') ++p;
    if (p < header.size() && header[p] == ',') ++p;
  }
  // The empty shape "()" keeps the count at 1, a single scalar, while a zero dimension makes it 0.
  uint64_t count = 1;
  for (uint64_t d : shape)
    if (!mul_checked(count, d, count)) return std::nullopt;
  // A row is the run of elements adjacent in the file: the last axis in C order, the first in
  // Fortran order. Shape (1000, 384) in C order gives count 384000 and row 384.
  uint64_t row = shape.empty() ? 1 : (fortran ? shape.front() : shape.back());
  if (!mul_checked(count, L.lanes, count) || !mul_checked(row, L.lanes, row)) return std::nullopt;
  uint64_t bytes;
  // The array may end before the file does; the encoder keeps the surplus bytes in `tail`. An
  // array larger than the remaining bytes is refused.
  if (!mul_checked(count, L.itemsize, bytes) || bytes > file.size() - L.data_offset) return std::nullopt;
  L.count = count;
  // An empty array gets row width 1, because the encoder divides by it and the decoder refuses 0.
  L.row = count == 0 || row == 0 ? 1 : row;
  return L;
}

// The line limit is ignored, since an array file has no lines.
vq9::EncodeResult Vecpack::encode(const std::string& input_path, std::optional<int64_t>) {
  return vq9::encode_whole_file(vq9::read_file(input_path), [this](BytesView data) { return encode_bytes(data); });
}

std::pair<StreamMap, vq9::Json> Vecpack::encode_bytes(BytesView file) {
  // `stored_streams` describes the latest encode only, so names from an earlier call must go
  // first.
  stored_streams.clear();
  StreamMap out;
  vq9::Json stats = vq9::Json::object();
  std::optional<NpyLayout> L = read_layout(file);
  if (!L) {
    out.set("meta", keystone::encode_varint(0));
    out.set("raw", Bytes(file));
    stats["layout"] = "verbatim";
    return {std::move(out), std::move(stats)};
  }
  const size_t k = L->itemsize;
  const uint64_t n = L->count;
  const uint64_t w = L->row;
  const uint64_t rows = n / w;
  BytesView data = file.substr(L->data_offset, n * k);
  const size_t row_bytes = static_cast<size_t>(w * k);

  // Rows that repeat an earlier row: the row map gives each row its unique id.
  Bytes rowmap;
  std::vector<uint64_t> keep;  // unique rows in first-seen order
  if (rows >= 2 && row_bytes > 0) {
    std::unordered_map<BytesView, uint64_t> seen;
    seen.reserve(static_cast<size_t>(rows));
    std::vector<uint64_t> ids;
    ids.reserve(static_cast<size_t>(rows));
    for (uint64_t r = 0; r < rows; ++r) {
      // The id offered is `keep.size()` before the push, so new rows number 0, 1, 2 in order of
      // appearance. Rows A, B, A give ids 0, 1, 0 and keep {0, 1}. The map's keys are views into
      // `file`, not copies.
      auto [it, fresh] = seen.try_emplace(data.substr(static_cast<size_t>(r) * row_bytes, row_bytes), keep.size());
      if (fresh) keep.push_back(r);
      ids.push_back(it->second);
    }
    // Worth its row map only when the repeats outweigh it.
    if ((rows - keep.size()) * row_bytes > rows) {
      // Each id takes at least one byte, which is what the test above weighs: with 1000 rows of 16
      // bytes, 63 repeats save 1008 bytes and pass, while 62 save 992 and do not.
      for (uint64_t id : ids) keystone::append_varint(rowmap, id);
    } else {
      // An empty row map is the signal for "no deduplication", here and in the decoder, so the
      // partial result is dropped.
      keep.clear();
    }
  }
  const bool dedup = !rowmap.empty();
  const uint64_t unique = dedup ? keep.size() : rows;
  const uint64_t m = unique * w;  // elements stored

  // This covers the two halves of an 8-byte complex number as well, since their itemsize is also
  // 4.
  const bool sign_split = L->is_float && k == 4;
  std::vector<Bytes> planes(k, Bytes(static_cast<size_t>(m), '\0'));
  Bytes sign(sign_split ? static_cast<size_t>((m + 7) / 8) : 0, '\0');
  const unsigned bits = static_cast<unsigned>(8 * k);
  // Shifting a 64-bit one by 64 is undefined, so the 8-byte case is handled apart.
  const uint64_t mask = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  uint64_t e = 0;
  for (uint64_t u = 0; u < unique; ++u) {
    const size_t base = static_cast<size_t>((dedup ? keep[u] : u) * row_bytes);
    for (uint64_t j = 0; j < w; ++j, ++e) {
      const size_t at = base + static_cast<size_t>(j * k);
      uint64_t v = 0;
      for (size_t b = 0; b < k; ++b) {
        const uint64_t byte = static_cast<unsigned char>(data[at + b]);
        // Both byte orders load into the same value, so plane 0 holds the most significant byte
        // either way.
        v |= byte << (8 * (L->big_endian ? k - 1 - b : b));
      }
      if (sign_split) {
        // Sign bits are packed from the high bit down: element 10 goes to byte 1 under mask 0x20.
        if (v >> (bits - 1)) sign[static_cast<size_t>(e / 8)] |= static_cast<char>(0x80 >> (e % 8));
        // Moving the sign out lets the whole 8-bit exponent fill plane 0. 1.0f (0x3F800000) and
        // -1.0f (0xBF800000) both become 0x7F000000 and differ only in `sign`.
        v = (v << 1) & mask;
      }
      for (size_t pl = 0; pl < k; ++pl) planes[pl][static_cast<size_t>(e)] = static_cast<char>(v >> (8 * (k - 1 - pl)));
    }
  }

  Bytes meta = keystone::encode_varint(1);
  for (uint64_t f : {uint64_t{L->data_offset}, uint64_t{k}, sign_split ? L_SIGN_PLANES : L_PLANES,
                     uint64_t{L->big_endian}, n, w, unique})
    keystone::append_varint(meta, f);
  out.set("meta", std::move(meta));
  out.set("header", Bytes(file.substr(0, L->data_offset)));
  out.set("rows", std::move(rowmap));
  out.set("sign", std::move(sign));
  int stored = 0;
  for (size_t pl = 0; pl < k; ++pl) {
    std::string name = "p" + std::to_string(pl);
    // The entropy must be measured before the plane is moved into `out` below. The plane is
    // written there in either case; only its name is added to `stored_streams`.
    if (planes[pl].size() >= STORED_MIN && byte_entropy_bits(planes[pl]) >= STORED_BITS) {
      stored_streams.push_back(name);
      ++stored;
    }
    out.set(name, std::move(planes[pl]));
  }
  // Bytes after the last element are kept as they are, so the rebuilt file has the same length.
  out.set("tail", Bytes(file.substr(L->data_offset + static_cast<size_t>(n * k))));
  stats["layout"] = sign_split ? "sign_planes" : "planes";
  stats["elements"] = n;
  stats["rows"] = rows;
  stats["unique_rows"] = unique;
  stats["stored_planes"] = stored;
  return {std::move(out), std::move(stats)};
}

Bytes Vecpack::decode(const StreamMap& streams) {
  Bytes out;
  bool first = true;
  // The first piece is moved rather than copied. If nothing is emitted, the result stays empty.
  decode_to(streams, [&out, &first](Bytes&& piece) {
    if (first)
      out = std::move(piece);
    else
      out += piece;
    first = false;
  });
  return out;
}

void Vecpack::decode_to(const StreamMap& streams, const std::function<void(Bytes&&)>& emit) {
  const Bytes* meta_s = streams.find("meta");
  if (!meta_s) fail("missing stream 'meta'");
  BytesView meta_b = *meta_s;
  auto [mode, pos] = keystone::decode_varint(meta_b, 0);
  auto need = [&streams](const char* name) -> const Bytes& {
    const Bytes* s = streams.find(name);
    if (!s) fail(std::string("missing stream '") + name + "'");
    return *s;
  };
  if (mode == 0) {
    const Bytes& raw = need("raw");
    if (raw.size() > max_output) fail("decoded size over the limit");
    emit(Bytes(raw));
    return;
  }
  if (mode != 1) fail("unknown form " + std::to_string(mode));
  Meta M;
  for (uint64_t* f : {&M.data_offset, &M.itemsize, &M.layout, &M.big_endian, &M.count, &M.row, &M.unique}) {
    auto [v, next] = keystone::decode_varint(meta_b, pos);
    *f = v;
    pos = next;
  }
  const uint64_t k = M.itemsize;
  if (k != 1 && k != 2 && k != 4 && k != 8) fail("bad element size");
  if (M.layout > L_SIGN_PLANES || M.big_endian > 1) fail("bad layout");
  if (M.row == 0 || M.count % M.row != 0) fail("bad row width");
  const Bytes& header = need("header");
  const Bytes& rowmap = need("rows");
  const Bytes& sign = need("sign");
  const Bytes& tail = need("tail");
  if (header.size() != M.data_offset) fail("header length differs from its record");
  uint64_t data_bytes, unique_elems;
  // `data_bytes` is compared with the limit first, so the subtraction that follows cannot wrap.
  if (!mul_checked(M.count, k, data_bytes) || data_bytes > max_output ||
      header.size() + tail.size() > max_output - data_bytes)
    fail("decoded size over the limit");
  const uint64_t rows = M.count / M.row;
  // With no more unique rows than rows, the stored elements never outnumber `count`, so their byte
  // size is bounded by `data_bytes`.
  if (M.unique > rows || !mul_checked(M.unique, M.row, unique_elems)) fail("bad unique row count");
  const bool sign_split = M.layout == L_SIGN_PLANES;
  if (sign.size() != (sign_split ? (unique_elems + 7) / 8 : 0)) fail("sign stream length differs from the element count");
  std::vector<const Bytes*> planes;
  for (uint64_t pl = 0; pl < k; ++pl) {
    const std::string name = "p" + std::to_string(pl);
    const Bytes* s = streams.find(name);
    if (!s) fail("missing stream '" + name + "'");
    // Exact lengths are required here because `assemble` indexes the planes without further
    // checks.
    if (s->size() != unique_elems) fail("plane length differs from the element count");
    planes.push_back(s);
  }
  // Without a map each row must be stored itself, so the two counts have to agree.
  if (rowmap.empty() && M.unique != rows) fail("row map missing");

  // Element `e` of the unique rows, in the file's byte order, at `dst`.
  const unsigned bits = static_cast<unsigned>(8 * k);
  auto assemble = [&](uint64_t from, uint64_t to, char* dst) {
    for (uint64_t e = from; e < to; ++e) {
      uint64_t v = 0;
      for (uint64_t pl = 0; pl < k; ++pl)
        v |= static_cast<uint64_t>(static_cast<unsigned char>((*planes[pl])[static_cast<size_t>(e)])) << (8 * (k - 1 - pl));
      if (sign_split) {
        const uint64_t s = (static_cast<unsigned char>(sign[static_cast<size_t>(e / 8)]) >> (7 - e % 8)) & 1;
        // Undoes the encoder's left shift: 0x7F000000 with sign bit 1 becomes 0x3F800000, then
        // 0xBF800000.
        v = (v >> 1) | (s << (bits - 1));
      }
      for (uint64_t b = 0; b < k; ++b) *dst++ = static_cast<char>(v >> (8 * (M.big_endian ? k - 1 - b : b)));
    }
  };

  // The output goes out in pieces of whole rows, each handed out once it
  // reaches decode_piece bytes; the header opens the first, the tail closes
  // the last.
  const size_t row_bytes = static_cast<size_t>(M.row * k);
  const size_t piece = std::max<size_t>(decode_piece, 1);
  Bytes out;
  out.reserve(std::min<size_t>(static_cast<size_t>(header.size() + data_bytes + tail.size()), piece + row_bytes));
  out += header;
  auto full = [&] {
    if (out.size() < piece) return;
    // The replacement buffer is reserved at the same capacity before the swap, so `out` is empty
    // and ready for the next rows.
    Bytes next;
    next.reserve(out.capacity());
    emit(std::exchange(out, std::move(next)));
  };
  if (rowmap.empty()) {
    // Every row is stored once, in order: rows are built in place.
    const uint64_t rows_per_piece = std::max<uint64_t>(1, piece / row_bytes);
    for (uint64_t r = 0; r < rows;) {
      const uint64_t n = std::min(rows_per_piece, rows - r);
      const size_t at = out.size();
      out.resize(at + static_cast<size_t>(n) * row_bytes);
      assemble(r * M.row, (r + n) * M.row, out.data() + at);
      r += n;
      full();
    }
  } else {
    // A mapped row may repeat any earlier one, even one already emitted, so all unique rows are
    // built first and kept until the end.
    Bytes uniq(static_cast<size_t>(unique_elems * k), '\0');
    assemble(0, unique_elems, uniq.data());
    size_t rp = 0;
    uint64_t next_new = 0;
    for (uint64_t r = 0; r < rows; ++r) {
      if (rp >= rowmap.size()) fail("row map shorter than the row count");
      auto [id, after] = keystone::decode_varint(rowmap, rp);
      rp = after;
      // Ids must first appear in counting order, as the encoder assigns them: 0, 1, 0, 2 is
      // accepted when three rows are stored, but 0, 2 fails because 1 has not appeared.
      if (id > next_new || id >= M.unique) fail("row map names a row not yet stored");
      if (id == next_new) ++next_new;
      out.append(uniq, static_cast<size_t>(id) * row_bytes, row_bytes);
      full();
    }
    if (rp != rowmap.size()) fail("row map longer than the row count");
    // Together with the check on each id, this means every stored row was used at least once.
    if (next_new != M.unique) fail("row map leaves stored rows unused");
  }
  out += tail;
  // Nothing is emitted when the last full piece already took everything and the tail is empty.
  if (!out.empty()) emit(std::move(out));
}

}  // namespace vecpack
