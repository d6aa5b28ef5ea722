// The queryable-codec protocol: what the pipeline and the readers of queryable
// containers use of a codec beyond encode/decode. The readers open a
// container by the codec table's entry for its id byte and ask these
// operations, never the domain name, for what differs between codecs.
//
// A queryable container stores rows cut into row groups; each column of each
// row group is one separately compressed block described by a block entry of
// the "index" stream. The "blocks" stream holds the blocks back to back, is
// stored without back-end compression and is the last stream of the
// container, so a block entry's offset plus the file position of the "blocks"
// payload is a file offset: a reader may fetch only the blocks a query needs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"

namespace vq9 {

// Column type codes of a queryable container's meta "coltypes".
inline constexpr int T_TEXT = 0;
inline constexpr int T_INT = 1;
inline constexpr int T_DEC = 2;

// One side of a range predicate: open (monostate), or a bound as the caller
// holds it: a text exactly as a user typed it (the empty text is open too),
// an integer, or a double. The codec interprets it by the column's type.
using Bound = std::variant<std::monostate, std::string, int64_t, double>;

// A condition on one column: an inclusive range (either side open) or
// equality of the cell's text with a value.
struct Predicate {
  enum class Kind { Range, Equal };
  Kind kind = Kind::Range;
  Bound lo;           // Range only
  Bound hi;           // Range only
  std::string value;  // Equal only

  static Predicate range(Bound lo, Bound hi) {
    Predicate p;
    p.kind = Kind::Range;
    p.lo = std::move(lo);
    p.hi = std::move(hi);
    return p;
  }
  static Predicate equal(std::string value) {
    Predicate p;
    p.kind = Kind::Equal;
    p.value = std::move(value);
    return p;
  }
  bool operator==(const Predicate&) const = default;
};

// Column index -> predicate, in insertion order; a query matches the rows
// that satisfy every entry. Setting a column that is already present replaces
// its predicate and keeps its first position; adding one keeps both, so
// several conditions on one column intersect.
class PredicateMap {
 public:
  using Entry = std::pair<int64_t, Predicate>;
  using const_iterator = std::vector<Entry>::const_iterator;

  PredicateMap() = default;
  PredicateMap(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) set(e.first, e.second);
  }
  void set(int64_t column, Predicate p) {
    for (auto& e : entries_) {
      if (e.first == column) {
        e.second = std::move(p);
        return;
      }
    }
    entries_.emplace_back(column, std::move(p));
  }
  void add(int64_t column, Predicate p) { entries_.emplace_back(column, std::move(p)); }
  // The first predicate on `column`.
  const Predicate* find(int64_t column) const {
    for (const auto& e : entries_)
      if (e.first == column) return &e.second;
    return nullptr;
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  bool operator==(const PredicateMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

// Column indices of the result rows, repeats allowed; nullopt means all
// columns in index order (an empty list means no column at all).
using Projection = std::optional<std::vector<int64_t>>;

// A result cell: its text (ISO-8859-1 bytes), or nullopt for a missing cell.
using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;

// Zone minimum/maximum of a block: an integer for integer columns, a double
// for decimal columns, none for text columns.
using ZoneValue = std::variant<std::monostate, int64_t, double>;

// Where block (row group g, column c) lies and its zone; the entry of (g, c)
// stands at position g * ncols + c of the parsed index.
struct BlockEntry {
  uint64_t offset = 0;  // within the "blocks" payload
  uint64_t length = 0;  // stored (compressed) length
  ZoneValue zmin;
  ZoneValue zmax;
  bool operator==(const BlockEntry&) const = default;
};

// Returns exactly `length` bytes starting at `offset` within the "blocks"
// payload (a byte-range or HTTP-range reader supplies it).
using ReadBlock = std::function<ByteBuffer(uint64_t offset, uint64_t length)>;

// One column of a query result: the cells of the matched rows in order, in
// chunks as the producers made them (parallel producers hand over their
// chunks without copying them into one buffer).
class ResultColumn {
 public:
  // Cells back to back in `text`; cell i is [ends[i-1], ends[i]) (from 0 for
  // the first). `missing` is empty when no cell is missing, else one entry
  // per cell (a missing cell has empty text).
  struct Chunk {
    std::string text;
    std::vector<uint32_t> ends;
    std::vector<uint8_t> missing;

    size_t size() const { return ends.size(); }
    std::string_view text_at(size_t i) const {
      const uint32_t lo = i == 0 ? 0 : ends[i - 1];
      return std::string_view(text).substr(lo, ends[i] - lo);
    }
    bool missing_at(size_t i) const { return !missing.empty() && missing[i]; }
    // Appends a cell; false (nothing added) when the chunk's text would pass
    // the reach of its 32-bit offsets.
    bool add(std::string_view cell) {
      if (cell.size() > UINT32_MAX - text.size()) return false;
      text.append(cell);
      ends.push_back(static_cast<uint32_t>(text.size()));
      if (!missing.empty()) missing.push_back(0);
      return true;
    }
    void add_missing() {
      if (missing.empty()) missing.assign(ends.size(), 0);
      ends.push_back(static_cast<uint32_t>(text.size()));
      missing.push_back(1);
    }
  };

  size_t size() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  const std::vector<Chunk>& chunks() const { return chunks_; }
  // Appends a chunk (empty ones are dropped).
  void append(Chunk chunk);
  // Appends one cell (starts a new chunk when the last one is full).
  void add(const Cell& cell);

  bool missing(size_t row) const {
    auto [k, i] = locate(row);
    return chunks_[k].missing_at(i);
  }
  // The text of a cell (empty for a missing one).
  std::string_view text(size_t row) const {
    auto [k, i] = locate(row);
    return chunks_[k].text_at(i);
  }
  Cell cell(size_t row) const {
    auto [k, i] = locate(row);
    if (chunks_[k].missing_at(i)) return std::nullopt;
    return std::string(chunks_[k].text_at(i));
  }
  bool operator==(const ResultColumn& o) const;

 private:
  // (chunk, index within it) of a row; requires row < size().
  std::pair<size_t, size_t> locate(size_t row) const;

  std::vector<Chunk> chunks_;
  std::vector<size_t> firsts_;  // first row of each chunk
  size_t rows_ = 0;
};

// The matched rows of a query, held column-wise (as a scan makes them) or
// row-wise (as a producer that pushes rows makes them); either form is built
// from the other on first use and then kept. size(), row() and columns() do
// not build rows. The row-wise accessors keep the interface of a vector of
// rows; a change through them (push_back, a mutable element) makes the rows
// the only form until columns() is asked for again. Building a form in a
// const accessor changes cached state: a result is not for concurrent first
// use by several threads.
class ResultRows {
 public:
  using value_type = Row;
  using iterator = std::vector<Row>::iterator;
  using const_iterator = std::vector<Row>::const_iterator;
  using size_type = size_t;

  ResultRows() = default;
  ResultRows(std::vector<Row> rows) : rows_(std::move(rows)) {}  // NOLINT: implicit
  // Column-wise rows: every column holds `nrows` cells; `nrows` counts the
  // rows even when there is no column.
  ResultRows(std::vector<ResultColumn> columns, size_t nrows);

  size_t size() const { return rows_ ? rows_->size() : nrows_; }
  bool empty() const { return size() == 0; }
  // Row i built from whichever form is held.
  Row row(size_t i) const;
  // The column-wise form. Built from rows on first use; rows of a result all
  // have one width (a projection), and the width is that of the first row.
  const std::vector<ResultColumn>& columns() const;
  // Number of columns, 0 without rows or columns.
  size_t width() const;

  // The row-wise form, built on first use.
  const std::vector<Row>& vec() const;
  std::vector<Row>& vec();
  operator const std::vector<Row>&() const { return vec(); }  // NOLINT: implicit

  const Row& operator[](size_t i) const { return vec()[i]; }
  Row& operator[](size_t i) { return vec()[i]; }
  const Row& front() const { return vec().front(); }
  const Row& back() const { return vec().back(); }
  const_iterator begin() const { return vec().begin(); }
  const_iterator end() const { return vec().end(); }
  iterator begin() { return vec().begin(); }
  iterator end() { return vec().end(); }
  void push_back(Row row) { vec().push_back(std::move(row)); }
  void reserve(size_t n) { vec().reserve(n); }
  void clear() { *this = ResultRows(); }

  friend bool operator==(const ResultRows& a, const ResultRows& b);
  friend bool operator==(const ResultRows& a, const std::vector<Row>& b) { return a.vec() == b; }

 private:
  // The forms held; at least one is.
  mutable std::optional<std::vector<Row>> rows_{std::in_place};
  mutable std::optional<std::vector<ResultColumn>> columns_;
  size_t nrows_ = 0;  // rows of the column-wise form
};

struct QueryResult {
  ResultRows rows;
  // At least "groups_scanned", "total_groups", "groups_skipped",
  // "blocks_read", "bytes_read", "total_block_bytes" and "matched".
  Json stats = Json::object();

  // Fills `stats` with the scan figures every queryable codec reports, in
  // their order; "matched" is the number of rows kept.
  void set_scan_stats(uint64_t groups_scanned, uint64_t total_groups, uint64_t blocks_read, uint64_t bytes_read,
                      uint64_t total_block_bytes) {
    stats["groups_scanned"] = groups_scanned;
    stats["total_groups"] = total_groups;
    stats["groups_skipped"] = total_groups - groups_scanned;
    stats["blocks_read"] = blocks_read;
    stats["bytes_read"] = bytes_read;
    stats["total_block_bytes"] = total_block_bytes;
    stats["matched"] = static_cast<uint64_t>(rows.size());
  }
};

class QueryableCodec : public Codec {
 public:
  // The same streams as encode() of the whole file, built while holding one
  // row group of column data at a time. The stats end with "streaming": true.
  virtual LinesResult encode_streaming(const std::string& input_path,
                                       std::optional<int64_t> row_group = std::nullopt) = 0;

  // Bounded-memory form of encode_streaming: the bytes of the stream named
  // by spilled_stream() go to `spill` in order as they are made and the
  // result lacks that stream; it is the last stream of the set and stored
  // as it is. Codecs that cannot spill return an empty name and do nothing.
  virtual std::string spilled_stream() const { return {}; }
  virtual LinesResult encode_spilling(const std::string& input_path, std::optional<int64_t> row_group,
                                      const std::function<void(std::string_view)>& spill) {
    (void)input_path, (void)row_group, (void)spill;
    throw std::logic_error("this codec does not spill");
  }
  // Decodes `streams` (without the spilled stream, whose bytes come from
  // read_block) and hands the output to `emit` in pieces of bounded size.
  virtual void decode_spilled(const StreamMap& streams, const ReadBlock& read_block, uint64_t spilled_size,
                              const std::function<void(std::string_view)>& emit) {
    (void)streams, (void)read_block, (void)spilled_size, (void)emit;
    throw std::logic_error("this codec does not spill");
  }

  // Rows matching every predicate, projected. Blocks come from
  // read_block(offset, length) when given (streams may then lack "blocks"),
  // else from streams["blocks"]. Only "meta", "index", the small streams and
  // the needed blocks are read.
  virtual QueryResult query(const StreamMap& streams, const PredicateMap& where = {},
                            const Projection& select = std::nullopt, const ReadBlock& read_block = nullptr) = 0;

  // The meta map of the "meta" stream: at least "nlines", "n_struct",
  // "ncols", "coltypes" (list of type codes), "nrg", "rg".
  virtual Json parse_meta(BytesView meta) const = 0;
  // Block entries of the "index" stream, row-group-major.
  virtual std::vector<BlockEntry> parse_index(BytesView index, const Json& meta) const = 0;
  // The plain bytes of one stored block: the cells as ISO-8859-1 text joined
  // by "\n" (a missing cell is empty text).
  virtual Bytes block_decompress(BytesView block) const = 0;

  // The column names the container's small streams hold (the field names of
  // JSON records), or nothing when a column is named by its first cell in
  // row group 0 (a table's header line).
  virtual std::optional<std::vector<std::string>> stored_names(const StreamMap& streams) const {
    (void)streams;
    return std::nullopt;
  }
  // True when the rows are JSON records (one object per line), false when
  // they are lines of delimited text.
  virtual bool rows_are_records() const { return false; }
  // Adds what a schema shows of this codec beyond the common figures
  // (a table's delimiter, a JSON codec's field names) to `schema`.
  virtual void describe(const Json& meta, const StreamMap& streams, Json& schema) const {
    (void)meta, (void)streams, (void)schema;
  }
};

}  // namespace vq9
