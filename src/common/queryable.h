// The queryable-codec protocol: what the pipeline and the readers of queryable
// containers (qcolumnar, qjson) use of a codec beyond encode/decode.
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
using ReadBlock = std::function<Bytes(uint64_t offset, uint64_t length)>;

struct QueryResult {
  std::vector<Row> rows;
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
};

}  // namespace vq9
