// Column blocks: one self-describing compressed block per column of a row
// group. A tag byte names the typed transform (plain text, dictionary,
// integers, fixed-point decimals, digit template, words, date-and-time
// template) and the entropy stage
// (stored, Zstandard, raw LZMA2); the header carries the cell count and the
// exact length of the cell text, which every decoder checks. The byte layout
// is documented in docs/formats/qcolumnar.md.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <string_view>
#include <utility>
#include <vector>

#include "common/settings.h"

namespace columns {

// Limits every encoder respects and every decoder enforces.
inline constexpr uint64_t MAX_BLOCK_CELLS = 1ULL << 24;    // cells of one block
inline constexpr uint64_t MAX_BLOCK_TEXT = 1ULL << 31;     // bytes of its cell text
inline constexpr uint64_t MAX_BLOCK_PAYLOAD = 1ULL << 32;  // bytes of its transform payload

// Tag bit of a sealed block: the block ends with the checksum of the bytes
// before it (checksum.h). Encoders always seal; readers of containers written
// before blocks were sealed meet blocks without it.
inline constexpr uint8_t TAG_SEALED = 0x08;

// Transform ids (high nibble of the tag byte).
inline constexpr int M_TEXT = 0;
inline constexpr int M_DICT = 1;
inline constexpr int M_INT = 2;
inline constexpr int M_DEC = 3;
inline constexpr int M_MASK = 4;
inline constexpr int M_WORDS = 5;
inline constexpr int M_CLOCK = 6;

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
  int preset = vq9::DEFAULT_PRESET;  // 0..9: effort of both entropy coders
  bool zstd_only = false;  // block back-end "zstd": never LZMA2
  // "auto" on a table of a few MiB: Zstandard one level higher (the extra
  // encode work is small there, decoding costs the same).
  bool small_table = false;
  // "auto" on a table cut into groups of a few hundred rows so that narrow
  // ranges read little of it: small payloads take LZMA2 where it saves a
  // 32nd (their Zstandard frames spend much of that on entropy tables).
  bool fine_groups = false;
};

// What the back-end trial of "auto" found on one block of a column, handed
// to later blocks of the same column: where LZMA2 came nowhere near its
// margin, blocks of the same transform go to Zstandard without trying it,
// and where a cheaper Zstandard level made the block no larger, they take
// that level.
struct BackendTrial {
  int method = -1;           // the block's transform; -1: nothing learned
  bool zstd_settled = false;  // LZMA2 was well short of its margin
  bool zstd_cheaper = false;  // Zstandard's cheaper level did as well
};

// Which row groups of a table run the full back-end trial, and whose
// findings a group that does not run it follows: the first group of every
// window of kTrialWindow groups runs it, the other groups of the window
// follow it. The choice depends on the data alone, never on timing: a
// pipelined writer waits for the window's first group before it hands out
// the second, and the bytes are the same on any number of threads.
inline constexpr uint64_t kTrialWindow = 8;
inline bool runs_full_trial(uint64_t group) { return group % kTrialWindow == 0; }
inline uint64_t trial_followed(uint64_t group) { return group / kTrialWindow * kTrialWindow; }

// Encodes one sealed block; the cells must not contain "\n", missing cells
// must be empty, and there must be at least one cell. With `earlier` (the
// finding of an earlier block of the column) the back-end trial may be
// skipped; `found` receives this block's finding.
std::string encode_block(const ColumnCells& cells, const BlockOptions& options,
                         const BackendTrial* earlier = nullptr, BackendTrial* found = nullptr);

// An allocator whose containers leave new elements of a trivial type
// uninitialised when resized without a value: for arrays that a decoder
// fills entirely right after sizing them.
template <class T>
struct NoInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoInitAllocator<U>;
  };
  NoInitAllocator() = default;
  template <class U>
  NoInitAllocator(const NoInitAllocator<U>&) noexcept {}  // NOLINT
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A decoded block. Typed transforms keep their values (queries compare
// them without parsing text); the cell text is built when asked for, and
// single cells can be rendered from the typed form.
struct DecodedBlock {
  int method = M_TEXT;
  size_t n = 0;
  bool has_text = false;
  std::string text;              // cells joined by "\n" (when has_text)
  std::vector<uint32_t> starts;  // n+1 entries; cell i is [starts[i], starts[i+1]-1)
  std::vector<uint8_t> flags;    // empty when no cell has a flag
  // M_INT, M_DEC, M_MASK: cell i is held in typed form when is_num(i);
  // other cells are exc[slot[i]]. Without exceptions num and slot are empty.
  std::vector<uint8_t> num;
  std::vector<uint32_t> slot;
  std::vector<std::string> exc;
  // Sized without being cleared: a decoder writes every value.
  std::vector<int64_t, NoInitAllocator<int64_t>> ivals;  // M_INT: value; M_DEC: mantissa
  std::vector<uint8_t, NoInitAllocator<uint8_t>> scales;  // M_DEC
  // M_MASK: cell text = tmpl with its digit positions filled from the digit
  // chunks of value slot[i] (chunk c holds digits [18c, 18c+18)).
  std::string tmpl;
  std::vector<uint8_t> digit_pos;
  std::vector<std::vector<int64_t>> chunks;
  // M_DICT: codes[i] indexes the dictionary entries (offset, length) of dict_text.
  std::vector<uint32_t> codes;
  std::vector<std::pair<uint32_t, uint32_t>> dict;
  std::string dict_text;

  size_t size() const { return n; }
  uint8_t flag(size_t i) const { return flags.empty() ? 0 : flags[i]; }
  bool is_num(size_t i) const { return num.empty() || num[i]; }
  // M_MASK: the index of cell i's digit chunks.
  size_t value_slot(size_t i) const { return slot.empty() ? i : slot[i]; }
  // Requires has_text.
  std::string_view cell(size_t i) const {
    return std::string_view(text).substr(starts[i], starts[i + 1] - 1 - starts[i]);
  }
  std::string_view dict_entry(size_t k) const {
    return std::string_view(dict_text).substr(dict[k].first, dict[k].second);
  }
  // Appends the text of cell i.
  void append_cell(size_t i, std::string& out) const;
  // Empties every field, keeping the memory for the next block.
  void reset();
  // The text of cell i: a view of the text, or of `scratch` rendered into.
  std::string_view cell_text(size_t i, std::string& scratch) const {
    if (has_text) return cell(i);
    scratch.clear();
    append_cell(i, scratch);
    return scratch;
  }
};

// Throws vq9::VQ9Error "qcolumnar: ..." on any malformed block, and on a
// sealed block whose checksum does not hold (checked before anything else is
// read). Without `with_text`, typed blocks skip building their cell text.
// With `sealed`, a block without a checksum is refused too: a reader that
// knows its blocks were sealed passes it, so that damage to the tag cannot
// turn a sealed block into an unchecked one.
DecodedBlock decode_block(std::string_view block, bool with_text = true, bool sealed = false);
// The same into `d`, reusing its memory.
void decode_block_into(std::string_view block, bool with_text, DecodedBlock& d, bool sealed = false);

// Called with the k-th picked cell: its text (valid during the call only)
// and its flags.
using PickedCell = std::function<void(size_t k, std::string_view text, uint8_t flags)>;

// The cells rows[0..count) of a block (strictly ascending indices), taken
// from its payload without building the others where the transform allows
// it: plain text cells are found by counting line feeds, dictionary codes
// and integer, decimal and template values are read where they lie; other
// transforms are decoded in full. Calls emit for each picked cell in order,
// sets `any_flags` when the block carries per-cell flags (a full decode
// would fill DecodedBlock::flags) and returns the block's cell count.
// Errors as decode_block_into; std::out_of_range for an index outside the
// block or out of order.
uint64_t pick_cells(std::string_view block, bool sealed, const uint32_t* rows, size_t count, bool& any_flags,
                    const PickedCell& emit);

// The block's cell text alone (sealed or not; a seal is checked).
std::string block_text(std::string_view block);

}  // namespace columns
