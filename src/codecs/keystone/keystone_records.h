// Field-typed records: lists of records turned into one compact byte string
// by a list of (field name, field type) specs, frequency-ranked vocabularies,
// and the one-shot xz compressor the adapter toolkit uses.
//
// Encoded records are the concatenation, record after record, of each
// record's fields in spec order; nothing else is stored (no count, no names,
// no types). A reader needs the specs and the record count from elsewhere.
//
//   ENUM, VOCAB_ID, VARINT   unsigned varint of the value
//   FIXED_INT                the value as u32 little-endian
//   DELTA_INT                zigzag varint of value - previous DELTA_INT value
//   TIMESTAMP_DELTA          zigzag varint of value - previous TIMESTAMP_DELTA value
//   RAW_BYTES                the bytes, then one zero byte
//
// The delta state has one slot per delta type, not one per field: every
// DELTA_INT field is coded against the DELTA_INT value written just before
// it, which may be another field of the same record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "codecs/keystone/keystone.h"
#include "common/settings.h"

namespace keystone {

// Field types are texts equal to their own names, compared by text.
inline constexpr std::string_view ENUM = "ENUM";
inline constexpr std::string_view VOCAB_ID = "VOCAB_ID";
inline constexpr std::string_view VARINT = "VARINT";
inline constexpr std::string_view FIXED_INT = "FIXED_INT";
inline constexpr std::string_view DELTA_INT = "DELTA_INT";
inline constexpr std::string_view TIMESTAMP_DELTA = "TIMESTAMP_DELTA";
inline constexpr std::string_view RAW_BYTES = "RAW_BYTES";

// A field value: an integer, or text/bytes (text is its UTF-8 bytes).
using FieldValue = std::variant<int64_t, std::string>;
// A record: field name to value. A field the record lacks reads as 0.
using Record = std::map<std::string, FieldValue, std::less<>>;

struct FieldSpec {
  std::string name;
  std::string type;
  // For a VOCAB_ID field inside an Adapter: the vocabulary (a name that
  // get_vocabs returns) whose stored rank the field is written as. Empty:
  // the value is written as given. encode_records itself ignores it.
  std::string vocab = {};
};

// The two slots of a delta chain: the last value written under DELTA_INT
// ("_delta_key") and under TIMESTAMP_DELTA ("_ts_key"); 0 before the first.
struct DeltaState {
  int64_t delta_key = 0;
  int64_t ts_key = 0;
};

// The bytes of one value. `state` is read and updated only by the two delta
// types, which need one. Errors are std::invalid_argument: "Unknown field
// type: <type>", a negative value for an unsigned type, a FIXED_INT outside
// 0..2^32-1, text where an integer belongs or the reverse, a delta type
// without state, a delta that leaves 64 bits.
Bytes encode_field(const FieldValue& value, std::string_view field_type, DeltaState* state = nullptr);
void append_field(Bytes& out, const FieldValue& value, std::string_view field_type, DeltaState* state);

// Every record's fields in spec order, concatenated. A state passed in is
// continued and updated; without one a fresh chain starts at 0. On an error
// nothing is returned (the caller's state may have moved).
Bytes encode_records(const std::vector<Record>& records, const std::vector<FieldSpec>& field_specs,
                     DeltaState* state = nullptr);

// A frequency-ranked vocabulary: vocab_list holds each item counted at least
// min_count times once, most frequent first, equal counts in order of first
// appearance; vocab_dict maps each of them to its index in vocab_list.
template <typename T>
struct Vocab {
  std::unordered_map<T, size_t> vocab_dict;
  std::vector<T> vocab_list;
};

template <typename T>
Vocab<T> build_vocab(const std::vector<T>& items, size_t min_count = 1) {
  std::unordered_map<T, size_t> index;              // item -> position in `firsts`
  std::vector<std::pair<const T*, size_t>> firsts;  // (item, count) in order of first appearance
  for (const T& item : items) {
    auto [it, fresh] = index.try_emplace(item, firsts.size());
    if (fresh) firsts.emplace_back(&item, 0);
    ++firsts[it->second].second;
  }
  std::stable_sort(firsts.begin(), firsts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Vocab<T> v;
  for (const auto& [item, count] : firsts) {
    if (count < min_count) break;  // sorted by count: the rest are rarer
    v.vocab_dict.emplace(*item, v.vocab_list.size());
    v.vocab_list.push_back(*item);
  }
  return v;
}

// One complete .xz stream of `data`: LZMA2 at `preset` (0-9), CRC64 check,
// as liblzma's easy encoder writes it (always starts FD 37 7A 58 5A 00).
// std::invalid_argument for a preset outside 0-9.
Bytes compress_stream(BytesView data, int preset = vq9::DEFAULT_PRESET);

// Memory the xz decoder may use; preset 9 streams need about 65 MiB. A stream
// that asks for more is refused rather than trusted.
inline constexpr uint64_t XZ_DECODE_MEMLIMIT = 1ULL << 30;

// Decodes .xz (concatenated streams and padding allowed) or legacy .lzma
// data, which must end where its last stream ends. Output beyond `max_out`
// bytes is not produced: the call fails once the data would decode to more.
// Errors are vq9::KindError of kind "LZMAError" with the decoder's words:
// "Input format not supported by decoder", "Corrupt input data",
// "Compressed data ended before the end-of-stream marker was reached",
// "Memory usage limit was reached", and "Decompressed data exceeds <n> bytes".
// With `over` given, data that decodes to more than `max_out` bytes sets
// *over and returns the first max_out + 1 bytes instead of failing.
Bytes xz_decompress(BytesView data, uint64_t max_out, bool* over = nullptr);

}  // namespace keystone
