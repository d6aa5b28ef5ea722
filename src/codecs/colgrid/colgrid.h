// colgrid: the queryable columnar codec (domain "qcolumnar", codec id 7) and
// the column services other queryable codecs share (typing, zone maps, block
// compression, the worker pool, predicate normalisation, line streaming).
//
// A delimited file becomes the streams "meta", "index", optionally "rows" and
// "verbatim", and "blocks" (last, stored without back-end compression). Rows
// are cut into row groups; each column of each row group is one block with a
// typed transform and its own entropy stage, described in the index by its
// length, its zone map and optionally a bloom filter. Lines the structured
// form cannot rebuild exactly are kept verbatim in input order, so every
// input decodes byte for byte. docs/formats/qcolumnar.md has the layout.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/colgrid/lines.h"
#include "codecs/colgrid/numeric.h"
#include "common/queryable.h"
#include "common/thread_pool.h"

namespace colgrid {

using vq9::Bytes;
using vq9::BytesView;
using vq9::T_DEC;
using vq9::T_INT;
using vq9::T_TEXT;
using WorkerPool = vq9::ThreadPool;
using vq9::TaskGroup;
using vq9::worker_count;

// ---- services --------------------------------------------------------------

// T_INT when every cell is a canonical integer (is_canonical_int), else T_DEC
// when as_float accepts every cell, else T_TEXT; no cells give T_TEXT.
int col_type(std::span<const std::string> cells);
int col_type(std::span<const std::string_view> cells);

// The text without its CSV quoting: "a""b" -> a"b; a text that is not one
// quoted field comes back unchanged.
std::string unquote(std::string_view text);

// One self-describing block from cells joined by "\n". `backend` is "auto"
// (per block the smaller of Zstandard and LZMA2) or "zstd"; `preset` 0..9.
// The same payload, preset and back-end always give the same bytes.
Bytes block_compress(BytesView data, int preset, const std::string& backend);
// The plain bytes of a block (cells joined by "\n"); vq9::VQ9Error when the
// block is malformed.
Bytes block_decompress(BytesView block);

// A worker pool for `nblocks` blocks, or nullptr when one thread is enough
// (fewer than two blocks or one worker). Size: worker_count(), at most nblocks.
std::unique_ptr<WorkerPool> make_pool(size_t nblocks);
// block_compress of every payload, in order, spread over the pool when given.
std::vector<Bytes> compress_many(const std::vector<Bytes>& payloads, int preset, WorkerPool* pool,
                                 const std::string& backend);

// Appends the zone map of the cells: two zigzag varints (minimum, maximum of
// the canonical integers) for T_INT, two little-endian doubles for T_DEC,
// nothing for T_TEXT. Cells that are not numbers are left out; with no number
// the zone is empty (minimum above maximum: INT64_MAX, INT64_MIN or +inf,
// -inf); any NaN makes a decimal zone -inf..+inf.
void encode_zonemap(int type, std::span<const std::string> cells, std::string& out);
void encode_zonemap(int type, std::span<const std::string_view> cells, std::string& out);

// _stream_lines: the pieces of a file split at every "\n" (final piece
// included, even when empty), read without holding the file: LineStream.

// ---- predicates ------------------------------------------------------------

// A predicate in the form queries compare with: integer and decimal ranges
// with inclusive bounds (an open side is the type's extreme: INT64_MIN/MAX,
// -inf/+inf), text ranges (byte-wise order, nullopt = open), or equality
// with the cell text. A range that can match nothing is Range 1..0.
struct NormPredicate {
  enum class Tag { Range, FRange, TRange, Equal };
  Tag tag = Tag::Equal;
  int64_t ilo = INT64_MIN, ihi = INT64_MAX;
  double flo = 0, fhi = 0;
  std::optional<std::string> tlo, thi;
  std::string value;
};
using NormPredicates = std::vector<std::pair<int64_t, NormPredicate>>;

// ---- the codec --------------------------------------------------------------

class QueryableColumnar : public vq9::QueryableCodec {
 public:
  // Rows per row group when none is given: chosen from the data so that a
  // group holds about this many bytes of rows.
  static constexpr uint64_t target_group_bytes = uint64_t{8} << 20;
  static constexpr int block_preset = 9;

  // `delimiter`: any non-empty text; `row_group`: rows per group (nullopt or
  // 0: the codec's choice); `bloom`: bloom filters for equality pruning;
  // `quote_aware`: records follow RFC 4180 strictly (a record that breaks
  // it, or spans lines, is kept verbatim instead of being split plainly).
  explicit QueryableColumnar(std::string delimiter = ",", std::optional<int64_t> row_group = std::nullopt,
                             bool bloom = false, bool quote_aware = false);

  vq9::EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  Bytes decode(const vq9::StreamMap& streams) override;
  vq9::LinesResult encode_streaming(const std::string& input_path,
                                    std::optional<int64_t> row_group = std::nullopt) override;
  vq9::QueryResult query(const vq9::StreamMap& streams, const vq9::PredicateMap& where = {},
                         const vq9::Projection& select = std::nullopt,
                         const vq9::ReadBlock& read_block = nullptr) override;
  vq9::Json parse_meta(BytesView meta) const override;
  std::vector<vq9::BlockEntry> parse_index(BytesView index, const vq9::Json& meta) const override;
  Bytes block_decompress(BytesView block) const override { return colgrid::block_decompress(block); }

  // Predicates in compared form, by the column types of the meta map.
  // std::invalid_argument for a bound that does not read as a number on a
  // numeric column; std::out_of_range for a column index outside coltypes.
  static NormPredicates norm_predicates(const vq9::PredicateMap& predicates, const std::vector<int>& coltypes);

  const std::string& delim() const { return delim_; }
  std::optional<int64_t> row_group() const { return row_group_; }
  bool bloom() const { return bloom_; }
  bool quote_aware() const { return quote_aware_; }

 private:
  std::string delim_;
  std::optional<int64_t> row_group_;
  bool bloom_;
  bool quote_aware_;
};

}  // namespace colgrid
