// Decoding of the delimited-table codec. Streams are untrusted: every count
// is checked against the bytes that back it before anything is allocated,
// and the column cells are read lazily, one row at a time, so memory stays
// proportional to the streams and time to the output (which is capped).
//
// Beyond reading what the encoder writes, the decoder insists on what every
// stream set the encoder writes satisfies, so that nothing stored is dropped
// silently and no small input can demand a huge amount of work:
//   - a row's field count is at most the column count;
//   - column k holds exactly as many cells as rows have more than k fields;
//   - the verbatim stream holds exactly the verbatim rows' lines;
//   - a derived column's determinant is an earlier column that is not
//     itself derived, and derived columns occur only in tables of at most
//     MAX_DERIVE_COLUMNS columns.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "codecs/keystone/keystone.h"
#include "codecs/tabula/tabula.h"
#include "codecs/tabula/tabula_internal.h"
#include "common/errors.h"

namespace tabula {

namespace {

using vq9::VQ9Error;

[[noreturn]] void fail(const std::string& what) { throw VQ9Error("columnar: " + what); }

const Bytes& need(const StreamMap& streams, const char* name) {
  const Bytes* b = streams.find(name);
  if (!b) fail(std::string("missing stream '") + name + "'");
  return *b;
}

std::pair<uint64_t, size_t> varint(BytesView buf, size_t pos) { return keystone::decode_varint(buf, pos); }

// Varints in `buf` from `pos` to its end: the bytes without the
// continuation bit. The last byte must end a varint.
uint64_t count_varints(BytesView buf, size_t pos) {
  if (pos >= buf.size()) return 0;
  if (static_cast<unsigned char>(buf.back()) & 0x80) throw std::invalid_argument("truncated varint");
  uint64_t n = 0;
  for (size_t i = pos; i < buf.size(); ++i) n += (static_cast<unsigned char>(buf[i]) & 0x80) == 0;
  return n;
}

void add_checked(int64_t& acc, int64_t delta) {
  if (__builtin_add_overflow(acc, delta, &acc)) fail("number out of range");
}

// A column's (length, bytes) entries, each length checked against the chunk.
std::vector<std::string_view> read_entries(BytesView chunk, size_t& p, uint64_t count) {
  if (count > chunk.size() - p) fail("entry count out of range");
  std::vector<std::string_view> out;
  out.reserve(static_cast<size_t>(count));
  for (uint64_t j = 0; j < count; ++j) {
    auto [len, q] = varint(chunk, p);
    if (len > chunk.size() - q) fail("entry out of range");
    out.push_back(chunk.substr(q, static_cast<size_t>(len)));
    p = q + static_cast<size_t>(len);
  }
  return out;
}

// The first-use number of each text of a determinant column, as its cells
// are read; limited to the largest derivation map that uses it.
struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Determinant {
  std::unordered_map<std::string, uint32_t, ViewHash, std::equal_to<>> ids;
  uint64_t limit = 0;
  uint32_t current = 0;
  void see(std::string_view cell) {
    auto it = ids.find(cell);
    if (it != ids.end()) {
      current = it->second;
      return;
    }
    if (ids.size() >= limit) fail("derivation map too short");
    current = static_cast<uint32_t>(ids.size());
    ids.emplace(std::string(cell), current);
  }
};

// Hands out one column's cells in order. The cell count has been checked
// before the first read, so every read is backed by the chunk (or fails
// cleanly on a malformed value).
class CellReader {
 public:
  virtual ~CellReader() = default;
  virtual std::string_view next(std::string& scratch) = 0;
};

class TextReader : public CellReader {
 public:
  explicit TextReader(BytesView chunk) : chunk_(chunk) {}
  std::string_view next(std::string&) override {
    size_t nl = chunk_.find('\n', pos_);
    if (nl == BytesView::npos) nl = chunk_.size();
    std::string_view cell = chunk_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
    return cell;
  }

 private:
  BytesView chunk_;
  size_t pos_ = 0;
};

class DeltaReader : public CellReader {
 public:
  // d < 0: integers; otherwise fixed-point with d fraction digits.
  DeltaReader(BytesView chunk, size_t pos, int d) : chunk_(chunk), pos_(pos), d_(d) {}
  std::string_view next(std::string& scratch) override {
    auto [delta, p] = keystone::decode_signed_varint(chunk_, pos_);
    pos_ = p;
    add_checked(acc_, delta);
    scratch.clear();
    if (d_ < 0) {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, acc_);
      scratch.append(buf, r.ptr);
    } else {
      append_fixed(scratch, acc_, d_);
    }
    return scratch;
  }

 private:
  BytesView chunk_;
  size_t pos_;
  int d_;
  int64_t acc_ = 0;
};

class NumExcReader : public CellReader {
 public:
  NumExcReader(BytesView bitmap, std::vector<std::string_view> exc, BytesView chunk, size_t deltas, int d)
      : bitmap_(bitmap), exc_(std::move(exc)), nums_(chunk, deltas, d) {}
  std::string_view next(std::string& scratch) override {
    const bool numeric = (static_cast<unsigned char>(bitmap_[i_ >> 3]) >> (i_ & 7)) & 1u;
    ++i_;
    if (numeric) return nums_.next(scratch);
    return exc_[e_++];
  }

 private:
  BytesView bitmap_;
  std::vector<std::string_view> exc_;
  DeltaReader nums_;
  size_t i_ = 0, e_ = 0;
};

class ShufReader : public CellReader {
 public:
  ShufReader(BytesView planes, size_t n, size_t width, int64_t mn) : planes_(planes), n_(n), width_(width), mn_(mn) {}
  std::string_view next(std::string& scratch) override {
    uint64_t d = 0;
    for (size_t k = 0; k < width_; ++k) {
      uint64_t byte = static_cast<unsigned char>(planes_[k * n_ + i_]);
      if (k >= 8) {
        if (byte) fail("number out of range");
      } else {
        d |= byte << (8 * k);
      }
    }
    ++i_;
    __int128 v = static_cast<__int128>(mn_) + static_cast<__int128>(d);
    if (v > INT64_MAX || v < INT64_MIN) fail("number out of range");
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    scratch.assign(buf, r.ptr);
    return scratch;
  }

 private:
  BytesView planes_;
  size_t n_, width_;
  int64_t mn_;
  size_t i_ = 0;
};

class DictReader : public CellReader {
 public:
  DictReader(BytesView chunk, size_t pos, std::vector<std::string_view> entries)
      : chunk_(chunk), pos_(pos), entries_(std::move(entries)) {}
  std::string_view next(std::string&) override {
    auto [idx, p] = varint(chunk_, pos_);
    pos_ = p;
    if (idx >= entries_.size()) fail("dictionary index out of range");
    return entries_[static_cast<size_t>(idx)];
  }

 private:
  BytesView chunk_;
  size_t pos_;
  std::vector<std::string_view> entries_;
};

class DerivedReader : public CellReader {
 public:
  DerivedReader(const Determinant* det, std::vector<std::string_view> map) : det_(det), map_(std::move(map)) {}
  std::string_view next(std::string&) override {
    // The determinant's cell of the same row was read just before.
    if (det_->current >= map_.size()) fail("derivation map too short");
    return map_[det_->current];
  }

 private:
  const Determinant* det_;
  std::vector<std::string_view> map_;
};

struct ColumnState {
  std::unique_ptr<CellReader> reader;
  uint64_t cells = 0;
  int qmode = 0;
  BytesView qbits;
  size_t consumed = 0;
  Determinant* det = nullptr;  // set when a derived column reads this one
  bool derived = false;
  size_t determinant = 0;
  std::vector<std::string_view> derived_map;
};

// What the streams other than "values" say of the table, checked: row
// count, delimiter, column count and each column's cell count.
struct Layout {
  uint64_t nrows = 0;
  bool trailing = false;
  const Bytes* header_line = nullptr;
  std::string delim;
  size_t ncols = 0;
  std::vector<uint64_t> cells_of;  // per column: rows with more than that many fields
  const Bytes* coltypes = nullptr;
  const Bytes* col_index = nullptr;
  const Bytes* quotemodes = nullptr;
  const Bytes* quotebits = nullptr;
  const Bytes* row_modes = nullptr;
  const Bytes* verbatim = nullptr;
  const Bytes* fieldcounts = nullptr;
};

Layout read_layout(const StreamMap& streams) {
  Layout t;
  const Bytes& meta = need(streams, "meta");
  t.coltypes = &need(streams, "coltypes");
  t.col_index = &need(streams, "col_index");
  t.quotemodes = &need(streams, "quotemodes");
  t.quotebits = &need(streams, "quotebits");
  t.row_modes = &need(streams, "row_modes");
  t.verbatim = &need(streams, "verbatim");
  t.fieldcounts = &need(streams, "fieldcounts");
  const Bytes& row_modes = *t.row_modes;
  const Bytes& verbatim = *t.verbatim;
  const Bytes& fieldcounts = *t.fieldcounts;

  // meta
  auto [nrows, p] = varint(meta, 0);
  if (meta.size() - p < 2) fail("meta too short");
  t.nrows = nrows;
  t.trailing = meta[p] != 0;
  const bool header = meta[p + 1] != 0;
  auto [dlen, q] = varint(meta, p + 2);
  if (dlen > meta.size() - q) fail("delimiter out of range");
  t.delim = meta.substr(q, static_cast<size_t>(dlen));
  auto [ncols64, q2] = varint(meta, q + static_cast<size_t>(dlen));
  (void)q2;
  if (nrows > row_modes.size()) fail("row_modes too short");
  if (ncols64 > t.coltypes->size() || ncols64 > t.col_index->size()) fail("column count out of range");
  t.ncols = static_cast<size_t>(ncols64);
  t.header_line = header ? &need(streams, "header") : nullptr;

  // Field counts give each column's cell count.
  std::vector<uint64_t>& cells_of = t.cells_of;
  cells_of.assign(t.ncols + 1, 0);  // rows with exactly k fields, then with more than k
  uint64_t n_verbatim = 0;
  {
    size_t fp = 0;
    for (uint64_t r = 0; r < nrows; ++r) {
      if (row_modes[static_cast<size_t>(r)] == 0) {
        ++n_verbatim;
        continue;
      }
      auto [nf, next] = varint(fieldcounts, fp);
      fp = next;
      if (nf > t.ncols) fail("field count exceeds column count");
      ++cells_of[static_cast<size_t>(nf)];
    }
    // cells[k] = rows with more than k fields.
    uint64_t acc = 0;
    for (size_t k = t.ncols + 1; k-- > 0;) {
      uint64_t here = cells_of[k];
      cells_of[k] = acc;
      acc += here;
    }
  }
  // Verbatim lines: the stream splits into exactly the verbatim rows' lines
  // (an empty stream is no line when there is no verbatim row).
  {
    uint64_t lines = verbatim.empty() ? 0 : 1;
    for (char c : verbatim) lines += c == '\n';
    if (n_verbatim == 0 ? !verbatim.empty() : (lines != n_verbatim && !(verbatim.empty() && n_verbatim == 1)))
      fail("verbatim lines do not match the rows");
  }
  return t;
}

// The length of column c's chunk of "values", read from col_index at `ip`.
uint64_t chunk_length(const Layout& t, size_t& ip) {
  auto [len, nip] = varint(*t.col_index, ip);
  ip = nip;
  return len;
}

// Checks column c's chunk against its cell count and sets its reader (left
// empty for a derived column, whose reader is made once every column is
// open) and its quote flags; `qp` is the position in quotebits.
void open_column(const Layout& t, size_t c, BytesView chunk, std::vector<ColumnState>& cols,
                 std::vector<std::unique_ptr<Determinant>>& dets, size_t& qp) {
  ColumnState& col = cols[c];
  const uint64_t n = t.cells_of[c];
  col.cells = n;
  const uint8_t type = static_cast<uint8_t>((*t.coltypes)[c]);
  size_t cp = 0;
  auto expect = [&](uint64_t got) {
    if (got != n)
      fail("column " + std::to_string(c) + " holds " + std::to_string(got) + " cells, rows use " + std::to_string(n));
  };
  switch (type) {
    case T_INT:
      expect(count_varints(chunk, 0));
      col.reader = std::make_unique<DeltaReader>(chunk, 0, -1);
      break;
    case T_DEC: {
      if (chunk.empty()) fail("decimal chunk without digit count");
      expect(count_varints(chunk, 1));
      col.reader = std::make_unique<DeltaReader>(chunk, 1, static_cast<unsigned char>(chunk[0]));
      break;
    }
    case T_NUMEXC: {
      if (chunk.empty()) fail("numeric chunk too short");
      const int subtype = static_cast<unsigned char>(chunk[cp++]);
      int d = 0;
      if (subtype == 1) {
        if (cp >= chunk.size()) fail("numeric chunk too short");
        d = static_cast<unsigned char>(chunk[cp++]);
      }
      auto [cn, np] = varint(chunk, cp);
      cp = np;
      expect(cn);
      const size_t bm = static_cast<size_t>(n / 8 + (n % 8 != 0));
      if (bm > chunk.size() - cp) fail("numeric bitmap out of range");
      BytesView bitmap = chunk.substr(cp, bm);
      cp += bm;
      uint64_t numeric = 0;
      for (size_t i = 0; i < n; ++i) numeric += (static_cast<unsigned char>(bitmap[i >> 3]) >> (i & 7)) & 1u;
      auto [nexc, ep] = varint(chunk, cp);
      cp = ep;
      if (nexc != n - numeric) fail("exception count does not match the bitmap");
      std::vector<std::string_view> exc = read_entries(chunk, cp, nexc);
      if (numeric > chunk.size() - cp) fail("numeric deltas out of range");
      col.reader = std::make_unique<NumExcReader>(bitmap, std::move(exc), chunk, cp, subtype == 0 ? -1 : d);
      break;
    }
    case T_SHUF: {
      auto [cn, np] = varint(chunk, 0);
      expect(cn);
      auto [mn, wp] = keystone::decode_signed_varint(chunk, np);
      if (wp >= chunk.size()) fail("shuffled chunk too short");
      const size_t width = static_cast<unsigned char>(chunk[wp]);
      cp = wp + 1;
      if (width != 0 && n > (chunk.size() - cp) / width) fail("shuffled planes out of range");
      col.reader = std::make_unique<ShufReader>(chunk.substr(cp), static_cast<size_t>(n), width, mn);
      break;
    }
    case T_DICT: {
      auto [cn, np] = varint(chunk, 0);
      expect(cn);
      auto [k, kp] = varint(chunk, np);
      cp = kp;
      std::vector<std::string_view> entries = read_entries(chunk, cp, k);
      if (n > chunk.size() - cp) fail("dictionary indexes out of range");
      col.reader = std::make_unique<DictReader>(chunk, cp, std::move(entries));
      break;
    }
    case T_DERIVED: {
      auto [a, np] = varint(chunk, 0);
      if (a >= c) fail("derived column refers to a later column");
      if (t.ncols > MAX_DERIVE_COLUMNS) fail("derived column in a table of too many columns");
      ColumnState& det = cols[static_cast<size_t>(a)];
      if (det.derived) fail("derived column refers to a derived column");
      expect(det.cells);
      auto [m, mp] = varint(chunk, np);
      cp = mp;
      col.derived = true;
      col.determinant = static_cast<size_t>(a);
      col.derived_map = read_entries(chunk, cp, m);
      if (!det.det) {
        dets.push_back(std::make_unique<Determinant>());
        det.det = dets.back().get();
      }
      det.det->limit = std::max<uint64_t>(det.det->limit, m);
      break;
    }
    default: {
      uint64_t cells = 1;
      for (char ch : chunk) cells += ch == '\n';
      expect(cells);
      col.reader = std::make_unique<TextReader>(chunk);
      break;
    }
  }
  // Quote flags.
  const Bytes& quotemodes = *t.quotemodes;
  const Bytes& quotebits = *t.quotebits;
  col.qmode = c < quotemodes.size() ? static_cast<unsigned char>(quotemodes[c]) : 0;
  if (col.qmode != 0 && col.qmode != 1) {
    const size_t bm = static_cast<size_t>(n / 8 + (n % 8 != 0));
    if (bm > quotebits.size() - qp) fail("quotebits too short");
    col.qbits = BytesView(quotebits).substr(qp, bm);
    qp += bm;
  }
}

bool quoted_cell(const ColumnState& col, size_t i) {
  return col.qmode == 1 || (col.qmode > 1 && ((static_cast<unsigned char>(col.qbits[i >> 3]) >> (i & 7)) & 1u));
}

// Gives the derived columns their readers once every column is open.
void finish_columns(std::vector<ColumnState>& cols) {
  for (auto& col : cols)
    if (col.derived)
      col.reader = std::make_unique<DerivedReader>(cols[col.determinant].det, std::move(col.derived_map));
}

// Builds the rows from the columns' readers into `emit`, in pieces of whole
// lines handed out once they reach `piece` bytes (the whole output in one
// piece for SIZE_MAX).
void build_rows(const Layout& t, std::vector<ColumnState>& cols, size_t piece, const std::function<void(Bytes&&)>& emit) {
  const Bytes& row_modes = *t.row_modes;
  const Bytes& verbatim = *t.verbatim;
  const Bytes& fieldcounts = *t.fieldcounts;
  const std::string& delim = t.delim;
  Bytes out;
  uint64_t emitted = 0;
  std::string scratch;
  auto room = [&](uint64_t more) {
    if (more > MAX_DECODED_SIZE - emitted - out.size()) fail("decoded output exceeds decode ceiling");
  };
  size_t fp = 0, vpos = 0;
  bool first = true;
  if (t.header_line) {
    room(t.header_line->size());
    out += *t.header_line;
    first = false;
  }
  for (uint64_t r = 0; r < t.nrows; ++r) {
    if (out.size() >= piece) {
      emitted += out.size();
      const size_t capacity = out.capacity();
      emit(std::move(out));
      out.clear();  // emit may hand back a spent buffer to fill again
      out.reserve(capacity);
    }
    if (!first) out += '\n';
    first = false;
    if (row_modes[static_cast<size_t>(r)] == 0) {
      size_t nl = verbatim.find('\n', vpos);
      if (nl == Bytes::npos) nl = verbatim.size();
      room(nl - vpos + 1);
      out.append(verbatim, vpos, nl - vpos);
      vpos = nl + 1;
      continue;
    }
    auto [nf, next] = varint(fieldcounts, fp);
    fp = next;
    for (size_t k = 0; k < nf; ++k) {
      ColumnState& col = cols[k];
      std::string_view cell = col.reader->next(scratch);
      if (col.det) col.det->see(cell);
      const size_t i = col.consumed++;
      room(2 * cell.size() + 3 + delim.size());
      if (k) out += delim;
      append_serialized_field(out, cell, quoted_cell(col, i));
    }
    room(1);
  }
  if (t.trailing) {
    room(1);
    out += '\n';
  }
  if (!out.empty() || emitted == 0) emit(std::move(out));
}

// Rebuilds the rows into `emit`, in pieces of whole lines handed out once
// they reach `piece` bytes (the whole output in one piece for SIZE_MAX).
void decode_impl(const StreamMap& streams, std::string& delim_out, size_t piece,
                 const std::function<void(Bytes&&)>& emit) {
  const Layout t = read_layout(streams);
  const Bytes& values = need(streams, "values");
  delim_out = t.delim;
  std::vector<ColumnState> cols(t.ncols);
  std::vector<std::unique_ptr<Determinant>> dets;
  size_t ip = 0, vp = 0, qp = 0;
  for (size_t c = 0; c < t.ncols; ++c) {
    const uint64_t len = chunk_length(t, ip);
    if (len > values.size() - vp) fail("chunk out of range");
    BytesView chunk = BytesView(values).substr(vp, static_cast<size_t>(len));
    vp += static_cast<size_t>(len);
    open_column(t, c, chunk, cols, dets, qp);
  }
  finish_columns(cols);
  build_rows(t, cols, piece, emit);
}

// One column's cells, serialized (quoted where flagged) one after another;
// ends[i] is where cell i ends.
struct RenderedColumn {
  Bytes text;
  std::vector<uint32_t> ends;
  size_t next = 0;  // the next cell the rows take
};

// The decode of a table whose "values" stream arrives in pieces: each
// column's chunk is checked and its cells serialized as soon as its last
// byte is in, while the stream decodes further, so that only the
// interleaving into rows is left once the stream ends. Serialized cells are
// held to a budget proportional to the stream's bytes; past it the rows are
// built from the chunks as decode_impl builds them.
class FedTable {
 public:
  FedTable(const StreamMap& streams, const std::function<bool(Bytes&)>& feed) : t_(read_layout(streams)), feed_(feed) {}

  const Layout& layout() const { return t_; }

  void run(size_t piece, vq9::ThreadPool* pool, const std::function<void(Bytes&&)>& emit) {
    cols_.resize(t_.ncols);
    chunks_.resize(t_.ncols);
    rendered_.resize(t_.ncols);
    size_t ip = 0, qp = 0;
    for (size_t c = 0; c < t_.ncols; ++c) {
      const uint64_t len = chunk_length(t_, ip);
      take(c, len);
      open_column(t_, c, chunks_[c], cols_, dets_, qp);
      if (rendering_) render(c);
    }
    if (rendering_) {
      interleave(piece, pool, emit);
      return;
    }
    // Over the budget: the rows are read from the chunks instead, every
    // column opened afresh.
    rendered_.clear();
    std::vector<ColumnState> cols(t_.ncols);
    std::vector<std::unique_ptr<Determinant>> dets;
    qp = 0;
    for (size_t c = 0; c < t_.ncols; ++c) open_column(t_, c, chunks_[c], cols, dets, qp);
    finish_columns(cols);
    build_rows(t_, cols, piece, emit);
  }

 private:
  // Bytes of serialized cells allowed beyond kRenderPerStreamByte for each
  // byte of the stream received.
  static constexpr uint64_t kRenderBase = uint64_t{32} << 20;
  static constexpr uint64_t kRenderPerStreamByte = 4;

  // Fills chunks_[c] with the next `len` bytes of the stream.
  void take(size_t c, uint64_t len) {
    Bytes& chunk = chunks_[c];
    while (len > 0) {
      if (at_ >= piece_.size()) {
        if (!feed_(piece_)) fail("chunk out of range");
        received_ += piece_.size();
        at_ = 0;
        continue;
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(len, piece_.size() - at_));
      if (chunk.empty() && n == len) {
        chunk.assign(piece_, at_, n);
      } else {
        chunk.append(piece_, at_, n);
      }
      at_ += n;
      len -= n;
    }
  }

  bool within_budget(uint64_t more) {
    rendered_bytes_ += more;
    if (rendered_bytes_ <= kRenderBase + kRenderPerStreamByte * received_) return true;
    rendering_ = false;
    return false;
  }

  void render(size_t c) {
    ColumnState& col = cols_[c];
    RenderedColumn& out = rendered_[c];
    const size_t n = static_cast<size_t>(col.cells);
    if (!within_budget(uint64_t{n} * sizeof(uint32_t))) return;
    out.ends.reserve(n);
    std::string scratch;
    // A derived column reads its determinant's cells again, numbering their
    // texts by first use as the rows would.
    std::unique_ptr<CellReader> det_reader;
    Determinant det;
    if (col.derived) {
      std::vector<ColumnState> again(cols_.size());
      std::vector<std::unique_ptr<Determinant>> unused;
      size_t qp = 0;
      open_column(t_, col.determinant, chunks_[col.determinant], again, unused, qp);
      det_reader = std::move(again[col.determinant].reader);
      det.limit = col.derived_map.size();
    }
    for (size_t i = 0; i < n; ++i) {
      std::string_view cell;
      if (det_reader) {
        det.see(det_reader->next(scratch));
        cell = col.derived_map[det.current];
      } else {
        cell = col.reader->next(scratch);
      }
      const size_t before = out.text.size();
      append_serialized_field(out.text, cell, quoted_cell(col, i));
      if (out.text.size() > UINT32_MAX || !within_budget(out.text.size() - before)) {
        rendering_ = false;
        return;
      }
      out.ends.push_back(static_cast<uint32_t>(out.text.size()));
    }
    col.reader.reset();
  }

  // Rows [r0, r1) of the output: where they start reading, and their bytes
  // (the header's before the first row, the final line feed after the last).
  struct RowRange {
    uint64_t r0 = 0, r1 = 0;
    size_t fp = 0, vpos = 0;
    bool first = true;
    bool header = false, trailing = false;
    uint64_t bytes = 0;
    std::vector<size_t> next;  // per column: the first cell the rows take
  };

  // Cuts the rows into ranges of whole lines of about `piece` bytes (a range
  // ends with the line that reaches it), reading only the cells' lengths.
  std::vector<RowRange> row_ranges(size_t piece) const {
    const Bytes& row_modes = *t_.row_modes;
    const Bytes& verbatim = *t_.verbatim;
    const Bytes& fieldcounts = *t_.fieldcounts;
    const size_t dl = t_.delim.size();
    std::vector<RowRange> ranges;
    std::vector<size_t> next(t_.ncols, 0);
    uint64_t total = 0;
    RowRange cur;
    cur.next = next;
    auto add = [&](uint64_t more) {
      if (more > MAX_DECODED_SIZE - total) fail("decoded output exceeds decode ceiling");
      total += more;
      cur.bytes += more;
    };
    size_t fp = 0, vpos = 0;
    bool first = true;
    if (t_.header_line) {
      cur.header = true;
      add(t_.header_line->size());
      first = false;
    }
    cur.first = first;
    for (uint64_t r = 0; r < t_.nrows; ++r) {
      if (cur.bytes >= piece) {
        cur.r1 = r;
        ranges.push_back(std::move(cur));
        cur = RowRange{};
        cur.r0 = r;
        cur.fp = fp;
        cur.vpos = vpos;
        cur.first = first;
        cur.next = next;
      }
      if (row_modes[static_cast<size_t>(r)] == 0) {
        size_t nl = verbatim.find('\n', vpos);
        if (nl == Bytes::npos) nl = verbatim.size();
        add(nl - vpos + (first ? 0 : 1));
        vpos = nl + 1;
        first = false;
        continue;
      }
      auto [nf, after] = varint(fieldcounts, fp);
      fp = after;
      uint64_t need = (first ? 0 : 1) + (nf ? (nf - 1) * dl : 0);
      for (size_t k = 0; k < nf; ++k) {
        const RenderedColumn& col = rendered_[k];
        const size_t i = next[k]++;
        need += col.ends[i] - (i == 0 ? 0 : col.ends[i - 1]);
      }
      add(need);
      first = false;
    }
    if (t_.trailing) {
      cur.trailing = true;
      add(1);
    }
    cur.r1 = t_.nrows;
    ranges.push_back(std::move(cur));
    return ranges;
  }

  // The bytes of one range, into `out` (sized to them).
  void build_range(const RowRange& range, Bytes& out) const {
    const Bytes& row_modes = *t_.row_modes;
    const Bytes& verbatim = *t_.verbatim;
    const Bytes& fieldcounts = *t_.fieldcounts;
    const char* delim = t_.delim.data();
    const size_t dl = t_.delim.size();
    out.resize(static_cast<size_t>(range.bytes));
    char* w = out.data();
    auto put = [&w](const char* data, size_t len) {
      std::memcpy(w, data, len);
      w += len;
    };
    if (range.header) put(t_.header_line->data(), t_.header_line->size());
    std::vector<size_t> next = range.next;
    size_t fp = range.fp, vpos = range.vpos;
    bool first = range.first;
    for (uint64_t r = range.r0; r < range.r1; ++r) {
      if (!first) *w++ = '\n';
      first = false;
      if (row_modes[static_cast<size_t>(r)] == 0) {
        size_t nl = verbatim.find('\n', vpos);
        if (nl == Bytes::npos) nl = verbatim.size();
        put(verbatim.data() + vpos, nl - vpos);
        vpos = nl + 1;
        continue;
      }
      auto [nf, after] = varint(fieldcounts, fp);
      fp = after;
      for (size_t k = 0; k < nf; ++k) {
        const RenderedColumn& col = rendered_[k];
        const size_t i = next[k]++;
        const size_t from = i == 0 ? 0 : col.ends[i - 1];
        if (k) put(delim, dl);
        put(col.text.data() + from, col.ends[i] - from);
      }
    }
    if (range.trailing) *w++ = '\n';
  }

  // The rows, from the serialized cells, into `emit` in pieces of whole
  // lines of about `piece` bytes. The pieces are cut first (from the cells'
  // lengths alone) and then written on `pool`, a few ahead of the one
  // handed out; buffers `emit` hands back are used again.
  void interleave(size_t piece, vq9::ThreadPool* pool, const std::function<void(Bytes&&)>& emit) {
    const std::vector<RowRange> ranges = row_ranges(piece);
    std::mutex spare_mu;
    std::vector<Bytes> spare;
    auto job = [&](size_t k) {
      Bytes out;
      {
        std::lock_guard<std::mutex> lock(spare_mu);
        if (!spare.empty()) {
          out = std::move(spare.back());
          spare.pop_back();
        }
      }
      build_range(ranges[k], out);
      return out;
    };
    const size_t ahead = pool && ranges.size() > 1 ? std::max<size_t>(2, pool->size()) : 0;
    std::deque<vq9::AheadJob<Bytes>> jobs;  // ranges [done, done + jobs.size())
    size_t started = 0;
    for (size_t done = 0; done < ranges.size(); ++done) {
      while (started < ranges.size() && started < done + 1 + ahead) {
        jobs.emplace_back(ahead ? pool : nullptr, [&job, k = started] { return job(k); });
        ++started;
      }
      // While a worker writes the next piece, this thread writes the ones
      // after it that no worker has begun (on a busy machine the workers
      // may run late).
      if (jobs.front().taken())
        for (size_t k = 1; k < jobs.size(); ++k)
          if (!jobs[k].taken()) jobs[k].get();
      Bytes out = std::move(jobs.front().get());
      jobs.pop_front();
      if (!out.empty() || ranges.size() == 1) emit(std::move(out));
      if (out.capacity() >= piece) {
        out.clear();
        std::lock_guard<std::mutex> lock(spare_mu);
        spare.push_back(std::move(out));
      }
    }
  }

  Layout t_;
  const std::function<bool(Bytes&)>& feed_;
  Bytes piece_;
  size_t at_ = 0;
  uint64_t received_ = 0;
  std::vector<Bytes> chunks_;
  std::vector<ColumnState> cols_;
  std::vector<std::unique_ptr<Determinant>> dets_;
  std::vector<RenderedColumn> rendered_;
  uint64_t rendered_bytes_ = 0;
  bool rendering_ = true;
};

// Runs `decode`, reporting malformed streams as VQ9Error whatever their
// kind.
template <typename Decode>
void decode_checked(Decode decode) {
  try {
    decode();
  } catch (const VQ9Error&) {
    throw;
  } catch (const std::invalid_argument& e) {
    throw VQ9Error(e.what());
  } catch (const std::out_of_range& e) {
    throw VQ9Error(e.what());
  }
}

}  // namespace

Bytes ColumnarDelimited::decode(const StreamMap& streams) {
  Bytes out;
  decode_checked([&] { decode_impl(streams, delim, SIZE_MAX, [&out](Bytes&& whole) { out = std::move(whole); }); });
  return out;
}

void ColumnarDelimited::decode_to(const StreamMap& streams, const std::function<void(Bytes&&)>& emit) {
  decode_checked([&] { decode_impl(streams, delim, decode_piece, emit); });
}

void ColumnarDelimited::decode_fed(const StreamMap& streams, const std::function<bool(Bytes&)>& feed,
                                   const std::function<void(Bytes&&)>& emit) {
  decode_checked([&] {
    FedTable table(streams, feed);
    delim = table.layout().delim;
    table.run(decode_piece, vq9::spread_pool(pool), emit);
  });
}

}  // namespace tabula
