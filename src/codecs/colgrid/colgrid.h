// colgrid: the queryable columnar codec (domain "qcolumnar", codec id 7). The
// column services it shares with other queryable codecs (typed blocks, zone
// maps, predicates and scans, line streaming) are the library vq9_columns
// (src/codecs/columns/).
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

#include "codecs/columns/blocks.h"
#include "codecs/columns/lines.h"
#include "codecs/columns/numeric.h"
#include "codecs/columns/predicate.h"
#include "codecs/columns/zone.h"
#include "common/queryable.h"
#include "common/thread_pool.h"

namespace colgrid {

using namespace columns;

using vq9::TaskGroup;

// ---- services --------------------------------------------------------------

// The text without its CSV quoting: "a""b" -> a"b; a text that is not one
// quoted field comes back unchanged.
std::string unquote(std::string_view text);

// _stream_lines: the pieces of a file split at every "\n" (final piece
// included, even when empty), read without holding the file: LineStream.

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
  // it, or spans lines, is kept verbatim instead of being split plainly);
  // `header`: whether the first line names the columns (nullopt: detected
  // from the data; true is honoured when that line is a record with every
  // column).
  explicit QueryableColumnar(std::string delimiter = ",", std::optional<int64_t> row_group = std::nullopt,
                             bool bloom = false, bool quote_aware = false, std::optional<bool> header = std::nullopt);

  vq9::EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  Bytes decode(const vq9::StreamMap& streams) override;
  std::string spilled_stream() const override { return "blocks"; }
  vq9::LinesResult encode_spilling(const std::string& input_path, std::optional<int64_t> row_group,
                                   const std::function<void(std::string_view)>& spill) override;
  void decode_spilled(const vq9::StreamMap& streams, const vq9::ReadBlock& read_block, uint64_t spilled_size,
                      const std::function<void(std::string_view)>& emit) override;
  vq9::LinesResult encode_streaming(const std::string& input_path,
                                    std::optional<int64_t> row_group = std::nullopt) override;
  vq9::QueryResult query(const vq9::StreamMap& streams, const vq9::PredicateMap& where = {},
                         const vq9::Projection& select = std::nullopt,
                         const vq9::ReadBlock& read_block = nullptr) override;
  vq9::Json parse_meta(BytesView meta) const override;
  std::vector<vq9::BlockEntry> parse_index(BytesView index, const vq9::Json& meta) const override;
  Bytes block_decompress(BytesView block) const override { return colgrid::block_decompress(block); }
  // The schema shows the delimiter; columns are named by the header line.
  void describe(const vq9::Json& meta, const vq9::StreamMap& streams, vq9::Json& schema) const override {
    (void)streams;
    schema["delimiter"] = meta.value("delim", std::string(","));
  }

  // Predicates in compared form, by the column types of the meta map.
  // std::invalid_argument for a bound that does not read as a number on a
  // numeric column; std::out_of_range for a column index outside coltypes.
  static NormPredicates norm_predicates(const vq9::PredicateMap& predicates, const std::vector<int>& coltypes);

  const std::string& delim() const { return delim_; }
  std::optional<int64_t> row_group() const { return row_group_; }
  bool bloom() const { return bloom_; }
  bool quote_aware() const { return quote_aware_; }
  std::optional<bool> header() const { return header_; }

 private:
  std::string delim_;
  std::optional<int64_t> row_group_;
  bool bloom_;
  bool quote_aware_;
  std::optional<bool> header_;
};

}  // namespace colgrid
