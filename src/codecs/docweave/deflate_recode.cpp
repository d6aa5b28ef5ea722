/*
 * Splits a zlib stream whose inflated bytes are already known into a plan of the choices its
 * deflater made, and writes the identical stream back from those bytes and the plan. plan_zlib
 * decodes the stream against the data and fills four byte streams: layout for headers, padding and
 * block sizes, and runs, lens and dists for the matches. replay_zlib reads them through a
 * PlanCursor that it advances, and skip_plan advances the cursor the same way without writing. All
 * three must agree on the order and encoding of the fields. A plan is returned only after a trial
 * replay has reproduced the stream byte for byte.
 */
#include "codecs/docweave/deflate_recode.h"

#include <array>
#include <cstring>
#include <string>

#include "codecs/keystone/keystone.h"
#include "common/errors.h"

namespace docweave {

namespace {

[[noreturn]] void fail(const std::string& what) { throw vq9::VQ9Error("jsondoc: " + what); }

// Thrown inside this file where a stream does not hold what a plan needs;
// planning turns it into "no plan", replaying into a refusal.
struct Unfit {};

constexpr unsigned MAX_BITS = 15;
constexpr unsigned LIT_CODES = 288;
constexpr unsigned DIST_CODES = 30;
constexpr uint32_t WINDOW = 32768;
// Longest code-table header a dynamic block can have (320 lengths of at most
// 7 + 7 bits, plus the counts and the code-length code), rounded up.
constexpr uint64_t MAX_HEADER_BITS = 8192;

constexpr std::array<uint16_t, 29> LEN_BASE = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> LEN_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint16_t, 30> DIST_BASE = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                                33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                                1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, 30> DIST_EXTRA = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<uint8_t, 19> CODE_ORDER = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Symbol of each match length and distance, as a deflater writes them
// (length 258 always as symbol 285).
struct SymbolTables {
  // Entries are offsets from symbol 257: length 13 gives 9, hence symbol 266. Lengths 0 to 2 and
  // distance 0 have no symbol, and their zero entries mean nothing.
  std::array<uint8_t, 259> len{};
  std::array<uint8_t, WINDOW + 1> dist{};
  SymbolTables() {
    for (unsigned s = 0; s < LEN_BASE.size(); ++s)
      for (unsigned l = LEN_BASE[s]; l < LEN_BASE[s] + (1u << LEN_EXTRA[s]) && l <= 258; ++l) len[l] = static_cast<uint8_t>(s);
    len[258] = 28;
    for (unsigned s = 0; s < DIST_BASE.size(); ++s)
      for (unsigned d = DIST_BASE[s]; d < DIST_BASE[s] + (1u << DIST_EXTRA[s]) && d <= WINDOW; ++d)
        dist[d] = static_cast<uint8_t>(s);
  }
};
const SymbolTables& symbols() {
  static const SymbolTables t;
  return t;
}

// Reads bits least significant first, as deflate packs them.
struct BitReader {
  BytesView s;
  uint64_t bit = 0;
  uint64_t end_bit;
  explicit BitReader(BytesView v, uint64_t bits) : s(v), end_bit(bits) {}
  uint32_t get(unsigned n) {
    // Since bit does not pass end_bit, the subtraction cannot wrap. Asking for 0 bits returns 0,
    // which symbols without extra bits rely on.
    if (n > end_bit - bit) throw Unfit{};
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++bit)
      v |= static_cast<uint32_t>((static_cast<unsigned char>(s[bit >> 3]) >> (bit & 7)) & 1) << i;
    return v;
  }
};

// A canonical Huffman code: per length the number of codes, the symbols in
// code order (for reading), and per symbol its bit-reversed code (for
// writing).
struct Huffman {
  std::array<uint16_t, MAX_BITS + 1> count{};
  std::array<uint16_t, LIT_CODES> sorted{};
  std::array<uint16_t, LIT_CODES> code{};
  std::array<uint8_t, LIT_CODES> length{};

  // Over-subscribed sets of lengths are refused; incomplete ones are kept.
  void build(const uint8_t* lengths, unsigned n) {
    count.fill(0);
    length.fill(0);
    for (unsigned s = 0; s < n; ++s) {
      // Symbols from n upward keep length 0, which the writers test as "no code". Entries of
      // sorted and code are not cleared, so check length before using them.
      length[s] = lengths[s];
      ++count[lengths[s]];
    }
    // Counts the codes still free at each length. Three codes of one bit give 2 - 3 = -1 and are
    // refused; two give 0, leaving no room for longer ones.
    int left = 1;
    for (unsigned len = 1; len <= MAX_BITS; ++len) {
      left <<= 1;
      left -= count[len];
      if (left < 0) throw Unfit{};
    }
    std::array<uint16_t, MAX_BITS + 2> offs{}, next{};
    // offs holds where the symbols of each length start in sorted, shortest length first; read()
    // steps its index through the same layout.
    for (unsigned len = 1; len < MAX_BITS; ++len) offs[len + 1] = static_cast<uint16_t>(offs[len] + count[len]);
    // Canonical codes: per length, consecutive values in symbol order.
    uint32_t c = 0;
    for (unsigned len = 1; len <= MAX_BITS; ++len) {
      next[len] = static_cast<uint16_t>(c);
      c = (c + count[len]) << 1;
    }
    for (unsigned s = 0; s < n; ++s) {
      const unsigned len = lengths[s];
      if (!len) continue;
      sorted[offs[len]++] = static_cast<uint16_t>(s);
      uint32_t v = next[len]++, r = 0;
      // Huffman codes go out from their top bit while BitWriter sends the low bit first, so the
      // code is stored reversed. Lengths {2, 1, 2} give the codes 10, 0 and 11; symbol 0 is
      // therefore kept as 01.
      for (unsigned i = 0; i < len; ++i, v >>= 1) r = (r << 1) | (v & 1);
      code[s] = static_cast<uint16_t>(r);
    }
  }

  unsigned read(BitReader& br) const {
    // first is the smallest code of the current length and index its place in sorted. With lengths
    // {2, 1, 2}, sorted is {1, 0, 2}: bit 1 is not below 0 + 1, so index becomes 1 and first 2; a
    // following 0 makes c = 2, which selects sorted[1], symbol 0.
    int c = 0, first = 0, index = 0;
    for (unsigned len = 1; len <= MAX_BITS; ++len) {
      c |= static_cast<int>(br.get(1));
      const int n = count[len];
      if (c - n < first) return sorted[static_cast<size_t>(index + (c - first))];
      index += n;
      first += n;
      first <<= 1;
      c <<= 1;
    }
    // Reached for bit patterns an incomplete code leaves unassigned, such as the two missing
    // distance codes of the fixed table.
    throw Unfit{};
  }
};

struct Tables {
  Huffman lit, dist;
};

void fixed_tables(Tables& t) {
  // Built once on first use, then copied into the caller's tables, which the next dynamic block
  // may overwrite.
  static const Tables fixed = [] {
    Tables f;
    std::array<uint8_t, LIT_CODES> l{};
    // Symbols 286 and 287 take part so that the other codes get their right values; plan_zlib
    // refuses them when they turn up in a stream.
    for (unsigned s = 0; s < LIT_CODES; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    f.lit.build(l.data(), LIT_CODES);
    std::array<uint8_t, DIST_CODES> d{};
    d.fill(5);
    f.dist.build(d.data(), DIST_CODES);
    return f;
  }();
  t = fixed;
}

// Reads a dynamic block's code-table header.
void read_tables(BitReader& br, Tables& t) {
  // The three counts must be read in this order. Five bits can express up to 288 and 32, more than
  // the symbols in use, hence the check that follows.
  const unsigned nlen = br.get(5) + 257, ndist = br.get(5) + 1, ncode = br.get(4) + 4;
  if (nlen > 286 || ndist > DIST_CODES) throw Unfit{};
  std::array<uint8_t, 19> cl{};
  for (unsigned i = 0; i < ncode; ++i) cl[CODE_ORDER[i]] = static_cast<uint8_t>(br.get(3));
  Huffman lencode;
  lencode.build(cl.data(), 19);
  std::array<uint8_t, 320> lengths{};
  unsigned i = 0;
  // Literal and distance lengths form one sequence, so a repeat may start in the first table and
  // run on into the second. It is split at nlen afterwards.
  while (i < nlen + ndist) {
    const unsigned sym = lencode.read(br);
    if (sym < 16) {
      lengths[i++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint8_t len = 0;
    unsigned rep;
    if (sym == 16) {
      if (i == 0) throw Unfit{};
      len = lengths[i - 1];
      rep = 3 + br.get(2);
    } else if (sym == 17) {
      rep = 3 + br.get(3);
    } else {
      rep = 11 + br.get(7);
    }
    if (i + rep > nlen + ndist) throw Unfit{};
    while (rep--) lengths[i++] = len;
  }
  // Symbol 256 ends a block; without a code for it the block could not be closed.
  if (lengths[256] == 0) throw Unfit{};
  t.lit.build(lengths.data(), nlen);
  t.dist.build(lengths.data() + nlen, ndist);
}

uint32_t adler32(BytesView data) {
  uint32_t a = 1, b = 0;
  size_t i = 0;
  while (i < data.size()) {
    // 5552 bytes is the longest stretch for which b still fits 32 bits when both sums start below
    // 65521, so the modulo can wait until then.
    const size_t stop = std::min(data.size(), i + 5552);
    for (; i < stop; ++i) {
      a += static_cast<unsigned char>(data[i]);
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return (b << 16) | a;
}

// Writes bits least significant first; refuses to grow `out` beyond `limit`.
struct BitWriter {
  Bytes& out;
  size_t limit;
  uint64_t acc = 0;
  unsigned n = 0;
  void put(uint32_t v, unsigned bits) {
    // v must have no bits set above `bits`, or they would mix with whatever is written next.
    // Between calls fewer than 8 bits are pending in acc, and they reach out only once a byte is
    // full.
    acc |= static_cast<uint64_t>(v) << n;
    n += bits;
    while (n >= 8) {
      out += static_cast<char>(acc);
      acc >>= 8;
      n -= 8;
    }
    if (out.size() > limit) fail("image data larger than its record");
  }
  unsigned to_byte() const { return (8 - n) & 7; }
};

uint64_t varint_at(BytesView s, size_t& pos) {
  auto [v, next] = keystone::decode_varint(s, pos);
  pos = next;
  return v;
}
uint8_t byte_at(BytesView s, size_t& pos, const char* what) {
  if (pos >= s.size()) fail(std::string("image plan: ") + what + " ends early");
  return static_cast<uint8_t>(s[pos++]);
}

// How far the bytes at `pos` repeat those `dist` before them, at most 258:
// the length most deflaters take for a match at that distance.
unsigned longest_match(BytesView data, size_t pos, size_t dist) {
  // Needs dist between 1 and pos. The two ranges may overlap: in seven equal bytes, position 1 at
  // distance 1 matches 6.
  const size_t cap = std::min<size_t>(258, data.size() - pos);
  const char* a = data.data() + pos;
  const char* b = a - dist;
  size_t n = 0;
  while (n < cap && a[n] == b[n]) ++n;
  return static_cast<unsigned>(n);
}

void put_literal(BitWriter& bw, const Tables& t, unsigned char c) {
  if (!t.lit.length[c]) fail("image plan: literal without a code");
  bw.put(t.lit.code[c], t.lit.length[c]);
}

}  // namespace

// Reads from layout the two zlib header bytes, then for each block a kind byte and its sizes, then
// the final padding. Any mismatch with the data throws, leaving in out what was appended so far
// and the cursor where it stopped.
void replay_zlib(BytesView data, PlanCursor& p, uint64_t max_size, Bytes& out) {
  const size_t start = out.size();
  // Turns the size allowance into an absolute limit on out, clamped so that the addition cannot
  // overflow.
  BitWriter bw{out, max_size > SIZE_MAX - start ? SIZE_MAX : start + static_cast<size_t>(max_size)};
  if (p.layout.size() - p.layout_pos < 2) fail("image plan: layout ends early");
  bw.put(static_cast<unsigned char>(p.layout[p.layout_pos]), 8);
  bw.put(static_cast<unsigned char>(p.layout[p.layout_pos + 1]), 8);
  p.layout_pos += 2;
  const SymbolTables& sym = symbols();
  size_t pos = 0;  // in data
  Tables t;
  for (bool final = false; !final;) {
    const uint8_t kind = byte_at(p.layout, p.layout_pos, "layout");
    if (kind > 5) fail("image plan: bad block kind");
    final = kind & 1;
    const unsigned type = kind >> 1;
    bw.put(kind, 3);
    if (type == 0) {
      const unsigned pad = bw.to_byte();
      // Padding bits are kept because a deflater may leave them nonzero; a value too wide for the
      // gap would spill into the length field.
      const uint8_t bits = byte_at(p.layout, p.layout_pos, "layout");
      if (bits >> pad) fail("image plan: bad padding");
      bw.put(bits, pad);
      const uint64_t len = varint_at(p.layout, p.layout_pos);
      if (len > 0xFFFF || len > data.size() - pos) fail("image plan: stored block beyond the data");
      bw.put(static_cast<uint32_t>(len), 16);
      bw.put(static_cast<uint32_t>(len ^ 0xFFFF), 16);
      for (uint64_t i = 0; i < len; ++i) bw.put(static_cast<unsigned char>(data[pos++]), 8);
      continue;
    }
    if (type == 1) {
      fixed_tables(t);
    } else {
      const uint64_t bits = varint_at(p.layout, p.layout_pos);
      if (bits > MAX_HEADER_BITS || (bits + 7) / 8 > p.layout.size() - p.layout_pos)
        fail("image plan: bad block header");
      const BytesView header = p.layout.substr(p.layout_pos, static_cast<size_t>((bits + 7) / 8));
      p.layout_pos += header.size();
      BitReader br(header, bits);
      try {
        read_tables(br, t);
      } catch (const Unfit&) {
        fail("image plan: bad block header");
      }
      // The parsed tables must use up exactly the bits announced, since the same bits are copied
      // verbatim below and the symbols have to follow directly.
      if (br.bit != bits) fail("image plan: bad block header");
      BitReader copy(header, bits);
      for (uint64_t left = bits; left;) {
        const unsigned n = static_cast<unsigned>(std::min<uint64_t>(left, 16));
        bw.put(copy.get(n), n);
        left -= n;
      }
    }
    const uint64_t bytes = varint_at(p.layout, p.layout_pos);
    const uint64_t matches = varint_at(p.layout, p.layout_pos);
    // A match covers at least 3 bytes, so this also bounds the loop below before it starts.
    if (bytes > data.size() - pos || matches > bytes / 3) fail("image plan: block beyond the data");
    // Literals after the last match have no run of their own: they are whatever remains up to end.
    const size_t end = pos + static_cast<size_t>(bytes);
    for (uint64_t m = 0; m < matches; ++m) {
      const uint64_t run = varint_at(p.runs, p.runs_pos);
      if (run > end - pos) fail("image plan: literals beyond the block");
      for (uint64_t i = 0; i < run; ++i) put_literal(bw, t, static_cast<unsigned char>(data[pos++]));
      const uint64_t dist = varint_at(p.dists, p.dists_pos) + 1;
      if (dist > pos || dist > WINDOW) fail("image plan: match beyond the data");
      const unsigned shorter = byte_at(p.lens, p.lens_pos, "lengths");
      const unsigned longest = longest_match(data, pos, static_cast<size_t>(dist));
      // Testing shorter first keeps the length at 3 or more and the subtraction after it from
      // wrapping.
      if (shorter + 3 > longest || longest - shorter > end - pos) fail("image plan: match beyond the data");
      const unsigned len = longest - shorter;
      const unsigned ls = sym.len[len], ds = sym.dist[dist];
      if (!t.lit.length[257 + ls] || !t.dist.length[ds]) fail("image plan: match without a code");
      bw.put(t.lit.code[257 + ls], t.lit.length[257 + ls]);
      // The extra bits carry the offset from the symbol's base: length 20 uses symbol 269 with
      // base 19 and writes 1 in two bits. Distance 10 likewise uses symbol 6 with base 9 and
      // writes 1 in two bits.
      bw.put(len - LEN_BASE[ls], LEN_EXTRA[ls]);
      bw.put(t.dist.code[ds], t.dist.length[ds]);
      bw.put(static_cast<uint32_t>(dist - DIST_BASE[ds]), DIST_EXTRA[ds]);
      pos += len;
    }
    while (pos < end) put_literal(bw, t, static_cast<unsigned char>(data[pos++]));
    bw.put(t.lit.code[256], t.lit.length[256]);
  }
  if (pos != data.size()) fail("image plan does not cover the data");
  const unsigned pad = bw.to_byte();
  const uint8_t bits = byte_at(p.layout, p.layout_pos, "layout");
  if (bits >> pad) fail("image plan: bad padding");
  bw.put(bits, pad);
  // The checksum is computed from the data, not stored in the plan, and written high byte first,
  // unlike the fields above. The padding before it has brought the writer to a byte boundary.
  const uint32_t check = adler32(data);
  for (int s = 24; s >= 0; s -= 8) bw.put((check >> s) & 0xFF, 8);
}

// Moves the cursor past one plan without needing the data or producing output. A change to the
// fields replay_zlib reads has to be mirrored here, or the plan that follows would be read from
// the wrong place.
void skip_plan(PlanCursor& p) {
  if (p.layout.size() - p.layout_pos < 2) fail("image plan: layout ends early");
  p.layout_pos += 2;
  for (bool final = false; !final;) {
    const uint8_t kind = byte_at(p.layout, p.layout_pos, "layout");
    if (kind > 5) fail("image plan: bad block kind");
    final = kind & 1;
    const unsigned type = kind >> 1;
    if (type == 0) {
      // A stored block has just its padding byte and its length in layout, and nothing in the
      // other three streams.
      byte_at(p.layout, p.layout_pos, "layout");
      varint_at(p.layout, p.layout_pos);
      continue;
    }
    if (type == 2) {
      const uint64_t bits = varint_at(p.layout, p.layout_pos);
      if (bits > MAX_HEADER_BITS || (bits + 7) / 8 > p.layout.size() - p.layout_pos)
        fail("image plan: bad block header");
      p.layout_pos += static_cast<size_t>((bits + 7) / 8);
    }
    varint_at(p.layout, p.layout_pos);  // the bytes the block inflates to
    const uint64_t matches = varint_at(p.layout, p.layout_pos);
    // Every match takes at least one byte of each of the three streams.
    if (matches > p.lens.size() - p.lens_pos) fail("image plan: lengths end early");
    for (uint64_t m = 0; m < matches; ++m) {
      varint_at(p.runs, p.runs_pos);
      varint_at(p.dists, p.dists_pos);
    }
    // lens holds one plain byte for each match, so it can be skipped in one step, unlike the
    // varints of runs and dists.
    p.lens_pos += static_cast<size_t>(matches);
  }
  byte_at(p.layout, p.layout_pos, "layout");
}

// Gives nullopt for a stream that is malformed, does not inflate to data, or cannot be reproduced
// exactly.
std::optional<DeflatePlan> plan_zlib(BytesView z, BytesView data) {
  // Needs room for the 2 header bytes and the 4 checksum bytes, the deflate method, no preset
  // dictionary, and a header that is a multiple of 31.
  if (z.size() < 6 || (static_cast<unsigned char>(z[0]) & 0x0F) != 8 || (static_cast<unsigned char>(z[1]) & 0x20) ||
      ((static_cast<unsigned char>(z[0]) << 8) | static_cast<unsigned char>(z[1])) % 31 != 0)
    return std::nullopt;
  DeflatePlan plan;
  plan.layout += z[0];
  plan.layout += z[1];
  const BytesView body = z.substr(2, z.size() - 6);
  try {
    BitReader br(body, uint64_t{body.size()} * 8);
    const SymbolTables& sym = symbols();
    size_t pos = 0;
    Tables t;
    for (bool final = false; !final;) {
      final = br.get(1);
      const unsigned type = br.get(2);
      // The final flag is the low bit and the type sits above it: a final dynamic block is 1 | 2
      // << 1 = 5, the largest kind replay accepts.
      plan.layout += static_cast<char>(final | (type << 1));
      if (type == 3) throw Unfit{};
      if (type == 0) {
        // body starts on a byte boundary, so positions in it align as they will in the output. At
        // bit 3 of a byte the gap is 5 bits.
        const unsigned pad = (8 - (br.bit & 7)) & 7;
        plan.layout += static_cast<char>(br.get(pad));
        const uint32_t len = br.get(16);
        if (br.get(16) != (len ^ 0xFFFF) || len > data.size() - pos) throw Unfit{};
        for (uint32_t i = 0; i < len; ++i)
          if (static_cast<char>(br.get(8)) != data[pos++]) throw Unfit{};
        keystone::append_varint(plan.layout, len);
        plan.block_symbols.push_back(-1);
        continue;
      }
      if (type == 1) {
        fixed_tables(t);
      } else {
        const uint64_t from = br.bit;
        read_tables(br, t);
        const uint64_t bits = br.bit - from;
        keystone::append_varint(plan.layout, bits);
        // read_tables has already consumed the header, so a second reader goes back to from and
        // copies the raw bits. The last byte is zero-filled at the top if bits is not a multiple
        // of 8.
        BitReader copy(body, br.bit);
        copy.bit = from;
        for (uint64_t done = 0; done < bits; done += 8)
          plan.layout += static_cast<char>(copy.get(static_cast<unsigned>(std::min<uint64_t>(8, bits - done))));
      }
      const size_t block_start = pos;
      uint64_t matches = 0, run = 0, match_bytes = 0;
      for (;;) {
        const unsigned s = t.lit.read(br);
        if (s < 256) {
          if (pos >= data.size() || static_cast<unsigned char>(data[pos]) != s) throw Unfit{};
          ++pos;
          ++run;
          continue;
        }
        if (s == 256) break;
        if (s > 285) throw Unfit{};
        const unsigned len = LEN_BASE[s - 257] + br.get(LEN_EXTRA[s - 257]);
        // Length 258 written as symbol 284 is legal but not what a writer
        // here gives back.
        if (len > 258 || sym.len[len] != s - 257) throw Unfit{};
        const unsigned ds = t.dist.read(br);
        if (ds >= DIST_CODES) throw Unfit{};
        const uint32_t dist = DIST_BASE[ds] + br.get(DIST_EXTRA[ds]);
        if (dist > pos || dist > WINDOW || len > data.size() - pos) throw Unfit{};
        // The whole output is known, so an overlapping copy compares as one.
        if (std::memcmp(data.data() + pos, data.data() + pos - dist, len) != 0) throw Unfit{};
        keystone::append_varint(plan.runs, run);
        // Stores how far the match falls short of the longest possible one, so a deflater that
        // takes full matches yields zeros. The value fits a byte, as 258 - 3 = 255.
        plan.lens += static_cast<char>(longest_match(data, pos, dist) - len);
        pos += len;
        match_bytes += len;
        // Kept less one because distance 0 does not exist: distance 1 becomes 0.
        keystone::append_varint(plan.dists, dist - 1);
        run = 0;
        ++matches;
      }
      keystone::append_varint(plan.layout, pos - block_start);
      keystone::append_varint(plan.layout, matches);
      // Counts the symbols coded in the block: literals, matches and the end symbol. One literal
      // and one match of 6 give 7 - 6 + 1 + 1 = 3; stored blocks are marked -1 instead.
      plan.block_symbols.push_back(static_cast<int64_t>(pos - block_start - match_bytes + matches + 1));
    }
    if (pos != data.size()) return std::nullopt;
    const unsigned pad = (8 - (br.bit & 7)) & 7;
    plan.layout += static_cast<char>(br.get(pad));
    // Bytes left between the last block and the checksum have no place in a plan, so such a stream
    // is turned down.
    if (br.bit != br.end_bit) return std::nullopt;
  } catch (const Unfit&) {
    return std::nullopt;
  }
  // Kept only when it writes the stream back exactly.
  Bytes again;
  again.reserve(z.size());
  PlanCursor c{plan.layout, plan.runs, plan.lens, plan.dists};
  try {
    // Passing the size of z as the limit ends the trial once its output outgrows the stream it
    // should equal.
    replay_zlib(data, c, z.size(), again);
  } catch (const vq9::VQ9Error&) {
    return std::nullopt;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  // Decoding does not look at the stream's own checksum; one that does not fit the data shows up
  // here as a difference.
  if (again != z) return std::nullopt;
  return plan;
}

}  // namespace docweave
