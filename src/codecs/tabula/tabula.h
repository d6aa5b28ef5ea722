// The delimited-table codec (domain "columnar"): a CSV, TSV or other
// delimited text table becomes ten named byte streams, column by column,
// and comes back byte for byte.
//
// Text model: input bytes are ISO-8859-1 text, one char per byte; lines are
// the pieces between line feeds ("\r" stays in its line) and whether the
// input ended with a line feed is kept.
//
// Each line is parsed into fields, either by a plain split at the delimiter
// or by RFC 4180 quoting within the line (quote-aware). A line that does not
// parse in a form that writes back to exactly its own bytes is stored whole
// ("verbatim"). An optional header line is stored whole. Field k of every
// structured row goes to column k (rows may be ragged), and each column gets
// the encoding that suits it: integers, shuffled integer byte planes,
// fixed-point decimals, numbers with exception cells, a dictionary, a
// function of an earlier column, or plain text. Where two encodings compete,
// the one smaller after xz (preset 6) wins. The back-end compression is the
// pipeline's.
//
// Streams, in this order:
//   meta        varint body row count, trailing-LF byte, header byte,
//               varint delimiter length, delimiter, varint column count
//   row_modes   one byte per body row: 1 structured, 0 verbatim
//   fieldcounts varint field count of every structured row
//   coltypes    one type byte per column (T_*)
//   col_index   varint chunk length per column
//   values      the column chunks, concatenated in column order
//   quotemodes  one quote mode per column: 0 none, 1 all, 2 bitmap
//   quotebits   LSB-first bitmaps of the mode-2 columns, concatenated
//   verbatim    the verbatim body lines joined by "\n"
//   header      the header line (empty without one)
//
// Chunk layouts (zigzag = signed varint):
//   T_TEXT    cells joined by "\n"
//   T_INT     zigzag delta per cell (value minus previous, first minus 0)
//   T_DEC     byte D, then zigzag delta of the scaled value per cell
//   T_NUMEXC  byte subtype (0 integers, 1 decimals), [byte D], varint n,
//             numeric bitmap of (n+7)/8 bytes, varint exception count,
//             (varint length, bytes) per exception, zigzag delta per number
//   T_DERIVED varint determinant column a, varint m, m (varint length, bytes):
//             entry j is the cell wherever column a holds its j-th distinct text
//   T_DICT    varint n, varint k, k entries (varint length, bytes) in order of
//             first use, then varint entry index per cell
//   T_SHUF    varint n, zigzag minimum, byte W, W planes of n bytes holding
//             byte k of (value - minimum), least significant plane first
//
// Numbers are stored as numbers only when their text is the exact form the
// number writes back (no plus sign, no leading zero, no "-0") and their value
// (scaled value for decimals) lies within +-(2^62 - 1), so that every delta
// fits a 64-bit zigzag varint; any other cell is text or an exception cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"
#include "common/settings.h"

namespace tabula {

using vq9::Bytes;
using vq9::BytesView;
using vq9::StreamMap;

inline constexpr uint8_t T_TEXT = 0;
inline constexpr uint8_t T_INT = 1;
inline constexpr uint8_t T_DEC = 2;
inline constexpr uint8_t T_NUMEXC = 3;
inline constexpr uint8_t T_DERIVED = 4;
inline constexpr uint8_t T_DICT = 5;
inline constexpr uint8_t T_SHUF = 6;

// Documentation of the two cell syntaxes; is_canonical_int and
// is_plain_decimal are the matchers (digits are 0-9 only).
inline constexpr std::string_view INT_RE = "^(0|-?[1-9][0-9]*)$";
inline constexpr std::string_view DEC_RE = R"(^-?(?:0|[1-9]\d*)\.\d+$)";

// Largest magnitude of a value (or scaled decimal) stored as a number.
inline constexpr int64_t MAX_NUMERIC = (int64_t{1} << 62) - 1;
// Trials (shuffled integers, dictionaries) run only up to this many columns.
inline constexpr size_t MAX_TRIAL_COLUMNS = 512;
// Derived columns exist only in tables of 2 to this many columns.
inline constexpr size_t MAX_DERIVE_COLUMNS = 256;
inline constexpr size_t MIN_DERIVE_ROWS = 8;
inline constexpr size_t MIN_SHUF_CELLS = 16;
// xz preset of the size trials (dictionary fitted to the chunk, see xz_size).
inline constexpr int TRIAL_PRESET = 6;
// Largest output a decode builds (the back-end's decode ceiling, 16 GiB).
inline constexpr uint64_t MAX_DECODED_SIZE = 17179869184ULL;

// --- Cell syntax and numbers -------------------------------------------------

bool is_canonical_int(std::string_view s);
bool is_plain_decimal(std::string_view s);
// A canonical integer's value when it lies within +-MAX_NUMERIC.
std::optional<int64_t> int_value(std::string_view s);
// Characters after the first "." (0 when there is none).
size_t dec_digits(std::string_view s);
// A plain decimal's scaled integer (its digits without the point, negated
// after a leading "-"; "-0.0" gives 0) when it lies within +-MAX_NUMERIC.
std::optional<int64_t> scale(std::string_view s);
// A plain decimal with exactly `d` fraction digits that is not a negative
// zero and whose scaled value is stored as a number.
bool is_d_digit_decimal(std::string_view s, size_t d);
// n as fixed-point text with d fraction digits: (5, 2) "0.05", (-5, 2)
// "-0.05", (1250, 2) "12.50", (0, 3) "0.000"; d = 0 gives "." and the digits.
std::string fmt_fixed(int64_t n, int d);
void append_fixed(std::string& out, int64_t n, int d);

// --- Columns -----------------------------------------------------------------

// One column's cells in row order, joined by "\n" (cells never hold one).
class Column {
 public:
  Column() = default;
  static Column of(const std::vector<std::string>& cells);

  void add(std::string_view cell) {
    if (n_) text_ += '\n';
    text_.append(cell);
    ++n_;
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  // The cells joined by "\n": exactly the text chunk.
  const std::string& text() const { return text_; }
  std::vector<std::string_view> cells() const;
  // Hands the joined text over and empties the column.
  std::string release_text() {
    n_ = 0;
    return std::move(text_);
  }

  // Calls fn(cell) for every cell in order.
  template <typename F>
  void for_each(F&& fn) const {
    if (n_ == 0) return;
    std::string_view t(text_);
    size_t pos = 0;
    for (;;) {
      size_t nl = t.find('\n', pos);
      if (nl == std::string_view::npos) {
        fn(t.substr(pos));
        return;
      }
      fn(t.substr(pos, nl - pos));
      pos = nl + 1;
    }
  }

 private:
  std::string text_;
  size_t n_ = 0;
};

// --- Row syntax --------------------------------------------------------------

struct FieldPair {
  std::string content;
  bool quoted = false;
  bool operator==(const FieldPair&) const = default;
};

// RFC 4180 fields of one line, or nothing when the line is not a well-formed
// quote-aware row. The delimiter is compared with one character at a time,
// so only a one-character delimiter ever separates fields.
std::optional<std::vector<FieldPair>> parse_csv_line(std::string_view line, std::string_view delim);

struct ParsedRow {
  std::vector<std::string> contents;
  std::vector<bool> flags;
  bool operator==(const ParsedRow&) const = default;
};

// --- The codec ---------------------------------------------------------------

struct Derivation {
  size_t a = 0;                      // determinant column, below the derived one
  std::vector<std::string> mapvals;  // cell per distinct text of column a, in first-use order
  bool operator==(const Derivation&) const = default;
};

class ColumnarDelimited : public vq9::Codec {
 public:
  explicit ColumnarDelimited(std::string delimiter = ",", bool quote_aware = false)
      : delim(std::move(delimiter)), quote_aware(quote_aware) {
    // Small pieces let the first columns be read while the rest decodes.
    fed_piece = size_t{64} << 10;
  }

  // Set by the constructor; decode replaces `delim` with the stored one.
  std::string delim;
  bool quote_aware = false;

  // The file (or its first `max_lines` lines; a negative count drops that
  // many from the end). Throws vq9::FileError when unreadable and
  // std::invalid_argument for an empty delimiter in the plain syntax.
  vq9::EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  bool has_encode_lines() const override { return true; }
  // One independent encoding of the lines (none may hold a line feed).
  vq9::LinesResult encode_lines(const std::vector<std::string>& lines, bool trailing_nl) override;
  // The same over borrowed lines; the caller guarantees they hold no line feed.
  vq9::LinesResult encode_line_views(const std::vector<std::string_view>& lines, bool trailing_nl) const;
  // Rebuilds the bytes from the streams alone. Every malformed, short or
  // inconsistent stream set (cells or verbatim lines left unused included)
  // is refused with vq9::VQ9Error; nothing partial is returned.
  Bytes decode(const StreamMap& streams) override;
  // The same bytes handed out in pieces of whole lines of about decode_piece
  // bytes while the rest is rebuilt; a refusal may come after some pieces.
  void decode_to(const StreamMap& streams, const std::function<void(Bytes&&)>& emit) override;
  // decode_to with "values" arriving in pieces: each column's cells are
  // serialized as soon as its chunk is complete, while the rest decodes.
  std::string fed_stream() const override { return "values"; }
  void decode_fed(const StreamMap& streams, const std::function<bool(Bytes&)>& feed,
                  const std::function<void(Bytes&&)>& emit) override;

  // Row syntax: the fields of a line, or nothing for a verbatim line.
  std::optional<ParsedRow> parse_row(std::string_view line) const;
  // Fields joined by the delimiter, quoted ones in double quotes with inner
  // quotes doubled; entries past the shorter list are ignored.
  std::string serialize_row(const std::vector<std::string>& contents, const std::vector<bool>& flags) const;
  // Appends the column's quote mode to `quotemodes` and, for mode 2, its
  // bitmap to `quotebits`.
  static void emit_quotemode(const std::vector<bool>& flags, Bytes& quotemodes, Bytes& quotebits);
  // The flags of column `c` with `n` cells; advances `offset` in quotebits.
  static std::vector<bool> read_quote_flags(BytesView quotemodes, size_t c, size_t n, BytesView quotebits,
                                            size_t& offset);

  // Column encoders. The numeric ones require cells of their kind
  // (std::invalid_argument otherwise); enc_shuf a non-empty column.
  static Bytes enc_int(const Column& col);
  static Bytes enc_shuf(const Column& col);
  static Bytes enc_dec(const Column& col, int D);
  static Bytes enc_numexc(const Column& col, int subtype, int D);
  static Bytes enc_dict(const Column& col);
  static Bytes enc_derived(size_t a, const std::vector<std::string>& mapvals);
  // Columns b fixed cell for cell by an earlier low-cardinality column a.
  static std::map<size_t, Derivation> detect_derivations(const std::vector<Column>& columns);
};

// xz (container format, CRC64) size of `data` at `preset`, not kept. With
// `fit_dictionary` the preset's dictionary is cut down to the input's size
// (at least 4 KiB): the encoder then sets up far smaller tables, which
// dominates the cost on small inputs, and the size stays within a few bytes
// of the full preset's.
uint64_t xz_size(BytesView data, int preset, bool fit_dictionary = false);
// xz_size(a, preset, true) < xz_size(b, preset, true), found without coding
// b further than the size of a.
bool xz_smaller(BytesView a, BytesView b, int preset);

// --- Benchmark blob and run --------------------------------------------------

struct Serialized {
  Bytes blob;
  std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> sizes;  // name -> (raw, compressed)
};
// Varint stream count, then per stream: varint name length, name, varint
// length of the xz-compressed payload (preset with the dictionary fitted to
// the payload, CRC64), that payload.
Serialized serialize(const StreamMap& streams, int preset = vq9::DEFAULT_PRESET);
// Reads serialize's layout; malformed blobs raise vq9::VQ9Error. Each
// payload decompresses to at most `max_out` bytes.
StreamMap deserialize(BytesView blob, uint64_t max_out = MAX_DECODED_SIZE);

struct RunResult {
  bool ok = false;
  uint64_t blob_size = 0;
  uint64_t xz_size = 0;
  std::string line;  // the summary line, without its line feed
};
// Encodes the file, packs the streams into the benchmark blob, decodes them
// with a fresh codec and compares with the input; against xz of the input at
// the same preset. The summary line:
//   <name>: orig=<n> VQ-9=<blob> LZMA=<xz> (<xz/blob>x) lossless=<True|False> qa=<True|False> {<stats>}
RunResult run(const std::string& input_path, const std::string& delimiter = ",", int preset = vq9::DEFAULT_PRESET,
              std::optional<int64_t> max_lines = std::nullopt, bool quote_aware = false);

}  // namespace tabula
