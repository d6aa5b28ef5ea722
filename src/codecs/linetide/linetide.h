// The generic log codec (domain "log"): learns line templates while it reads.
// Every line is cut at runs of white space; a token holding a digit is a
// variable and becomes one MARK (NUL) in the line's template, everything else
// (words, punctuation, the white-space runs themselves) stays literal. Lines
// sharing a template share its id. A line holding NUL is stored verbatim, so
// decoding always gives back the input byte for byte.
//
// Text model: input bytes are ISO-8859-1 text, one char per byte; lines are
// the pieces between line feeds and whether the input ended with one is kept.
//
// Streams, in this order (a "joined" stream has one 0x0A between entries and
// none after the last):
//   meta       varint line count n, then 1 if the text ended with "\n" else 0
//   templates  the templates in id order (ids by first use), joined
//   flags      one byte per line: 1 templated, 0 verbatim
//   tids       varint template id of every templated line, concatenated
//   vars       the variables of all templated lines, left to right, joined
//   verbatim   the verbatim lines, joined
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"
#include "common/settings.h"
#include "common/sink.h"

namespace linetide {

using vq9::Bytes;
using vq9::BytesView;
using vq9::StreamMap;

// The split rule: cut at every maximal run of white space, keeping the runs.
// White space is 0x09-0x0D, 0x1C-0x1F, 0x20, 0x85 and 0xA0 (ISO-8859-1).
inline constexpr std::string_view SPLIT_RE = R"((\s+))";
// Stands for one variable inside a template.
inline constexpr char MARK = '\0';

bool is_space(char c);
// 0-9 and the superscript digits 0xB2, 0xB3, 0xB9.
bool is_digit(char c);

// The pieces of a line: text, run, text, ..., text (first and last text may be
// empty; an empty line is one empty piece). Concatenated they give the line.
std::vector<std::string_view> split_pieces(std::string_view line);

// (template, variables) of one line: pieces in order with every token holding
// a digit replaced by MARK; the variables are those tokens, left to right.
std::pair<std::string, std::vector<std::string>> templatize(std::string_view line);

// Cuts the template at every MARK into s0 .. sm and gives s0, then (var j,
// s j+1) for as many pairs as both lists allow.
std::string fill(std::string_view tmpl, const std::vector<std::string>& vars_);

class Linetide : public vq9::Codec {
 public:
  Linetide() {
    read_streams = {"meta", "templates", "flags", "tids", "vars", "verbatim"};
    // Small pieces let lines be built from the first variables while the
    // rest still decompress.
    fed_piece = size_t{64} << 10;
  }

  vq9::EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  bool has_encode_lines() const override { return true; }
  // Lines must not hold a line feed (std::invalid_argument otherwise).
  vq9::LinesResult encode_lines(const std::vector<std::string>& lines, bool trailing_nl) override;
  // The same over borrowed lines; the caller guarantees they hold no line feed.
  vq9::LinesResult encode_line_views(const std::vector<std::string_view>& lines, bool trailing_nl) const;
  // Rebuilds the bytes. Malformed streams raise std::invalid_argument (bad
  // varints, oversized output) or std::out_of_range (missing stream, flags or
  // verbatim lines running out, template id beyond the table).
  Bytes decode(const StreamMap& streams) override;
  void decode_to(const StreamMap& streams, const std::function<void(Bytes&&)>& emit) override;
  // The variables ("vars") are read once, front to back: they can come in
  // pieces as they are decompressed while the lines are built.
  std::string fed_stream() const override { return "vars"; }
  void decode_fed(const StreamMap& streams, const std::function<bool(Bytes&)>& feed,
                  const std::function<void(Bytes&&)>& emit) override;

 private:
  // Hands the output to `emit` whenever it reaches `piece` bytes at a line
  // end, and what remains (possibly nothing) at the end: once in all for an
  // unbounded piece.
  void decode_pieces(const StreamMap& streams, size_t piece, const std::function<void(Bytes&&)>& emit);
};

// ---------------------------------------------------- benchmark blob and run
//
// Benchmark blob: varint stream count, then per stream the varint length of
// its UTF-8 name, the name, the varint payload length and the payload, one
// complete .xz stream (CRC64) of the stream's bytes. No magic, no trailer;
// only the benchmark programs write and read it.

struct BlobSize {
  std::string name;
  uint64_t raw = 0;      // the stream's length
  uint64_t payload = 0;  // its .xz payload's length
};

struct Serialized {
  Bytes blob;
  std::vector<BlobSize> sizes;  // in stream order
};

// Packs the streams in map order, each payload xz at `preset` (0-9).
Serialized serialize(const StreamMap& streams, int preset = vq9::DEFAULT_PRESET);
// Reads a blob (bytes after the last stream are ignored; a name that comes
// again replaces the earlier bytes and keeps its place). A length past the
// end takes what remains. Errors: the varint reader's, the UTF-8 decoder's,
// and vq9::KindError "LZMAError" for a payload that is no complete xz stream
// or decodes to more than `max_stream` bytes.
StreamMap deserialize(BytesView blob, uint64_t max_stream = 17179869184ULL);

struct RunResult {
  bool lossless = false;
  uint64_t blob_size = 0;
  uint64_t lzma_size = 0;  // the encoded input as one .xz stream at the same preset
};

// Encodes the file (its first `max_lines` lines when given), packs the
// streams into a blob, reads it back, decodes with a fresh codec, compares
// with the encoded bytes and reports the sizes beside plain xz to
// `sink`. Errors come before the first report line.
RunResult run(const std::string& input_path, int preset, std::optional<int64_t> max_lines, vq9::Sink& sink);

// The program: INPUT [PRESET [MAX_LINES]] (a line limit of 0 means none).
// Returns 0 when the round trip is exact, 2 when it is not, 1 on bad
// arguments or an error (reported on `err`). `run_fn` stands for run().
using RunFn = RunResult (*)(const std::string&, int, std::optional<int64_t>, vq9::Sink&);
int main_entry(int argc, char** argv, std::ostream& out, std::ostream& err, RunFn run_fn = &run);

namespace detail {
// An integer argument read like Python's int(): blanks around, one sign,
// single underscores between digits; nothing when it is not one.
std::optional<int64_t> parse_int_arg(std::string_view s);
// The number with thousands commas, right-aligned in `width`.
std::string count_w(uint64_t n, size_t width);
// The number / whole x 100 with two decimals and "%", "n/a" for an empty whole.
std::string percent(uint64_t n, uint64_t whole);
// Blob layout over already-chosen streams; `ascii_names` refuses others.
Serialized serialize_streams(const std::vector<std::pair<std::string, const Bytes*>>& streams, int preset);
StreamMap deserialize_blob(BytesView blob, uint64_t max_stream, bool ascii_names);
}  // namespace detail

}  // namespace linetide
