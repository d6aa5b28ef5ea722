// Column blocks: one self-describing compressed block per column of a row
// group. A tag byte names the typed transform (plain text, dictionary,
// integers, fixed-point decimals, digit template) and the entropy stage
// (stored, Zstandard, raw LZMA2); the header carries the cell count and the
// exact length of the cell text, which every decoder checks. The byte layout
// is documented in docs/formats/qcolumnar.md.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace colgrid {

// Limits every encoder respects and every decoder enforces.
inline constexpr uint64_t MAX_BLOCK_CELLS = 1ULL << 24;  // cells of one block
inline constexpr uint64_t MAX_BLOCK_TEXT = 1ULL << 31;   // bytes of its cell text
inline constexpr uint64_t MAX_BLOCK_PAYLOAD = 1ULL << 32; // bytes of its transform payload

// Transform ids (high nibble of the tag byte).
inline constexpr int M_TEXT = 0;
inline constexpr int M_DICT = 1;
inline constexpr int M_INT = 2;
inline constexpr int M_DEC = 3;
inline constexpr int M_MASK = 4;

// Per-cell flags.
inline constexpr uint8_t F_QUOTED = 1;   // the field was written between double quotes
inline constexpr uint8_t F_MISSING = 2;  // the row ended before this column

// The cells of one column of one row group, as the encoder gathers them.
class ColumnCells {
 public:
  void add(std::string_view cell, uint8_t flags = 0) {
    if (!starts_.empty()) text_ += '\n';
    starts_.push_back(static_cast<uint32_t>(text_.size()));
    text_.append(cell);
    flags_.push_back(flags);
    any_flags_ |= flags != 0;
  }
  // Cells from a text joined by "\n" (no flags).
  static ColumnCells from_joined(std::string_view joined);

  size_t size() const { return starts_.size(); }
  std::string_view cell(size_t i) const {
    size_t end = i + 1 < starts_.size() ? starts_[i + 1] - 1 : text_.size();
    return std::string_view(text_).substr(starts_[i], end - starts_[i]);
  }
  uint8_t flags(size_t i) const { return flags_[i]; }
  bool any_flags() const { return any_flags_; }
  const std::string& text() const { return text_; }
  void reserve(size_t cells, size_t bytes) {
    starts_.reserve(cells);
    flags_.reserve(cells);
    text_.reserve(bytes);
  }

 private:
  std::string text_;
  std::vector<uint32_t> starts_;
  std::vector<uint8_t> flags_;
  bool any_flags_ = false;
};

struct BlockOptions {
  int preset = 9;            // 0..9: effort of both entropy coders
  bool zstd_only = false;    // block back-end "zstd": never LZMA2
};

// Encodes one block; the cells must not contain "\n", missing cells must be
// empty, and there must be at least one cell.
std::string encode_block(const ColumnCells& cells, const BlockOptions& options);

// A decoded block: the cell text plus, when the transform had them, typed
// values that queries compare without parsing the text again.
struct DecodedBlock {
  int method = M_TEXT;
  std::string text;              // cells joined by "\n"
  std::vector<uint32_t> starts;  // size()+1 entries; cell i is [starts[i], starts[i+1]-1)
  std::vector<uint8_t> flags;    // empty when no cell has a flag
  // M_INT: ivals[i] is the value of cell i when num[i]; M_DEC: the mantissa,
  // scale in scales[i]. Other transforms leave num empty.
  std::vector<uint8_t> num;
  std::vector<int64_t> ivals;
  std::vector<uint8_t> scales;
  // M_DICT: codes[i] indexes dict.
  std::vector<uint32_t> codes;
  std::vector<std::string_view> dict;
  std::string dict_text;

  size_t size() const { return starts.empty() ? 0 : starts.size() - 1; }
  std::string_view cell(size_t i) const {
    return std::string_view(text).substr(starts[i], starts[i + 1] - 1 - starts[i]);
  }
  uint8_t flag(size_t i) const { return flags.empty() ? 0 : flags[i]; }
};

// Throws vq9::VQ9Error "qcolumnar: ..." on any malformed block.
DecodedBlock decode_block(std::string_view block);

// The block's cell text alone.
std::string block_text(std::string_view block);

}  // namespace colgrid
