// The VCF codec (domain "vcf"): variant call files taken apart into thirteen
// streams. A data row (nine fixed columns CHROM POS ID REF ALT QUAL FILTER
// INFO FORMAT, then one column per sample) spreads its fixed columns over one
// stream each; POS becomes zigzag differences when every position is plain
// decimal text; all sample columns shrink to one reference token (the most
// frequent sample text) plus, per row, a sparse list of the samples that
// differ from it, each naming its text through a vocabulary. Header lines,
// short rows and rows whose sample count differs from the first row's go to a
// verbatim stream, so every input decodes back byte for byte.
//
// Text model: input bytes are ISO-8859-1 text, one char per byte; lines are
// the pieces between line feeds (a carriage return stays inside the last
// field); fields are the pieces between TABs and nothing inside them is parsed.
//
// A line is structured when it does not start with "#", holds a TAB, has more
// than FIXED fields, and its field count minus FIXED equals `nsamp`, the
// sample count set by the first line that passes the first three tests.
//
// Streams, in this order (a "joined" stream has one 0x0A between entries and
// none after the last; varints are unsigned LEB128):
//   meta      varint line count, 1 byte trailing newline (1/0), varint nsamp,
//             1 byte POS mode (1 differences / 0 text), varint length + bytes
//             of the reference token, varint vocabulary size, then per entry
//             (in id order) varint length + bytes
//   flags     one byte per line: 1 structured, 0 verbatim
//   chrom pos id ref alt qual filter info format
//             the fixed columns of the structured rows, joined; "pos" in mode
//             1 holds instead the zigzag varints of each POS minus the previous
//             row's (the first from 0), concatenated
//   gt        per structured row: varint k, then k pairs (varint sample index
//             minus the previous pair's index in the row, the first from 0;
//             varint vocabulary id) for the samples that differ from the
//             reference token, in increasing index
//   verbatim  the verbatim lines, joined
//
// The reference token is the most frequent sample text (ties: the one seen
// first, rows in order and samples left to right; "0|0" without samples). The
// vocabulary holds every other sample text, most frequent first, ties in the
// order first seen. A POS is canonical when it is a run of 1 to 18 ASCII
// digits without a leading zero (or the single digit 0); the digit cap keeps
// every difference and its zigzag varint within 64 bits, so a longer position
// turns the POS column into text instead of an undecodable stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"

namespace genomix {

using vq9::Bytes;
using vq9::BytesView;
using vq9::StreamMap;

// Number of fixed columns that lead every row.
inline constexpr size_t FIXED = 9;
// Index of POS among the fixed columns.
inline constexpr size_t POS_COL = 1;
// Longest POS text (in digits) stored as differences.
inline constexpr size_t POS_MAX_DIGITS = 18;

// The stream of each fixed column, by column index.
inline constexpr const char* FIXED_STREAMS[FIXED] = {"chrom", "pos",    "id",   "ref",   "alt",
                                                     "qual",  "filter", "info", "format"};

// True for POS texts that travel as differences (see above).
bool is_canonical_pos(std::string_view text);

class Genomix : public vq9::Codec {
 public:
  Genomix() = default;

  // Reads the file (or its first `max_lines` lines; a negative count drops
  // that many from the end) and returns the streams, the stats and exactly
  // the bytes they stand for.
  vq9::EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  bool has_encode_lines() const override { return true; }
  // One chunk of lines without their line feeds (std::invalid_argument when a
  // line holds one); every call stands alone.
  vq9::LinesResult encode_lines(const std::vector<std::string>& lines, bool trailing_nl) override;
  // The same over borrowed lines; the caller guarantees they hold no line feed.
  vq9::LinesResult encode_line_views(const std::vector<std::string_view>& lines, bool trailing_nl) const;
  // Rebuilds the bytes from the streams alone (looked up by name). Malformed
  // or missing streams raise vq9::VQ9Error; nothing is returned in part.
  Bytes decode(const StreamMap& streams) override;

  // Largest output decode builds before it refuses the streams.
  uint64_t max_output = 17179869184ULL;
};

}  // namespace genomix
