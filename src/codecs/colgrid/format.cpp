/*
 * Encodes and decodes the descriptive streams of a qcolumnar container: the meta stream, the block
 * index, the line-kind runs and the bloom filters. Meta has to be read first, because the index
 * and rows bytes can't be interpreted without its counts, column types, bloom flag and version.
 * Writers append to a string and seal it, except that write_entry only appends, so its caller
 * seals the index once after the last entry. Stream readers unseal where the version calls for it,
 * walk the bytes with a bounds-checked Cursor and throw through bad() at the first inconsistency.
 * Each writer and its reader must keep the same field order.
 */
#include "codecs/colgrid/format.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "codecs/columns/block.h"
#include "codecs/columns/checksum.h"
#include "codecs/keystone/keystone.h"
#include "common/errors.h"
#include "common/queryable.h"

namespace colgrid {

namespace {

[[noreturn]] void bad(const std::string& what) { throw vq9::VQ9Error("qcolumnar: " + what); }

// Forward-only reader over bytes it doesn't own. Every read checks the remaining length first, so
// pos never passes s.size() and left() can't wrap. The name only serves error messages.
struct Cursor {
  std::string_view s;
  const char* name;
  size_t pos = 0;

  size_t left() const { return s.size() - pos; }
  uint8_t byte() {
    if (pos >= s.size()) bad(std::string("truncated ") + name);
    return static_cast<uint8_t>(s[pos++]);
  }
  // Reads seven bits per byte, lowest group first, with the high bit meaning that more follow. For
  // example AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300.
  uint64_t varint() {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (pos >= s.size()) bad(std::string("truncated ") + name);
      uint8_t b = static_cast<uint8_t>(s[pos++]);
      // Nine bytes already supply 63 bits, so a tenth may only add the top one; a larger value
      // would lose bits in the shift.
      if (shift == 63 && b > 1) bad(std::string("varint too long in ") + name);
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
      if (shift == 63) bad(std::string("varint too long in ") + name);
    }
  }
  int64_t svarint() { return keystone::unzigzag(varint()); }
  std::string_view take(uint64_t n) {
    // Compared as 64-bit before the cast to size_t, so a huge length read from the data is refused
    // rather than narrowed.
    if (n > left()) bad(std::string("truncated ") + name);
    std::string_view r = s.substr(pos, static_cast<size_t>(n));
    pos += static_cast<size_t>(n);
    return r;
  }
  double f64() {
    std::string_view b = take(8);
    uint64_t u = 0;
    // Starts from the last byte because the value is stored low byte first, whatever the byte
    // order of the host.
    for (int i = 7; i >= 0; --i) u = u << 8 | static_cast<uint8_t>(b[static_cast<size_t>(i)]);
    return std::bit_cast<double>(u);
  }
};

void put_f64(std::string& out, double d) {
  // The raw bits are stored, so the infinities that mark a decimal zone without any value survive
  // the round trip.
  uint64_t u = std::bit_cast<uint64_t>(d);
  for (int i = 0; i < 8; ++i) out += static_cast<char>(u >> (8 * i));
}

constexpr uint8_t MF_HEADER = 1, MF_BLOOM = 2, MF_QUOTE_AWARE = 4;
constexpr uint8_t MF_ROWS = 8, MF_VERBATIM = 16;  // version 2 only

// Takes signed as well as unsigned JSON integers, as long as the value isn't negative; a missing
// key or another type throws.
uint64_t json_u64(const vq9::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) bad(std::string("meta map lacks ") + key);
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  int64_t v = it->get<int64_t>();
  if (v < 0) bad(std::string("meta map: negative ") + key);
  return static_cast<uint64_t>(v);
}

}  // namespace

std::string write_meta(const Meta& m) {
  std::string out;
  out += static_cast<char>(FORMAT_VERSION);
  keystone::append_varint(out, m.nlines);
  out += static_cast<char>(m.trailing ? 1 : 0);
  keystone::append_varint(out, m.ncols);
  keystone::append_varint(out, m.rg);
  keystone::append_varint(out, m.n_struct);
  keystone::append_varint(out, m.nrg);
  out +=
      static_cast<char>((m.header ? MF_HEADER : 0) | (m.bloom ? MF_BLOOM : 0) | (m.quote_aware ? MF_QUOTE_AWARE : 0) |
                        (m.has_rows ? MF_ROWS : 0) | (m.has_verbatim ? MF_VERBATIM : 0));
  out += static_cast<char>(m.default_kind);
  keystone::append_varint(out, m.delim.size());
  out += m.delim;
  // No count precedes the types: the reader takes ncols bytes, so coltypes must hold exactly one
  // entry per column.
  for (uint8_t t : m.coltypes) out += static_cast<char>(t);
  seal(out);
  return out;
}

Meta read_meta(std::string_view bytes) {
  if (bytes.empty()) bad("truncated meta");
  Meta m;
  // The version is looked at before unsealing, since it decides whether there is a seal to check
  // at all.
  m.version = static_cast<uint8_t>(bytes[0]);
  if (m.version == FORMAT_VERSION)
    bytes = unseal(bytes, "meta stream");
  else if (m.version != FORMAT_VERSION_UNCHECKED)
    bad("unsupported meta version " + std::to_string(m.version));
  Cursor c{bytes, "meta"};
  c.byte();
  m.nlines = c.varint();
  uint8_t tr = c.byte();
  if (tr > 1) bad("bad trailing flag");
  m.trailing = tr == 1;
  m.ncols = c.varint();
  m.rg = c.varint();
  m.n_struct = c.varint();
  m.nrg = c.varint();
  uint8_t flags = c.byte();
  // The two stream-presence bits count as known only in checked versions; in an unchecked one they
  // are rejected like any undefined bit.
  const uint8_t known = MF_HEADER | MF_BLOOM | MF_QUOTE_AWARE | (m.checked() ? MF_ROWS | MF_VERBATIM : 0);
  if (flags & ~known) bad("unknown meta flags");
  m.has_rows = flags & MF_ROWS;
  m.has_verbatim = flags & MF_VERBATIM;
  m.header = flags & MF_HEADER;
  m.bloom = flags & MF_BLOOM;
  m.quote_aware = flags & MF_QUOTE_AWARE;
  m.default_kind = c.byte();
  // Only the two row kinds can be a default. Input that is entirely verbatim therefore carries an
  // explicit rows stream.
  if (m.default_kind > K_ROW_CR) bad("bad default line kind");
  uint64_t dl = c.varint();
  if (dl == 0 || dl > 64) bad("bad delimiter length");
  m.delim.assign(c.take(dl));
  if (m.ncols > MAX_COLUMNS) bad("too many columns");
  std::string_view types = c.take(m.ncols);
  for (char t : types) {
    auto v = static_cast<uint8_t>(t);
    if (v > vq9::T_DEC) bad("unknown column type " + std::to_string(v));
    m.coltypes.push_back(v);
  }
  if (c.left()) bad("trailing bytes in meta");
  if (m.nlines == 0) bad("no lines");
  if (m.n_struct > m.nlines) bad("more rows than lines");
  // Must come before the group count below, which divides by rg.
  if (m.rg == 0 || m.rg >= MAX_BLOCK_CELLS) bad("bad row group size");
  if (m.header && m.n_struct == 0) bad("header without rows");
  if (m.n_struct > 0 && m.ncols == 0) bad("rows without columns");
  uint64_t want = 0;
  if (m.n_struct > 0) {
    uint64_t d = m.data_rows();
    // Rounds up: 2500 data rows in groups of 1000 give 2 + 1 = 3 groups. A table whose only
    // structured line is its header has no data rows, yet the header still occupies one group.
    want = d / m.rg + (d % m.rg != 0);
    if (want == 0) want = 1;
  }
  if (m.nrg != want) bad("row group count does not match the rows");
  return m;
}

vq9::Json meta_json(const Meta& m) {
  vq9::Json j = vq9::Json::object();
  j["nlines"] = m.nlines;
  j["n_struct"] = m.n_struct;
  j["ncols"] = m.ncols;
  vq9::Json types = vq9::Json::array();
  for (uint8_t t : m.coltypes) types.push_back(static_cast<int>(t));
  j["coltypes"] = types;
  j["nrg"] = m.nrg;
  j["rg"] = m.rg;
  j["delim"] = m.delim;
  j["trailing"] = m.trailing ? 1 : 0;
  j["header"] = m.header;
  j["bloom"] = m.bloom;
  j["version"] = m.version;
  return j;
}

// Rebuilds only part of Meta: trailing and delim are not read back from the map, so those fields
// keep their defaults. A header or bloom entry that is absent or not a boolean counts as false.
Meta meta_from_json(const vq9::Json& j) {
  if (!j.is_object()) bad("meta map is not a map");
  Meta m;
  m.nlines = json_u64(j, "nlines");
  m.n_struct = json_u64(j, "n_struct");
  m.ncols = json_u64(j, "ncols");
  m.nrg = json_u64(j, "nrg");
  m.rg = json_u64(j, "rg");
  auto h = j.find("header");
  m.header = h != j.end() && h->is_boolean() && h->get<bool>();
  auto b = j.find("bloom");
  m.bloom = b != j.end() && b->is_boolean() && b->get<bool>();
  // A map without a version describes a container of the current version.
  if (j.contains("version")) {
    uint64_t v = json_u64(j, "version");
    if (v != FORMAT_VERSION && v != FORMAT_VERSION_UNCHECKED) bad("meta map: unsupported version");
    m.version = static_cast<uint8_t>(v);
  }
  auto t = j.find("coltypes");
  if (t == j.end() || !t->is_array()) bad("meta map lacks coltypes");
  for (const auto& v : *t) {
    if (!v.is_number_integer()) bad("meta map: bad coltypes");
    int64_t x = v.get<int64_t>();
    // An out-of-range type becomes 0 instead of an error, unlike in read_meta.
    m.coltypes.push_back(x >= 0 && x <= vq9::T_DEC ? static_cast<uint8_t>(x) : uint8_t{0});
  }
  if (m.ncols > MAX_COLUMNS || m.coltypes.size() != m.ncols) bad("meta map: coltypes do not match ncols");
  return m;
}

// Stores lengths but no offsets, and not the zone's type either. The reader takes the type from
// meta.coltypes, so z.type has to equal the column's type there.
void write_entry(std::string& out, uint64_t clen, bool bloom, uint64_t blen, const Zone& z) {
  keystone::append_varint(out, clen);
  if (bloom) keystone::append_varint(out, blen);
  switch (z.type) {
    case vq9::T_INT:
      // A block without any integer arrives with imin = INT64_MAX and imax = INT64_MIN, an empty
      // range that no value falls into.
      keystone::append_signed_varint(out, z.imin);
      keystone::append_signed_varint(out, z.imax);
      break;
    case vq9::T_DEC:
      put_f64(out, z.dmin);
      put_f64(out, z.dmax);
      break;
    default:
      if (!z.has_text) {
        out += '\0';
      } else {
        // Bit 0 says that bounds follow, bit 1 that tmax was cut. A cut tmin is still a lower
        // bound, because a prefix sorts no later than the whole, but a cut tmax sorts before the
        // real maximum and can't be used as a plain upper bound.
        out += static_cast<char>(1 | (z.tmax_cut ? 2 : 0));
        keystone::append_varint(out, z.tmin.size());
        out += z.tmin;
        keystone::append_varint(out, z.tmax.size());
        out += z.tmax;
      }
  }
}

// Call this only from inside a catch handler: the bare throw rethrows the current exception, and
// without one the program terminates. An invalid_argument becomes a VQ9Error naming the block,
// with its own prefix dropped so that it doesn't appear twice; other exception types pass through
// unchanged.
void rethrow_for_block(uint64_t column, uint64_t group) {
  try {
    throw;
  } catch (const std::invalid_argument& e) {
    std::string_view what = e.what();
    if (what.substr(0, 11) == "qcolumnar: ") what.remove_prefix(11);
    throw vq9::VQ9Error("qcolumnar: column " + std::to_string(column) + ", row group " + std::to_string(group) + ": " +
                        std::string(what));
  }
}

std::string_view open_stream(std::string_view bytes, const Meta& m, const char* name) {
  return m.checked() ? unseal(bytes, std::string(name) + " stream") : bytes;
}

std::vector<Entry> read_index(std::string_view bytes, const Meta& m) {
  bytes = open_stream(bytes, m, "index");
  Cursor c{bytes, "index"};
  // Every entry takes at least one byte, which bounds what is allocated.
  if (m.ncols != 0 && m.nrg > bytes.size() / m.ncols) bad("index shorter than its entries");
  // The product can't overflow, because the division above has already shown it to be no larger
  // than the index itself.
  std::vector<Entry> out(static_cast<size_t>(m.nrg * m.ncols));
  uint64_t off = 0;
  size_t k = 0;
  for (uint64_t g = 0; g < m.nrg; ++g) {
    for (uint64_t col = 0; col < m.ncols; ++col) {
      Entry& e = out[k++];
      e.length = c.varint();
      if (m.bloom) e.bloom_length = c.varint();
      if (e.length > UINT64_MAX - off) bad("block offsets overflow");
      // Offsets are running sums, with each block followed directly by its bloom filter. Lengths
      // 100 and 20, then 50, put the first block at 0, its filter at 100 and the next block at
      // 120. Both additions are checked by subtraction beforehand so they can't wrap.
      e.offset = off;
      off += e.length;
      if (e.bloom_length > UINT64_MAX - off) bad("block offsets overflow");
      e.bloom_offset = off;
      off += e.bloom_length;
      Zone& z = e.zone;
      z.type = m.coltypes[col];
      switch (z.type) {
        case vq9::T_INT:
          z.imin = c.svarint();
          z.imax = c.svarint();
          break;
        case vq9::T_DEC:
          z.dmin = c.f64();
          z.dmax = c.f64();
          break;
        default: {
          uint8_t f = c.byte();
          if (f & ~3) bad("bad text zone flags");
          if (f & 1) {
            z.has_text = true;
            z.tmax_cut = f & 2;
            uint64_t l1 = c.varint();
            if (l1 > TEXT_ZONE_MAX) bad("text zone too long");
            z.tmin.assign(c.take(l1));
            uint64_t l2 = c.varint();
            if (l2 > TEXT_ZONE_MAX) bad("text zone too long");
            z.tmax.assign(c.take(l2));
          } else if (f) {
            // Reached when only the cut bit is set, which would describe a shortened maximum of no
            // text.
            bad("bad text zone flags");
          }
        }
      }
    }
  }
  if (c.left()) bad("trailing bytes in index");
  return out;
}

// Each run is a kind byte and a varint count, so 1000 consecutive lines of one kind take 3 bytes
// before sealing.
std::string write_rows(const std::vector<std::pair<uint8_t, uint64_t>>& runs) {
  std::string out;
  for (auto [kind, count] : runs) {
    out += static_cast<char>(kind);
    keystone::append_varint(out, count);
  }
  seal(out);
  return out;
}

std::vector<std::pair<uint8_t, uint64_t>> line_kinds(const vq9::StreamMap& streams, const Meta& m) {
  const vq9::Bytes* rows_p = streams.find("rows");
  const vq9::Bytes* verb_p = streams.find("verbatim");
  // Without this check, a lost rows stream would pass for a table whose lines are all of the
  // default kind.
  if (m.checked() && ((rows_p != nullptr) != m.has_rows || (verb_p != nullptr) != m.has_verbatim))
    bad("the streams present do not match the meta stream");
  std::vector<std::pair<uint8_t, uint64_t>> runs;
  if (rows_p)
    runs = read_rows(*rows_p, m);
  else
    runs.emplace_back(m.default_kind, m.nlines);
  uint64_t n_verb = 0;
  for (auto [k, n] : runs)
    if (k == K_VERBATIM) n_verb += n;
  // The runs add up to exactly nlines in both branches above, so the subtraction can't go below
  // zero.
  if (m.nlines - n_verb != m.n_struct) bad("line kinds do not match the row count");
  return runs;
}

void check_blocks_length(const std::vector<Entry>& entries, uint64_t blocks_size) {
  // Blocks and filters lie back to back in entry order, so the end of the last entry is the length
  // of the whole stream.
  const uint64_t end = entries.empty() ? 0 : entries.back().bloom_offset + entries.back().bloom_length;
  if (end != blocks_size) bad("blocks stream length does not match the index");
}

std::vector<std::pair<uint8_t, uint64_t>> read_rows(std::string_view bytes, const Meta& m) {
  const uint64_t nlines = m.nlines;
  Cursor c{open_stream(bytes, m, "rows"), "rows"};
  std::vector<std::pair<uint8_t, uint64_t>> runs;
  uint64_t total = 0;
  while (c.left()) {
    uint8_t kind = c.byte();
    if (kind > K_VERBATIM) bad("bad line kind");
    uint64_t n = c.varint();
    // Since total never exceeds nlines, the subtraction is exact and the sum can't overflow. Empty
    // runs are refused too.
    if (n == 0 || n > nlines - total) bad("line kinds do not add up to the lines");
    total += n;
    runs.emplace_back(kind, n);
  }
  if (total != nlines) bad("line kinds do not add up to the lines");
  return runs;
}

// FNV-1a over the bytes, then the MurmurHash3 64-bit finaliser.
uint64_t bloom_hash(std::string_view s) {
  // Filters are stored in containers, so this hash must not change: existing ones would then deny
  // values they hold.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char ch : s) {
    h ^= ch;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

namespace {
// Written into each filter's first byte and read back from there, so filters with another count
// stay readable.
constexpr unsigned kBloomHashes = 7;
constexpr uint64_t kBloomBitsPerValue = 10;
}  // namespace

std::string bloom_build(const std::vector<std::string_view>& values) {
  uint64_t bits = std::max<uint64_t>(64, values.size() * kBloomBitsPerValue);
  // Whole bytes are required because the reader derives the bit count, and so the modulus, from
  // the filter's length. Thirteen values ask for 130 bits and get 136, or 17 bytes; three values
  // get the minimum of 64 bits.
  bits = (bits + 7) / 8 * 8;
  std::string out(1 + bits / 8, '\0');
  out[0] = static_cast<char>(kBloomHashes);
  for (auto v : values) {
    uint64_t h = bloom_hash(v);
    // Two 32-bit halves of one hash generate all the probes. Forcing h2 odd keeps the step from
    // being a multiple of the even bit count, so successive probes differ.
    uint64_t h1 = h & 0xffffffffULL, h2 = (h >> 32) | 1;
    for (unsigned i = 0; i < kBloomHashes; ++i) {
      uint64_t bit = (h1 + i * h2) % bits;
      out[1 + bit / 8] = static_cast<char>(out[1 + bit / 8] | (1 << (bit % 8)));
    }
  }
  seal(out);
  return out;
}

// False is certain, while true may be a false positive. The sealed argument must match how the
// filter was stored.
bool bloom_may_contain(std::string_view bloom, std::string_view value, bool sealed) {
  if (sealed) bloom = unseal(bloom, "bloom filter");
  // Nine bytes are the count byte plus the 64-bit minimum of bloom_build; this also keeps the
  // modulus below from being zero.
  if (bloom.size() < 9) bad("bloom filter too short");
  unsigned k = static_cast<uint8_t>(bloom[0]);
  if (k == 0 || k > 32) bad("bad bloom filter");
  uint64_t bits = (bloom.size() - 1) * 8;
  uint64_t h = bloom_hash(value);
  uint64_t h1 = h & 0xffffffffULL, h2 = (h >> 32) | 1;
  for (unsigned i = 0; i < k; ++i) {
    uint64_t bit = (h1 + i * h2) % bits;
    if (!(static_cast<uint8_t>(bloom[1 + bit / 8]) >> (bit % 8) & 1)) return false;
  }
  return true;
}

}  // namespace colgrid
