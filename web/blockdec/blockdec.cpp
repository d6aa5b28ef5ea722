// blockdec: see blockdec.h. Written without exceptions, the standard C++
// library or any operating-system call beyond stdio (native builds only), so
// that the same source compiles to wasm32 against a bare C library. Layouts
// are those of docs/formats/container.md and docs/formats/qcolumnar.md.
#include "blockdec.h"

#include <stdlib.h>
#include <string.h>

#include "../../src/common/civil_days.h"

#define ZSTD_STATIC_LINKING_ONLY  // magicless frames are in the advanced API
#include <zstd.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#if !defined(__wasm__)
#include <stdio.h>
#endif

namespace {

constexpr uint32_t MAX_HANDLES = 64;
constexpr uint64_t MAX_STREAM_OUT = uint64_t{1} << 31;  // a decompressed stream may not pass 2 GiB
constexpr uint32_t MAX_COLS = 16384;
constexpr uint64_t MAX_CELLS = uint64_t{1} << 24;
// Negative, so that one int32_t can carry either a cell count or one of these errors.
constexpr int32_t E_ARG = -1, E_SMALL = -2, E_BLOCK = -3, E_MEM = -4;

// Written by the open calls, whose return value 0 says nothing about the cause; the decode calls
// return their error directly.
int32_t g_last_error = VQ9Q_OK;

// malloc of count * size bytes (at least one), or nullptr when that does not
// fit the address space (size_t is 32 bits under wasm32).
template <class T>
T* alloc(uint64_t count, uint64_t size = sizeof(T)) {
  if (count == 0) count = 1;
  // Dividing instead of multiplying keeps the test itself from wrapping: with a 32-bit size_t and
  // 8-byte items the limit is 536870911 items.
  if (count > SIZE_MAX / size) return nullptr;
  return static_cast<T*>(malloc(static_cast<size_t>(count * size)));
}

// ---- bytes -------------------------------------------------------------------

struct Reader {
  const uint8_t* p;
  uint64_t n;
  uint64_t pos = 0;
  bool ok = true;

  Reader(const uint8_t* data, uint64_t len) : p(data), n(len) {}
  uint64_t left() const { return n - pos; }
  uint8_t byte() {
    if (pos >= n) {
      ok = false;
      return 0;
    }
    return p[pos++];
  }
  // Seven bits per byte, lowest group first, the high bit meaning that more follow: AC 02 gives
  // 0x2C + (2 << 7) = 300.
  uint64_t varint() {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (pos >= n) return fail();
      uint8_t b = p[pos++];
      // The tenth byte supplies bit 63 alone, so a value above 1 would not fit in 64 bits.
      if (shift == 63 && b > 1) return fail();
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
      if (shift == 63) return fail();
    }
  }
  int64_t svarint() {
    uint64_t z = varint();
    // Zigzag: the low bit is the sign. z = 4 gives 2; z = 3 gives 1 ^ (all ones) = -2.
    return static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1));
  }
  const uint8_t* take(uint64_t k) {
    // k comes from the file and may be huge, so it is compared with what is left; pos + k could
    // wrap around.
    if (k > left()) {
      ok = false;
      return nullptr;
    }
    const uint8_t* r = p + pos;
    pos += k;
    return r;
  }
  uint64_t fail() {
    ok = false;
    return 0;
  }
};

// Bytes that grow; a failed allocation sets `bad` and drops what follows.
struct Buf {
  uint8_t* p = nullptr;
  uint64_t n = 0, cap = 0;
  bool bad = false;

  ~Buf() { free(p); }
  bool reserve(uint64_t want) {
    if (want <= cap) return true;
    uint64_t c = cap ? cap : 256;
    while (c < want) c *= 2;
    // The block format's 32-bit offsets need no more than 4 GiB, and under wasm32 the size must
    // also fit size_t.
    if (c > (uint64_t{1} << 32) || c > SIZE_MAX) return !(bad = true);
    void* q = realloc(p, static_cast<size_t>(c));
    // A failed realloc leaves the old memory in place; p still owns it and the destructor frees
    // it.
    if (!q) return !(bad = true);
    p = static_cast<uint8_t*>(q);
    cap = c;
    return true;
  }
  // Does nothing once bad is set, so a caller may append many pieces and look at bad at the end.
  // An empty piece skips memcpy, whose pointers must be valid even for zero bytes.
  void put(const void* s, uint64_t k) {
    if (bad || !reserve(n + k)) return;
    if (k) memcpy(p + n, s, static_cast<size_t>(k));
    n += k;
  }
  void put1(uint8_t b) { put(&b, 1); }
  void clear() { n = 0; }
  // Hands the memory to the caller, who must free() it. The result is nullptr when nothing was
  // ever reserved.
  uint8_t* release() {
    uint8_t* r = p;
    p = nullptr;
    n = cap = 0;
    return r;
  }
};

// The last 8 bytes hold, low byte first, the XXH64 (seed 0) of all bytes before them. Input too
// short to hold a seal fails.
bool seal_ok(const uint8_t* p, uint64_t len) {
  if (len < 8) return false;
  uint64_t h = XXH64(p, static_cast<size_t>(len - 8), 0);
  uint64_t stored = 0;
  for (int i = 7; i >= 0; --i) stored = (stored << 8) | p[len - 8 + static_cast<uint64_t>(i)];
  return h == stored;
}

// One or more Zstandard frames (`magicless`: one frame without its magic
// number) to exactly `expect` bytes (or up to the cap when expect is ~0).
bool zstd_decode(const uint8_t* src, uint64_t len, bool magicless, uint64_t expect, Buf& out) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (!d) return false;
  if (magicless) ZSTD_DCtx_setParameter(d, ZSTD_d_format, ZSTD_f_zstd1_magicless);
  out.clear();
  const bool exact = expect != ~uint64_t{0};
  if (exact && !out.reserve(expect ? expect : 1)) {
    ZSTD_freeDCtx(d);
    return false;
  }
  ZSTD_inBuffer in{src, static_cast<size_t>(len), 0};
  size_t r = 1;
  bool good = true;
  while (good) {
    // With a known size, one byte more than still expected is offered: surplus output then shows
    // as out.n > expect, and a full result still leaves the buffer short of full, which is what
    // ends the loop.
    uint64_t room = exact ? expect - out.n + 1 : uint64_t{1} << 20;
    if (!out.reserve(out.n + room)) {
      good = false;
      break;
    }
    ZSTD_outBuffer ob{out.p + out.n, static_cast<size_t>(out.cap - out.n), 0};
    r = ZSTD_decompressStream(d, &ob, &in);
    if (ZSTD_isError(r)) {
      good = false;
      break;
    }
    out.n += ob.pos;
    if (out.n > (exact ? expect : MAX_STREAM_OUT)) {
      good = false;
      break;
    }
    // A completely filled buffer may mean that the decoder still holds output, so the loop goes
    // round again even when the input is used up.
    if (in.pos == in.size && ob.pos < ob.size) break;  // all input consumed, output flushed
  }
  ZSTD_freeDCtx(d);
  // ZSTD_decompressStream returns 0 only at the end of a frame, so r == 0 rejects a cut-off frame.
  return good && r == 0 && in.pos == in.size && (!exact || out.n == expect);
}

// ---- the container -----------------------------------------------------------

struct Zone {
  int64_t lo, hi;
};

// An open file and its index. It is allocated with calloc and freed with free, so neither
// constructors nor destructors run: a new field must start right as zero bits or be set in
// open_owned, and whatever it owns must be freed in destroy.
struct Container {
  uint8_t* file = nullptr;  // the whole file
  uint64_t size = 0;
  uint8_t* meta = nullptr;  // decompressed streams (owned) or null when stored
  uint8_t* index = nullptr;
  // Points into file, hence not freed on its own.
  const uint8_t* blocks = nullptr;
  uint64_t blocks_len = 0;
  int version = 2;
  uint32_t ncols = 0, nrg = 0;
  // rg is the number of data rows per row group; n_struct counts the header row, data_rows does
  // not.
  uint64_t rg = 0, n_struct = 0, data_rows = 0;
  bool header = false, bloom = false;
  uint8_t* coltypes = nullptr;
  uint64_t* offsets = nullptr;  // per entry g*ncols+c
  uint64_t* lengths = nullptr;  // block length, seal included
  Zone* zones = nullptr;        // integer columns only
  // The last decoded block, since the page asks for a text's size first.
  int64_t cached_entry = -1;
  // Just p is maintained here; n and cap stay 0, so nothing may be appended to it. The valid
  // length is the last offset in cache_offs.
  Buf cache_text;
  // cache_n + 1 offsets into cache_text. The first is not 0 when a header cell was dropped.
  uint32_t* cache_offs = nullptr;
  uint64_t cache_n = 0;
};

Container* g_handles[MAX_HANDLES];

// Also serves a container whose opening stopped halfway, since fields not yet set are null and
// free accepts that.
void destroy(Container* c) {
  if (!c) return;
  free(c->file);
  free(c->meta);
  free(c->index);
  free(c->coltypes);
  free(c->offsets);
  free(c->lengths);
  free(c->zones);
  free(c->cache_offs);
  free(c->cache_text.p);
  free(c);
}

// Handles are slot numbers plus one, which leaves 0 for a failed open; a closed handle yields
// nullptr.
Container* get(int32_t h) {
  if (h <= 0 || static_cast<uint32_t>(h) > MAX_HANDLES) return nullptr;
  return g_handles[h - 1];
}

// A stream's payload: stored bytes point into the file; Zstandard payloads
// are decompressed into `owned`.
bool stream_bytes(int backend, const uint8_t* p, uint64_t len, uint8_t*& owned, const uint8_t*& out, uint64_t& out_len) {
  if (backend == 2) {
    out = p;
    out_len = len;
    return true;
  }
  if (backend != 1) return false;
  Buf b;
  if (!zstd_decode(p, len, false, ~uint64_t{0}, b)) return false;
  out_len = b.n;
  owned = b.release();
  // The caller takes a non-null pointer as the sign that the stream was present, so an empty
  // result needs an address too.
  if (!owned) owned = static_cast<uint8_t*>(malloc(1));
  out = owned;
  return owned != nullptr;
}

// Reads the fixed sequence of metadata fields and checks them against each other, so that later
// code can rely on ncols, nrg and coltypes. It must run before parse_index, which uses all three
// and the version.
int parse_meta(Container& c, const uint8_t* p, uint64_t len, bool& rows_present, bool& verbatim_present) {
  if (len < 1) return VQ9Q_DAMAGED;
  c.version = p[0];
  if (c.version != 1 && c.version != 2) return VQ9Q_DAMAGED;
  if (c.version == 2) {
    if (!seal_ok(p, len)) return VQ9Q_DAMAGED;
    // Cutting off the seal here lets the r.left() != 0 test below demand that the fields fill the
    // stream exactly.
    len -= 8;
  }
  Reader r(p, len);
  r.byte();
  r.varint();  // nlines
  uint8_t trailing = r.byte();
  uint64_t ncols = r.varint();
  c.rg = r.varint();
  c.n_struct = r.varint();
  uint64_t nrg = r.varint();
  uint8_t flags = r.byte();
  uint8_t default_kind = r.byte();
  uint64_t dl = r.varint();
  r.take(dl);
  // The single ok test covers all the reads above. Flag bits beyond the lowest five are refused.
  if (!r.ok || trailing > 1 || default_kind > 1 || ncols > MAX_COLS || c.rg < 1 || c.rg >= (uint64_t{1} << 24) ||
      dl < 1 || dl > 64 || (flags & ~0x1Fu))
    return VQ9Q_DAMAGED;
  const uint8_t* types = r.take(ncols);
  if (!r.ok || r.left() != 0) return VQ9Q_DAMAGED;
  c.header = flags & 1;
  c.bloom = flags & 2;
  rows_present = flags & 8;
  verbatim_present = flags & 16;
  if (c.header && c.n_struct < 1) return VQ9Q_DAMAGED;
  c.data_rows = c.n_struct - (c.header ? 1 : 0);
  // Row groups are counted by rounding up: 10000 data rows at 4096 per group give 14095 / 4096 =
  // 3.
  uint64_t want = c.n_struct == 0 ? 0 : (c.data_rows + c.rg - 1) / c.rg;
  // A file with a header and no data rows still needs one group, since the header cells live in
  // the blocks of group 0.
  if (c.n_struct && want == 0) want = 1;
  if (nrg != want || (c.n_struct && ncols == 0) || nrg > 0xFFFFFFFFu) return VQ9Q_DAMAGED;
  c.ncols = static_cast<uint32_t>(ncols);
  c.nrg = static_cast<uint32_t>(nrg);
  c.coltypes = alloc<uint8_t>(ncols);
  if (!c.coltypes) return VQ9Q_NO_MEMORY;
  for (uint64_t i = 0; i < ncols; ++i) {
    if (types[i] > 2) return VQ9Q_DAMAGED;
    c.coltypes[i] = types[i];
  }
  return VQ9Q_OK;
}

// Turns the list of block lengths into offsets. Blocks lie back to back, each followed by its
// bloom filter if it has one: a 100-byte block with a 20-byte filter at offset 0 puts the next
// block at 120. Entries run through all columns of group 0, then group 1, and so on.
int parse_index(Container& c, const uint8_t* p, uint64_t len, bool bloom) {
  if (c.version == 2) {
    if (!seal_ok(p, len)) return VQ9Q_DAMAGED;
    len -= 8;
  }
  uint64_t entries = static_cast<uint64_t>(c.nrg) * c.ncols;
  // Each entry takes at least one byte, so this ties the three allocations below to the size of
  // the index.
  if (entries > len) return VQ9Q_DAMAGED;
  uint64_t k = entries ? entries : 1;
  c.offsets = alloc<uint64_t>(k);
  c.lengths = alloc<uint64_t>(k);
  c.zones = alloc<Zone>(k);
  if (!c.offsets || !c.lengths || !c.zones) return VQ9Q_NO_MEMORY;
  Reader r(p, len);
  uint64_t at = 0;
  const uint64_t seal = c.version == 2 ? 8 : 0;
  for (uint64_t e = 0; e < entries; ++e) {
    uint32_t col = static_cast<uint32_t>(e % c.ncols);
    uint64_t clen = r.varint();
    uint64_t blen = bloom ? r.varint() : 0;
    // An empty range (lo above hi), kept for columns that have no integer bounds.
    Zone z{0, -1};
    switch (c.coltypes[col]) {
      case 1:
        z.lo = r.svarint();
        z.hi = r.svarint();
        break;
      case 2:
        r.take(16);
        break;
      default: {
        uint8_t f = r.byte();
        if (f & 1) {
          // Two length-prefixed strings, stepped over because nothing here uses text bounds.
          r.take(r.varint());
          r.take(r.varint());
        }
      }
    }
    // clen is compared with blocks_len first, so that the subtraction after it cannot wrap.
    if (!r.ok || clen < 1 || clen > c.blocks_len || at > c.blocks_len - clen) return VQ9Q_DAMAGED;
    if ((c.blocks[at] & 7) == 2) return VQ9Q_NOT_QUERYABLE;  // an LZMA2 block: not the Zstandard profile
    c.offsets[e] = at;
    c.lengths[e] = clen;
    c.zones[e] = z;
    // Every block and bloom filter is checked here, once, so that the page
    // can say the container is intact before it shows anything.
    if (seal && !seal_ok(c.blocks + at, clen)) return VQ9Q_DAMAGED;
    at += clen;
    if (blen) {
      if (blen > c.blocks_len - at) return VQ9Q_DAMAGED;
      if (seal && !seal_ok(c.blocks + at, blen)) return VQ9Q_DAMAGED;
      at += blen;
    }
  }
  // The blocks must fill their stream to the last byte, with no gap or tail outside the checked
  // ranges.
  if (!r.ok || r.left() != 0 || at != c.blocks_len) return VQ9Q_DAMAGED;
  return VQ9Q_OK;
}

// Collects the streams in whatever order they come, then parses the metadata and last the index,
// which depends on it. On failure the caller's destroy frees what c already owns.
int open_container(Container& c) {
  const uint8_t* f = c.file;
  uint64_t size = c.size;
  if (size < 5 || memcmp(f, "VQ9\x02", 4) != 0 || f[4] != 7) return VQ9Q_NOT_QUERYABLE;
  // An optional 36-byte tail, recognised by its last four bytes, is left out of the stream list.
  // The minimum of 41 keeps the 5 header bytes in front of it.
  if (size >= 41 && memcmp(f + size - 4, "\xa1S6\x01", 4) == 0) size -= 36;
  Reader r(f, size);
  r.take(5);
  uint64_t count = r.varint();
  if (!r.ok || count > size) return VQ9Q_DAMAGED;
  const uint8_t* meta = nullptr;
  const uint8_t* index = nullptr;
  const uint8_t* rows = nullptr;
  const uint8_t* verbatim = nullptr;
  uint64_t meta_len = 0, index_len = 0, rows_len = 0, verbatim_len = 0;
  uint8_t* rows_owned = nullptr;
  uint8_t* verbatim_owned = nullptr;
  bool have_blocks = false;
  int status = VQ9Q_OK;
  for (uint64_t i = 0; i < count && status == VQ9Q_OK; ++i) {
    uint64_t nl = r.varint();
    const uint8_t* name = r.take(nl);
    uint8_t backend = r.byte();
    uint64_t pl = r.varint();
    const uint8_t* payload = r.take(pl);
    if (!r.ok) {
      status = VQ9Q_DAMAGED;
      break;
    }
    if (backend == 0) {
      status = VQ9Q_NOT_QUERYABLE;  // xz: not the Zstandard profile
      break;
    }
    auto is = [&](const char* s) { return nl == strlen(s) && memcmp(name, s, nl) == 0; };
    bool good = true;
    // The !meta test, like its counterparts below, lets each name match once; a repeated name
    // falls through to the last branch and is refused like an unknown one.
    if (is("meta") && !meta) {
      good = stream_bytes(backend, payload, pl, c.meta, meta, meta_len);
    } else if (is("index") && !index) {
      good = stream_bytes(backend, payload, pl, c.index, index, index_len);
    } else if (is("blocks") && !have_blocks) {
      // Must be stored as is, because the index addresses single blocks inside the file and each
      // block carries its own compression.
      good = backend == 2;
      c.blocks = payload;
      c.blocks_len = pl;
      have_blocks = true;
    } else if (is("rows") && !rows) {
      good = stream_bytes(backend, payload, pl, rows_owned, rows, rows_len);
    } else if (is("verbatim") && !verbatim) {
      good = stream_bytes(backend, payload, pl, verbatim_owned, verbatim, verbatim_len);
    } else {
      good = false;
    }
    if (!good) status = VQ9Q_DAMAGED;
  }
  bool rows_flag = false, verbatim_flag = false;
  if (status == VQ9Q_OK && (!meta || !index || !have_blocks)) status = VQ9Q_DAMAGED;
  if (status == VQ9Q_OK) status = parse_meta(c, meta, meta_len, rows_flag, verbatim_flag);
  if (status == VQ9Q_OK && c.version == 2) {
    // Metadata and streams must agree on whether these two exist. Their content is checked against
    // the seal and then dropped, as no query needs it.
    if (rows_flag != (rows != nullptr) || verbatim_flag != (verbatim != nullptr)) status = VQ9Q_DAMAGED;
    if (rows && !seal_ok(rows, rows_len)) status = VQ9Q_DAMAGED;
    if (verbatim && !seal_ok(verbatim, verbatim_len)) status = VQ9Q_DAMAGED;
  }
  free(rows_owned);
  free(verbatim_owned);
  if (status == VQ9Q_OK) status = parse_index(c, index, index_len, c.bloom);
  return status;
}

// ---- blocks ------------------------------------------------------------------

// The cells of one block, as texts: `text` holds them back to back and
// `offs` n + 1 offsets.
struct Cells {
  Buf text;
  uint32_t* offs = nullptr;
  uint64_t n = 0;
  uint64_t filled = 0;
  ~Cells() { free(offs); }
  bool init(uint64_t count) {
    n = count;
    offs = alloc<uint32_t>(count + 1);
    if (!offs) return false;
    offs[0] = 0;
    return true;
  }
  bool add(const uint8_t* s, uint64_t k) {
    text.put(s, k);
    return end_cell();
  }
  // Ends the current cell at what `text` holds now.
  bool end_cell() {
    // Refuses a cell beyond the announced count, text that lost bytes to a failed allocation, and
    // an offset that does not fit 32 bits.
    if (filled >= n || text.bad || text.n > 0xFFFFFFFFu) return false;
    offs[++filled] = static_cast<uint32_t>(text.n);
    return true;
  }
};

// Cells that a typed transform stores as plain text, with their positions. The texts point into
// the payload, so they are valid no longer than it is.
struct Exceptions {
  uint64_t count = 0;
  uint64_t* at = nullptr;
  const uint8_t** text = nullptr;
  uint64_t* len = nullptr;
  ~Exceptions() {
    free(at);
    free(text);
    free(len);
  }
  bool read(Reader& r, uint64_t n) {
    count = r.varint();
    if (!r.ok || count > n) return false;
    uint64_t k = count ? count : 1;
    at = alloc<uint64_t>(k);
    text = alloc<const uint8_t*>(k);
    len = alloc<uint64_t>(k);
    if (!at || !text || !len) return false;
    int64_t prev = -1;
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t gap = r.varint();
      if (gap >= n) return false;
      // Positions are stored as gaps after the previous one: gaps 3, 0, 5 give positions 3, 4, 10.
      // They therefore rise strictly, which emit_typed relies on. Testing the gap against n
      // beforehand keeps the sum from wrapping.
      uint64_t idx = static_cast<uint64_t>(prev) + 1 + gap;
      if (idx >= n) return false;
      len[i] = r.varint();
      text[i] = r.take(len[i]);
      // A line feed separates cells in the declared text, so it cannot occur inside one.
      if (!r.ok || memchr(text[i], '\n', static_cast<size_t>(len[i]))) return false;
      at[i] = idx;
      prev = static_cast<int64_t>(idx);
    }
    return true;
  }
};

// The template of a digit-template or clock payload: its bytes and digit
// positions; false when damaged (a line feed only where a digit goes in, at
// least one digit).
struct TemplateHead {
  uint64_t L = 0;
  const uint8_t* tpl = nullptr;
  unsigned pos[64];
  unsigned D = 0;
};

bool template_head(Reader& r, TemplateHead& h) {
  h.L = r.varint();
  if (!r.ok || h.L < 1 || h.L > 64) return false;
  h.tpl = r.take(h.L);
  const uint8_t* bits = r.take((h.L + 7) / 8);
  if (!r.ok) return false;
  h.D = 0;
  for (unsigned i = 0; i < h.L; ++i) {
    // The bitmap has one bit per template byte, lowest bit first: a first byte of 05 marks
    // positions 0 and 2.
    if (bits[i / 8] & (1u << (i % 8)))
      h.pos[h.D++] = i;
    else if (h.tpl[i] == '\n')
      return false;
  }
  return h.D > 0;
}

// The integer stream of `count` values into `out`.
bool int_stream(Reader& r, uint64_t count, int64_t* out) {
  if (count == 0) return true;
  uint8_t mode = r.byte();
  uint64_t base = static_cast<uint64_t>(r.svarint());
  uint8_t w = r.byte();
  if (!r.ok || mode > 1 || w > 8) return false;
  // Mode 1 has one stored number fewer, since base itself is the first value.
  uint64_t m = mode == 0 ? count : count - 1;
  // Dividing avoids an overflow of m * w. With w = 0 no bytes follow and every stored number is 0.
  if (w && m > r.left() / w) return false;
  const uint8_t* planes = r.take(m * w);
  if (!r.ok) return false;
  auto u = [&](uint64_t j) {
    uint64_t v = 0;
    // Bytes are grouped by significance, all low bytes first: with m = 3 and w = 2, number 1 is
    // planes[1] | planes[4] << 8.
    for (unsigned b = 0; b < w; ++b) v |= static_cast<uint64_t>(planes[b * m + j]) << (8 * b);
    return v;
  };
  if (mode == 0) {
    for (uint64_t j = 0; j < count; ++j) out[j] = static_cast<int64_t>(base + u(j));
  } else {
    // Sums are kept unsigned because they may wrap, which is undefined for signed integers.
    uint64_t v = base;
    out[0] = static_cast<int64_t>(v);
    for (uint64_t j = 0; j + 1 < count; ++j) {
      uint64_t z = u(j);
      v += (z >> 1) ^ (~(z & 1) + 1);
      out[j + 1] = static_cast<int64_t>(v);
    }
  }
  return true;
}

// The unsigned negation also handles the smallest int64, whose magnitude 2^63 has no positive
// int64.
uint64_t magnitude(int64_t v) { return v < 0 ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v); }

// The decimal digits of `a`, after a minus sign when `neg`.
int decimal_text(uint64_t a, bool neg, char* buf) {
  char tmp[24];
  int k = 0;
  // Digits come out last first and are turned round below. The loop runs at least once, so 0 gives
  // "0". No terminator is written; the length is returned.
  do {
    tmp[k++] = static_cast<char>('0' + a % 10);
    a /= 10;
  } while (a);
  int n = 0;
  if (neg) buf[n++] = '-';
  while (k) buf[n++] = tmp[--k];
  return n;
}

// Emits the cells of a typed transform: exceptions in their places, the
// other cells through `typed(j)` for the j-th typed cell.
template <class F>
bool emit_typed(Cells& cells, const Exceptions& ex, uint64_t n, F typed) {
  uint64_t e = 0, j = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (e < ex.count && ex.at[e] == i) {
      if (!cells.add(ex.text[e], ex.len[e])) return false;
      ++e;
    } else if (!typed(j++)) {
      return false;
    }
  }
  return true;
}

// Ends at 10^18, the largest power of ten in an int64; callers keep their index at or below 18.
const uint64_t POW10[19] = {1ULL,
                            10ULL,
                            100ULL,
                            1000ULL,
                            10000ULL,
                            100000ULL,
                            1000000ULL,
                            10000000ULL,
                            100000000ULL,
                            1000000000ULL,
                            10000000000ULL,
                            100000000000ULL,
                            1000000000000ULL,
                            10000000000000ULL,
                            100000000000000ULL,
                            1000000000000000ULL,
                            10000000000000000ULL,
                            100000000000000000ULL,
                            1000000000000000000ULL};

// Steps over one of the two flag sections that open each payload. Mode 2 carries one bit per cell,
// so 10 cells take 2 bytes; modes 0 and 1 carry nothing more.
bool skip_flags(Reader& r, uint64_t n) {
  uint8_t mode = r.byte();
  if (mode == 2) r.take((n + 7) / 8);
  return r.ok && mode <= 2;
}

// Words blocks: token ids take one byte below WORDS_IDS1, two below
// WORDS_IDS2, three above; at most WORDS_MAX vocabulary entries.
const uint64_t WORDS_IDS1 = 128;
const uint64_t WORDS_IDS2 = WORDS_IDS1 + (uint64_t{1} << 14);
// The prefix forms leave 14 and 22 bits for the id, so the ranges start at 0, 128 and 16512 and
// end below 4210816.
const uint64_t WORDS_MAX = WORDS_IDS2 + (uint64_t{1} << 22);

// Setting bit 0x20 folds upper case to lower. Bytes above 127 do not count as word bytes.
bool word_byte(uint8_t c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// Clock blocks: a date-and-time template whose 14 + f digits (f <= 6) are
// year, month, day, hour, minute, second and a fraction, stored as seconds
// since 1970-01-01 times 10^f plus the fraction.
const unsigned CLOCK_DIGITS = 14;
const unsigned CLOCK_MAX_FRACTION = 6;

using vq9::civil_from_days;
using vq9::days_from_civil;

// The digits of clock value v (CLOCK_DIGITS + frac of them); false outside
// the years 0000 to 9999.
bool clock_digits(int64_t v, unsigned frac, uint8_t* dig) {
  const int64_t scale = static_cast<int64_t>(POW10[frac]);
  const int64_t lo = days_from_civil(0, 1, 1) * 86400 * scale;
  const int64_t hi = (days_from_civil(9999, 12, 31) * 86400 + 86399) * scale + (scale - 1);
  // Checked first, so that the year fits its four digits.
  if (v < lo || v > hi) return false;
  int64_t secs = v / scale, f = v % scale;
  // Division rounds towards zero, so times before 1970 need a borrow here and again for the day. v
  // = -1 without fraction gives day -1 and second 86399, that is 1969-12-31 23:59:59.
  if (f < 0) f += scale, --secs;
  int64_t days = secs / 86400, sod = secs % 86400;
  if (sod < 0) sod += 86400, --days;
  int64_t y, mo, d;
  civil_from_days(days, y, mo, d);
  const int64_t fields[7] = {y, mo, d, sod / 3600, sod / 60 % 60, sod % 60, f};
  const unsigned widths[7] = {4, 2, 2, 2, 2, 2, frac};
  unsigned at = 0;
  for (unsigned k = 0; k < 7; ++k) {
    int64_t x = fields[k];
    // Writes each field from its last digit, which keeps leading zeros; with frac = 0 the last
    // field writes nothing.
    for (unsigned j = widths[k]; j-- > 0; x /= 10) dig[at + j] = static_cast<uint8_t>(x % 10);
    at += widths[k];
  }
  return true;
}

// Decodes the payload of a block into its cells.
bool decode_payload(const uint8_t* p, uint64_t len, unsigned transform, uint64_t n, uint64_t text_len, Cells& cells) {
  Reader r(p, len);
  if (!skip_flags(r, n) || !skip_flags(r, n)) return false;
  if (!cells.init(n)) return false;
  switch (transform) {
    case 0: {  // text
      const uint8_t* s = r.p + r.pos;
      uint64_t k = r.left(), start = 0;
      for (uint64_t i = 0; i <= k; ++i) {
        // The end of the payload closes the last cell too, so "a\nb" is two cells and an empty
        // payload is one empty cell.
        if (i == k || s[i] == '\n') {
          if (!cells.add(s + start, i - start)) return false;
          start = i + 1;
        }
      }
      // The bytes were read directly, past the Reader, so the final r.left() test needs the cursor
      // moved by hand.
      r.pos = r.n;
      break;
    }
    case 1: {  // dictionary
      uint64_t d = r.varint();
      if (!r.ok || d < 1 || d > 65536) return false;
      const uint8_t** entry = alloc<const uint8_t*>(d);
      uint64_t* elen = alloc<uint64_t>(d);
      bool good = entry && elen;
      for (uint64_t i = 0; good && i < d; ++i) {
        elen[i] = r.varint();
        entry[i] = r.take(elen[i]);
        good = r.ok;
      }
      uint8_t w = good ? r.byte() : 0;
      // The width is tested before it is used as a divisor.
      good = good && r.ok && (w == 1 || w == 2) && n <= r.left() / w;
      const uint8_t* codes = good ? r.take(n * w) : nullptr;
      for (uint64_t i = 0; good && i < n; ++i) {
        // All low bytes of the codes come first, then all high bytes: with n = 3, code 1 is
        // codes[1] | codes[4] << 8.
        uint64_t code = codes[i] | (w == 2 ? static_cast<uint64_t>(codes[n + i]) << 8 : 0);
        good = code < d && cells.add(entry[code], elen[code]);
      }
      free(entry);
      free(elen);
      if (!good) return false;
      break;
    }
    case 2: {  // integer
      Exceptions ex;
      if (!ex.read(r, n)) return false;
      uint64_t k = n - ex.count;
      int64_t* v = alloc<int64_t>(k);
      bool good = v && int_stream(r, k, v) && emit_typed(cells, ex, n, [&](uint64_t j) {
                    char buf[24];
                    int m = decimal_text(magnitude(v[j]), v[j] < 0, buf);
                    return cells.add(reinterpret_cast<uint8_t*>(buf), static_cast<uint64_t>(m));
                  });
      free(v);
      if (!good) return false;
      break;
    }
    case 3: {  // decimal
      Exceptions ex;
      if (!ex.read(r, n)) return false;
      uint64_t k = n - ex.count;
      uint8_t mode = r.byte();
      uint8_t S = r.byte();
      if (!r.ok || mode > 1 || S > 18) return false;
      const uint8_t* scales = nullptr;
      if (mode == 1 && k) {
        scales = r.take(k);
        if (!r.ok) return false;
      }
      int64_t* v = alloc<int64_t>(k);
      bool good = v && int_stream(r, k, v) && emit_typed(cells, ex, n, [&](uint64_t j) {
                    int64_t m = v[j];
                    unsigned s = S;
                    if (mode == 1) {
                      s = scales[j];
                      if (s > S) return false;
                      // Values are stored at the common scale S and brought back to the cell's own
                      // scale: S = 2, s = 1 and value 1250 give 1250 / 10 = 125, printed as
                      // "12.5". A remainder would mean lost digits, so it counts as damage.
                      int64_t div = static_cast<int64_t>(POW10[S - s]);
                      if (m % div) return false;
                      m /= div;
                    }
                    uint64_t a = magnitude(m);
                    char buf[48];
                    // The sign is passed separately because the whole part can be 0: -5 at scale 1
                    // must print as "-0.5".
                    int len = decimal_text(a / POW10[s], m < 0, buf);
                    if (s > 0) {
                      buf[len++] = '.';
                      uint64_t frac = a % POW10[s];
                      // Filling from the right keeps zeros after the point: 1005 at scale 3 gives
                      // "1.005".
                      for (int i = static_cast<int>(s) - 1; i >= 0; --i) {
                        buf[len + i] = static_cast<char>('0' + frac % 10);
                        frac /= 10;
                      }
                      len += static_cast<int>(s);
                    }
                    return cells.add(reinterpret_cast<uint8_t*>(buf), static_cast<uint64_t>(len));
                  });
      free(v);
      if (!good) return false;
      break;
    }
    case 4: {  // digit template
      Exceptions ex;
      TemplateHead h;
      if (!ex.read(r, n) || !template_head(r, h)) return false;
      const uint64_t k = n - ex.count;
      // Digits are packed 18 to an integer, which fits an int64: 20 digits need 37 / 18 = 2
      // streams, of 18 and 2 digits. Stream c occupies v[c * k] onwards.
      unsigned chunks = (h.D + 17) / 18;
      int64_t* v = alloc<int64_t>((k ? k : 1) * chunks);
      bool good = v != nullptr;
      for (unsigned c = 0; good && c < chunks; ++c) good = int_stream(r, k, v + c * k);
      good = good && emit_typed(cells, ex, n, [&](uint64_t j) {
               uint8_t buf[64];
               memcpy(buf, h.tpl, static_cast<size_t>(h.L));
               for (unsigned c = 0; c < chunks; ++c) {
                 unsigned first = c * 18, cl = h.D - first < 18 ? h.D - first : 18;
                 uint64_t x = static_cast<uint64_t>(v[c * k + j]);
                 // Read as unsigned, a negative value becomes huge and fails this test as well.
                 if (x >= POW10[cl]) return false;
                 for (int i = static_cast<int>(cl) - 1; i >= 0; --i) {
                   buf[h.pos[first + static_cast<unsigned>(i)]] = static_cast<uint8_t>('0' + x % 10);
                   x /= 10;
                 }
               }
               return cells.add(buf, h.L);
             });
      free(v);
      if (!good) return false;
      break;
    }
    case 5: {  // words
      uint64_t d = r.varint();
      // Each entry takes at least two bytes (one byte of text and its line feed).
      if (!r.ok || d < 1 || d > WORDS_MAX || d > r.left() / 2) return false;
      const uint8_t** entry = alloc<const uint8_t*>(d);
      uint64_t* elen = alloc<uint64_t>(d);
      int64_t* counts = alloc<int64_t>(n);
      bool good = entry && elen && counts;
      for (uint64_t i = 0; good && i < d; ++i) {
        const uint8_t* at = r.p + r.pos;
        const void* lf = memchr(at, '\n', static_cast<size_t>(r.left()));
        elen[i] = lf ? static_cast<uint64_t>(static_cast<const uint8_t*>(lf) - at) : 0;
        entry[i] = at;
        // Entries must not be empty: the word test below reads their first byte, and the limit on
        // the counts assumes that each id yields text.
        good = elen[i] >= 1 && elen[i] <= text_len;
        if (good) r.take(elen[i] + 1);
      }
      good = good && int_stream(r, n, counts);
      uint64_t total = 0;
      for (uint64_t i = 0; good && i < n; ++i) {
        // Each id adds at least one byte, so the counts together may not exceed the declared text.
        // Subtracting total cannot wrap because it stays within text_len.
        good = counts[i] >= 0 && static_cast<uint64_t>(counts[i]) <= text_len - total;
        if (good) total += static_cast<uint64_t>(counts[i]);
      }
      for (uint64_t i = 0; good && i < n; ++i) {
        // A single space between two words is implied.
        bool prev_word = false;
        for (int64_t k = counts[i]; good && k > 0; --k) {
          uint64_t id = r.byte();
          if (id >= 0x80) {
            if (id < 0xC0) {
              // Two-byte form: 81 05 gives 128 + (1 << 8 | 5) = 389.
              id = WORDS_IDS1 + ((id & 0x3F) << 8 | r.byte());
            } else {
              uint64_t hi = (id & 0x3F) << 16;
              // The two bytes are read in separate statements because the operands of | have no
              // fixed order of evaluation.
              hi |= static_cast<uint64_t>(r.byte()) << 8;
              id = WORDS_IDS2 + (hi | r.byte());
            }
          }
          good = r.ok && id < d;
          if (!good) break;
          const bool word = word_byte(entry[id][0]);
          // "foo" then "bar" gives "foo bar", while "foo", "," and "bar" give "foo,bar"; other
          // spacing has to come from the entries themselves.
          if (prev_word && word) cells.text.put1(' ');
          cells.text.put(entry[id], elen[id]);
          prev_word = word;
          // Never past the declared text (the line feeds between cells count too).
          good = !cells.text.bad && cells.text.n + i <= text_len;
        }
        good = good && cells.end_cell();
      }
      free(entry);
      free(elen);
      free(counts);
      if (!good) return false;
      break;
    }
    case 6: {  // clock
      Exceptions ex;
      TemplateHead h;
      if (!ex.read(r, n) || !template_head(r, h)) return false;
      const uint64_t k = n - ex.count;
      // Keeps the digits within dig, which has room for 20, and the fraction width within the
      // powers of ten.
      if (h.D < CLOCK_DIGITS || h.D > CLOCK_DIGITS + CLOCK_MAX_FRACTION) return false;
      int64_t* v = alloc<int64_t>(k ? k : 1);
      bool good = v && int_stream(r, k, v) && emit_typed(cells, ex, n, [&](uint64_t j) {
                    uint8_t dig[CLOCK_DIGITS + CLOCK_MAX_FRACTION];
                    // The number of digits beyond 14 sets the unit: with 17 digits v counts
                    // milliseconds, so 1500 is 1970-01-01 00:00:01 and 500.
                    if (!clock_digits(v[j], h.D - CLOCK_DIGITS, dig)) return false;
                    uint8_t buf[64];
                    memcpy(buf, h.tpl, static_cast<size_t>(h.L));
                    for (unsigned i = 0; i < h.D; ++i) buf[h.pos[i]] = static_cast<uint8_t>('0' + dig[i]);
                    return cells.add(buf, h.L);
                  });
      free(v);
      if (!good) return false;
      break;
    }
    default:
      return false;
  }
  // Leftover bytes or a missing cell count as damage even when everything read so far was valid.
  return r.ok && r.left() == 0 && cells.filled == n;
}

// The last group takes the remainder: of 10000 rows at 4096 per group, group 2 starts at 8192 and
// has 1808. The header is not counted.
uint64_t cells_in_group(const Container& c, uint32_t g) {
  uint64_t start = static_cast<uint64_t>(g) * c.rg;
  uint64_t left = c.data_rows > start ? c.data_rows - start : 0;
  return left < c.rg ? left : c.rg;
}

// Decodes block (g, col) into the container's cache (data rows only).
int32_t load_block(Container& c, uint32_t g, uint32_t col) {
  int64_t e = static_cast<int64_t>(g) * c.ncols + col;
  if (c.cached_entry == e) return 0;
  // Cleared first, so that a failure further down cannot leave an entry marked as loaded.
  c.cached_entry = -1;
  const uint8_t* b = c.blocks + c.offsets[e];
  uint64_t blen = c.lengths[e];
  const bool sealed = c.version == 2;
  if (sealed) {
    if (blen < 8) return E_BLOCK;
    blen -= 8;
  }
  Reader r(b, blen);
  uint8_t tag = r.byte();
  uint64_t n = r.varint();
  uint64_t text_len = r.varint();
  uint64_t payload_len = r.varint();
  // text_len counts the n - 1 line feeds between cells, so it cannot be smaller than that. Its 2
  // GiB limit keeps the offsets within 32 bits.
  if (!r.ok || n < 1 || n > MAX_CELLS || text_len > (uint64_t{1} << 31) || payload_len > (uint64_t{1} << 32) ||
      n - 1 > text_len)
    return E_BLOCK;
  if (sealed != ((tag & 0x08) != 0)) return E_BLOCK;
  const uint64_t expect = cells_in_group(c, g) + ((g == 0 && c.header) ? 1 : 0);
  if (n != expect) return E_BLOCK;
  // The tag holds the transform in its high four bits, the seal flag in bit 3 and the entropy
  // coder below: 0x29 is a sealed integer block with Zstandard.
  unsigned transform = tag >> 4, entropy = tag & 7;
  const uint8_t* body = r.p + r.pos;
  uint64_t body_len = r.left();
  Buf payload;
  const uint8_t* pl = body;
  if (entropy == 0) {
    if (body_len != payload_len) return E_BLOCK;
  } else if (entropy == 1) {
    // Rejects a declared size out of proportion to the input before memory is reserved for it: 10
    // bytes may claim at most 1376256.
    if (payload_len > (body_len << 17) + (1 << 16)) return E_BLOCK;
    if (!zstd_decode(body, body_len, true, payload_len, payload)) return E_BLOCK;
    pl = payload.p;
  } else {
    return E_BLOCK;  // LZMA2 blocks are not part of the Zstandard profile
  }
  Cells cells;
  // Both causes end as false, and text.bad tells a failed allocation from damaged data.
  if (!decode_payload(pl, payload_len, transform, n, text_len, cells)) return cells.text.bad ? E_MEM : E_BLOCK;
  if (cells.text.n + (n - 1) != text_len) return E_BLOCK;
  // Drop the header cell: its bytes stay in front and the offsets move on.
  uint64_t skip = (g == 0 && c.header) ? 1 : 0;
  free(c.cache_offs);
  c.cache_offs = cells.offs;
  // Ownership has moved to the cache; without this the destructor of cells would free the offsets
  // again.
  cells.offs = nullptr;
  // n offsets remain for n - 1 cells: 0, 4, 6, 9 becomes 4, 6, 9.
  if (skip) memmove(c.cache_offs, c.cache_offs + 1, static_cast<size_t>(n) * sizeof(uint32_t));
  c.cache_n = n - skip;
  free(c.cache_text.p);
  c.cache_text.p = cells.text.release();
  c.cached_entry = e;
  return 0;
}

// Accepts a null container, so callers can pass the result of get unchecked.
bool valid_cell(const Container* c, int32_t g, int32_t col) {
  return c && g >= 0 && col >= 0 && static_cast<uint32_t>(g) < c->nrg && static_cast<uint32_t>(col) < c->ncols;
}

// A canonical integer: -?(0|[1-9][0-9]*) within int64, "-0" excluded.
bool canonical_int(const uint8_t* s, uint64_t n, int64_t& out) {
  uint64_t i = 0;
  bool neg = false;
  if (n && s[0] == '-') {
    neg = true;
    i = 1;
  }
  // Nineteen digits cannot overflow the unsigned sum, so the int64 limits can be tested once at
  // the end.
  if (i >= n || n - i > 19) return false;
  if (s[i] == '0' && (n - i != 1 || neg)) return false;
  uint64_t v = 0;
  for (; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign
  // alone.
  if (neg ? v > (uint64_t{1} << 63) : v > (uint64_t{1} << 63) - 1) return false;
  out = neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
  return true;
}

// Takes ownership of data whatever the outcome. The container enters g_handles once it has been
// fully checked, so a handle refers to an intact one.
int32_t open_owned(uint8_t* data, uint64_t len) {
  uint32_t slot = 0;
  while (slot < MAX_HANDLES && g_handles[slot]) ++slot;
  // Zeroed, then the two fields whose start is not zero.
  Container* c = static_cast<Container*>(calloc(1, sizeof(Container)));
  if (slot == MAX_HANDLES || !c) {
    free(c);
    free(data);
    g_last_error = VQ9Q_NO_MEMORY;
    return 0;
  }
  c->version = 2;
  c->cached_entry = -1;
  c->file = data;
  c->size = len;
  int status = open_container(*c);
  if (status != VQ9Q_OK) {
    // Frees data as well, through c->file.
    destroy(c);
    g_last_error = status;
    return 0;
  }
  g_handles[slot] = c;
  g_last_error = VQ9Q_OK;
  return static_cast<int32_t>(slot + 1);
}

}  // namespace

#if defined(__wasm__)
// The glue's in-memory file system.
__attribute__((import_module("env"), import_name("vq9_fs_size"))) int32_t vq9_fs_size(const char* path);
// vq9q_open relies on the results: a negative size means no such file, and a read must return that
// same size.
__attribute__((import_module("env"), import_name("vq9_fs_read"))) int32_t vq9_fs_read(const char* path, uint8_t* dst);
#define EXPORT(name) __attribute__((export_name(#name)))
#else
#define EXPORT(name)
#endif

extern "C" {

EXPORT(vq9q_open) int32_t vq9q_open(const char* path) {
  if (!path) return 0;
#if defined(__wasm__)
  int32_t n = vq9_fs_size(path);
  if (n < 0) {
    g_last_error = VQ9Q_NO_FILE;
    return 0;
  }
  // An empty file still gets one byte, so that nullptr can mean a failed allocation alone.
  uint8_t* data = static_cast<uint8_t*>(malloc(n ? static_cast<size_t>(n) : 1));
  if (!data) {
    g_last_error = VQ9Q_NO_MEMORY;
    return 0;
  }
  if (vq9_fs_read(path, data) != n) {
    free(data);
    g_last_error = VQ9Q_NO_FILE;
    return 0;
  }
  return open_owned(data, static_cast<uint64_t>(n));
#else
  FILE* f = fopen(path, "rb");
  if (!f) {
    g_last_error = VQ9Q_NO_FILE;
    return 0;
  }
  Buf b;
  uint8_t chunk[65536];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) b.put(chunk, got);
  bool failed = ferror(f) != 0;
  fclose(f);
  if (failed || b.bad) {
    g_last_error = failed ? VQ9Q_NO_FILE : VQ9Q_NO_MEMORY;
    return 0;
  }
  uint64_t n = b.n;
  uint8_t* data = b.release();
  if (!data) data = static_cast<uint8_t*>(malloc(1));
  return open_owned(data, n);
#endif
}

// Works on a copy, so the caller may reuse or free its buffer as soon as this returns.
EXPORT(vq9q_open_memory) int32_t vq9q_open_memory(const uint8_t* data, uint32_t len) {
  uint8_t* copy = static_cast<uint8_t*>(malloc(len ? len : 1));
  if (!copy) {
    g_last_error = VQ9Q_NO_MEMORY;
    return 0;
  }
  if (len) memcpy(copy, data, len);
  return open_owned(copy, len);
}

EXPORT(vq9q_last_error) int32_t vq9q_last_error(void) { return g_last_error; }

EXPORT(vq9q_close) int32_t vq9q_close(int32_t h) {
  Container* c = get(h);
  if (!c) return E_ARG;
  destroy(c);
  // Empties the slot, so a later open can give out the same handle number again.
  g_handles[h - 1] = nullptr;
  return 0;
}

EXPORT(vq9q_ncols) int32_t vq9q_ncols(int32_t h) {
  Container* c = get(h);
  return c ? static_cast<int32_t>(c->ncols) : E_ARG;
}

EXPORT(vq9q_nrowgroups) int32_t vq9q_nrowgroups(int32_t h) {
  Container* c = get(h);
  return c ? static_cast<int32_t>(c->nrg) : E_ARG;
}

EXPORT(vq9q_total_rows) int32_t vq9q_total_rows(int32_t h) {
  Container* c = get(h);
  if (!c) return E_ARG;
  return c->data_rows > 0x7FFFFFFF ? E_ARG : static_cast<int32_t>(c->data_rows);
}

EXPORT(vq9q_coltype) int32_t vq9q_coltype(int32_t h, int32_t col) {
  Container* c = get(h);
  if (!c || col < 0 || static_cast<uint32_t>(col) >= c->ncols) return E_ARG;
  return c->coltypes[col];
}

EXPORT(vq9q_rows_in_group) int32_t vq9q_rows_in_group(int32_t h, int32_t g) {
  Container* c = get(h);
  if (!c || g < 0 || static_cast<uint32_t>(g) >= c->nrg) return E_ARG;
  return static_cast<int32_t>(cells_in_group(*c, static_cast<uint32_t>(g)));
}

// Meant to be called twice: too small a cap returns E_SMALL with the byte count in *need, and the
// second call finds the block in the cache. offs needs room for one more than the number of cells,
// in the first call too. Returns the number of cells.
EXPORT(vq9q_decode_text)
int32_t vq9q_decode_text(int32_t h, int32_t g, int32_t col, int32_t* offs, int32_t noffs, uint8_t* text, int32_t cap,
                         int32_t* need) {
  Container* c = get(h);
  if (!valid_cell(c, g, col) || !offs || noffs < 1) return E_ARG;
  int32_t r = load_block(*c, static_cast<uint32_t>(g), static_cast<uint32_t>(col));
  if (r < 0) return r;
  uint64_t n = c->cache_n;
  if (static_cast<uint64_t>(noffs) < n + 1) return E_ARG;
  uint32_t base = c->cache_offs[0];
  uint64_t bytes = c->cache_offs[n] - base;
  if (bytes > 0x7FFFFFFF) return E_MEM;
  if (cap < 0 || bytes > static_cast<uint64_t>(cap)) {
    if (!need) return E_ARG;
    *need = static_cast<int32_t>(bytes);
    return E_SMALL;
  }
  // A null text is accepted when all cells are empty.
  if (bytes && !text) return E_ARG;
  // Offsets are made relative to the first data cell, which hides a dropped header: 4, 6, 9
  // becomes 0, 2, 5.
  for (uint64_t i = 0; i <= n; ++i) offs[i] = static_cast<int32_t>(c->cache_offs[i] - base);
  if (bytes) memcpy(text, c->cache_text.p + base, static_cast<size_t>(bytes));
  return static_cast<int32_t>(n);
}

// Goes through the decoded text instead of the stored integers, so cells kept as exceptions are
// covered as well: "007" or an empty cell gives VQ9Q_NOT_INT.
EXPORT(vq9q_decode_int) int32_t vq9q_decode_int(int32_t h, int32_t g, int32_t col, int64_t* out, int32_t n) {
  Container* c = get(h);
  if (!valid_cell(c, g, col) || !out || c->coltypes[col] != 1) return E_ARG;
  int32_t r = load_block(*c, static_cast<uint32_t>(g), static_cast<uint32_t>(col));
  if (r < 0) return r;
  if (n < 0 || static_cast<uint64_t>(n) < c->cache_n) return E_ARG;
  for (uint64_t i = 0; i < c->cache_n; ++i) {
    int64_t v;
    const uint8_t* s = c->cache_text.p + c->cache_offs[i];
    out[i] = canonical_int(s, c->cache_offs[i + 1] - c->cache_offs[i], v) ? v : VQ9Q_NOT_INT;
  }
  return static_cast<int32_t>(c->cache_n);
}

// Reads the bounds from the index without decoding the block. Here 0 means no bounds and 1
// success, unlike the negative errors of the other calls.
EXPORT(vq9q_zonemap_int) int32_t vq9q_zonemap_int(int32_t h, int32_t g, int32_t col, int64_t* pmin, int64_t* pmax) {
  Container* c = get(h);
  if (!valid_cell(c, g, col) || !pmin || !pmax || c->coltypes[col] != 1) return 0;
  const Zone& z = c->zones[static_cast<uint64_t>(g) * c->ncols + static_cast<uint32_t>(col)];
  *pmin = z.lo;
  *pmax = z.hi;
  return 1;
}

}  // extern "C"
