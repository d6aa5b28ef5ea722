// keyloom: the queryable JSON-lines codec (domain "qjson", codec id 8).
//
// Every line is cut by a lossless tokenizer into literal segments (keys,
// punctuation, white space) and value texts (scalars, whole arrays). The
// most frequent segment tuple is the modal template; every line of exactly
// that shape becomes a row whose values are cells of the template's columns,
// every other line is kept verbatim. Rows are cut into row groups and each
// column of each row group is one block of the column services (typed
// transform, entropy stage) with a zone map, so a query reads only the
// blocks that can match. The streams, in order:
//
//   meta       varint nlines, byte trailing, varints ncols, rg, n_struct,
//              nrg, then ncols column type bytes (0 text, 1 int, 2 decimal)
//   template   varint count (ncols + 1), then per segment varint length + bytes
//   paths      varint count (ncols), then per column varint length + field name
//   row_modes  one byte per line: 1 the next structured row, else verbatim
//   verbatim   the verbatim lines joined by "\n"
//   index      per (row group, column), row-group-major: varint block length,
//              then the zone: two zigzag varints (int), two "<d" doubles
//              (decimal), nothing (text); offsets are running sums
//   blocks     the blocks back to back; stored uncompressed and last
//
// Text is ISO-8859-1 throughout: one character per byte, every byte kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/columns/predicate.h"
#include "common/queryable.h"

namespace keyloom {

using vq9::Bytes;
using vq9::BytesView;
using vq9::Json;
using vq9::StreamMap;

// ---- tokenizer ----------------------------------------------------------------

// A value's [start, end) in its line; `end` can pass the line end by one or
// two when the line ends inside a string: slices are clamped to the line.
using Span = std::pair<size_t, size_t>;

// The position just past the bracket that closes the one at `i` ("[" or
// "{"; both kinds share one depth, brackets inside strings do not count), or
// the length of `s` when it never closes.
size_t balanced_end(std::string_view s, size_t i);
// The value spans of a line, in order, into `out` (cleared first). Never
// fails: any text splits losslessly.
void scan_value_spans(std::string_view s, std::vector<Span>& out);
std::vector<Span> scan_value_spans(std::string_view s);

struct SplitLine {
  std::vector<std::string> segments;  // one more than values
  std::vector<std::string> values;
};
// segments[0] + values[0] + segments[1] + ... + segments[n] == s.
SplitLine split_line(std::string_view s);

// The template key of a line from its spans: every segment as varint length
// + bytes, so two lines share a key exactly when their segments are equal.
void template_key(std::string_view line, const std::vector<Span>& spans, std::string& key);

// The field name of the column whose value follows `segment`: the key that
// ends it (its characters between the quotes, escapes kept), or "[c]".
std::string field_name(std::string_view segment, size_t c);

// The value of a JSON string cell (quotes included) as UTF-8 bytes: escapes
// resolved, a surrogate pair joined, other bytes kept as they stand. False
// when the cell is not one well-formed JSON string.
bool json_string_value(std::string_view cell, std::string& out);

// ---- the codec ------------------------------------------------------------------

struct Meta {
  uint64_t nlines = 0;
  int trailing = 0;
  uint64_t ncols = 0;
  uint64_t rg = 0;
  uint64_t n_struct = 0;
  uint64_t nrg = 0;
  std::vector<int> coltypes;  // may be shorter than ncols in a damaged stream
};

class QueryableJSON : public vq9::QueryableCodec {
 public:
  static constexpr int block_preset = 6;
  static constexpr int64_t default_row_group = 16384;
  // Ceiling of one decode's output; a container that would exceed it is
  // refused as malformed.
  static constexpr uint64_t default_max_output = uint64_t{16} << 30;

  // `row_group`: rows per row group; nothing or 0 gives default_row_group.
  explicit QueryableJSON(std::optional<int64_t> row_group = std::nullopt);

  // The whole file, or its first `max_lines` lines (all but the last
  // |max_lines| when negative).
  vq9::EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  // As encode(), with a row-group size for this call (nothing or 0: the object's).
  vq9::EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines,
                           std::optional<int64_t> row_group);
  // The same streams as encode() from three passes over the file, holding
  // one row group of cells at a time; stats end with "streaming": true.
  vq9::LinesResult encode_streaming(const std::string& input_path,
                                    std::optional<int64_t> row_group = std::nullopt) override;
  // encode() of bytes in memory (the lines of `data`).
  vq9::LinesResult encode_bytes(BytesView data, std::optional<int64_t> row_group = std::nullopt);

  Bytes decode(const StreamMap& streams) override;
  void decode_to(const StreamMap& streams, const std::function<void(Bytes&&)>& emit) override;

  // Rows of the structured lines that satisfy every predicate, projected,
  // with scan stats. A range on a text column is refused
  // (std::invalid_argument); a column index outside the template is
  // std::out_of_range.
  vq9::QueryResult query(const StreamMap& streams, const vq9::PredicateMap& where = {},
                         const vq9::Projection& select = std::nullopt,
                         const vq9::ReadBlock& read_block = nullptr) override;

  Json parse_meta(BytesView meta) const override;
  std::vector<vq9::BlockEntry> parse_index(BytesView index, const Json& meta) const override;
  Bytes block_decompress(BytesView block) const override;
  // The field names of the "paths" stream name the columns.
  std::optional<std::vector<std::string>> stored_names(const StreamMap& streams) const override {
    return field_names(streams);
  }
  bool rows_are_records() const override { return true; }
  void describe(const Json& meta, const StreamMap& streams, Json& schema) const override {
    (void)meta;
    schema["fields"] = field_names(streams);
  }

  // The parse operations every reader of the layout uses.
  static Meta read_meta(BytesView meta);
  static Json meta_json(const Meta& m);
  static std::vector<std::string> parse_template(BytesView templ);
  // An empty stream gives no names.
  static std::vector<std::string> parse_paths(BytesView paths);
  static std::vector<vq9::BlockEntry> read_index(BytesView index, const Meta& m);
  // parse_paths of "paths"; a missing stream gives no names.
  static std::vector<std::string> field_names(const StreamMap& streams);

  int64_t row_group() const { return row_group_; }
  uint64_t max_output = default_max_output;

 private:
  // Hands the output to `emit` whenever it reaches `piece` bytes at a line
  // end, and what remains (possibly nothing) at the end: once in all for an
  // unbounded piece.
  void decode_pieces(const StreamMap& streams, size_t piece, const std::function<void(Bytes&&)>& emit);

  int64_t row_group_;
};

}  // namespace keyloom
