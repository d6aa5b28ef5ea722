// The stream layouts of a qcolumnar container: "meta", "index", "rows" and
// the bloom filters stored beside the blocks. docs/formats/qcolumnar.md is
// the byte-level description.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/columns/zone.h"
#include "common/codec.h"

namespace colgrid {

using namespace columns;

// Version 2 seals every block, bloom filter and stream with its checksum
// (columns/checksum.h) and records which optional streams exist. Version 1
// containers, written before, are still read, unchecked.
inline constexpr uint8_t FORMAT_VERSION = 2;
inline constexpr uint8_t FORMAT_VERSION_UNCHECKED = 1;
inline constexpr uint64_t MAX_COLUMNS = 16384;
inline constexpr size_t TEXT_ZONE_MAX = 32;  // bytes kept of a text zone bound

// Kinds of physical lines in the "rows" stream.
inline constexpr uint8_t K_ROW = 0;       // structured row ended by "\n"
inline constexpr uint8_t K_ROW_CR = 1;    // structured row ended by "\r\n"
inline constexpr uint8_t K_VERBATIM = 2;  // a line kept whole in "verbatim"

struct Meta {
  uint8_t version = FORMAT_VERSION;
  uint64_t nlines = 0;    // physical lines (pieces between "\n", the empty one after a final "\n" not counted)
  bool trailing = false;  // the input ended with "\n"
  uint64_t ncols = 0;
  uint64_t rg = 0;        // data rows per row group (the last group holds the rest)
  uint64_t n_struct = 0;  // structured rows, header included
  uint64_t nrg = 0;       // row groups
  bool header = false;    // the first structured row is a header (row 0 of group 0, never a query result)
  bool bloom = false;     // index entries carry a bloom filter length
  bool quote_aware = false;
  uint8_t default_kind = K_ROW;  // kind of every line when there is no "rows" stream
  std::string delim;
  std::vector<uint8_t> coltypes;
  // Version 2: whether "rows" and "verbatim" are present.
  bool has_rows = false;
  bool has_verbatim = false;

  // Blocks, bloom filters and streams carry checksums that readers check.
  bool checked() const { return version >= FORMAT_VERSION; }
  uint64_t data_rows() const { return n_struct - (header ? 1 : 0); }
  // Data rows of group g (the header not counted).
  uint64_t group_data_rows(uint64_t g) const {
    uint64_t start = g * rg, n = data_rows();
    return start >= n ? 0 : (n - start < rg ? n - start : rg);
  }
  // Cells in each block of group g (the header counted in group 0).
  uint64_t group_cells(uint64_t g) const { return group_data_rows(g) + (g == 0 && header ? 1 : 0); }
};

// Writes version 2 (m.version is not consulted), sealed.
std::string write_meta(const Meta& m);
// Checks the seal (version 2), every field and the relations between them;
// VQ9Error on any fault.
Meta read_meta(std::string_view bytes);
vq9::Json meta_json(const Meta& m);
// The fields of a meta map that the index needs (as parse_meta returns it).
Meta meta_from_json(const vq9::Json& j);

struct Entry {
  uint64_t offset = 0, length = 0;              // the block within "blocks"
  uint64_t bloom_offset = 0, bloom_length = 0;  // its bloom filter (length 0: none)
  Zone zone;
};

// One index entry: clen, [blen], zone by column type.
void write_entry(std::string& out, uint64_t clen, bool bloom, uint64_t blen, const Zone& z);
// nrg * ncols entries; offsets are running sums of block and bloom lengths.
// The index of a checked meta is sealed (the writer seals the entries).
std::vector<Entry> read_index(std::string_view bytes, const Meta& m);

// "rows": runs of (kind byte, varint count), sum of counts = nlines; sealed.
std::string write_rows(const std::vector<std::pair<uint8_t, uint64_t>>& runs);
std::vector<std::pair<uint8_t, uint64_t>> read_rows(std::string_view bytes, const Meta& m);

// The line kinds of a container: the runs of "rows", or every line of the
// meta's default kind. VQ9Error when the streams present differ from what
// the meta records or the structured lines differ from its row count: every
// reader checks this on opening, so that counts that disagree with the rest
// of the file never answer a query.
std::vector<std::pair<uint8_t, uint64_t>> line_kinds(const vq9::StreamMap& streams, const Meta& m);

// VQ9Error unless the index's blocks and bloom filters fill `blocks_size`
// bytes exactly.
void check_blocks_length(const std::vector<Entry>& entries, uint64_t blocks_size);

// The bytes of stream `name` of a checked container without their seal; the
// bytes as they are for version 1.
std::string_view open_stream(std::string_view bytes, const Meta& m, const char* name);

// Inside a catch block: the error being handled, as a VQ9Error that names
// the column and row group of the block (or bloom filter) it came from.
[[noreturn]] void rethrow_for_block(uint64_t column, uint64_t group);

// Bloom filters: byte k, then the bit array (at least 8 bytes), sealed.
std::string bloom_build(const std::vector<std::string_view>& distinct_values);
// `bloom` as stored: sealed when `sealed`. VQ9Error when damaged.
bool bloom_may_contain(std::string_view bloom, std::string_view value, bool sealed = true);
uint64_t bloom_hash(std::string_view s);

}  // namespace colgrid
