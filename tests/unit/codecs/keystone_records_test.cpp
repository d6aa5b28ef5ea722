// Field-typed records (byte vectors per field type, delta chains shared per
// type, refusals), frequency-ranked vocabularies, and the one-shot xz pair.
#include "codecs/keystone/keystone_records.h"

#include <lzma.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"

namespace {

using keystone::Bytes;
using keystone::FieldSpec;
using keystone::Record;

// Reads two digits at a time and skips spaces between pairs, so every byte needs both its digits:
// "0A 04" gives two bytes.
Bytes hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

// Returns the message of the invalid_argument that `f` throws. Other exception types pass through
// and fail the test; if nothing is thrown, a failure is recorded and "" returned.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  ADD_FAILURE() << "nothing thrown";
  return "";
}

TEST(KeystoneRecords, ByteVectors) {
  using namespace keystone;
  const std::string D(DELTA_INT), T(TIMESTAMP_DELTA);
  struct Case {
    const char* what;
    std::vector<FieldSpec> specs;
    std::vector<Record> records;
    const char* bytes;
  };
  // In the shared-slot case each value is taken against the field written just before it, not
  // against its own column: 100, then 90 - 100 = -10, 103 - 90 = 13, 95 - 103 = -8, which zigzag
  // to 200, 19, 26 and 15. With independent slots t gives 10, 2 and d gives 3, -2. The absent
  // fields take 1 + 4 + 1 bytes, as FIXED_INT has a fixed width of four.
  const std::vector<Case> cases = {
      {"delta against the previous record", {{"a", D}}, {{{"a", 5}}, {{"a", 7}}}, "0A 04"},
      {"one delta slot for all DELTA_INT fields",
       {{"a", D}, {"b", D}},
       {{{"a", 100}, {"b", 90}}, {{"a", 103}, {"b", 95}}},
       "C8 01 13 1A 0F"},
      {"the two delta slots are independent",
       {{"t", T}, {"d", D}},
       {{{"t", 10}, {"d", 3}}, {{"t", 12}, {"d", 1}}},
       "14 06 04 03"},
      {"absent fields read as 0",
       {{"e", std::string(ENUM)}, {"f", std::string(FIXED_INT)}, {"d", D}},
       {{}},
       "00 00 00 00 00 00"},
      {"FIXED_INT little-endian",
       {{"f", std::string(FIXED_INT)}},
       {{{"f", 1}}, {{"f", 258}}, {{"f", 4294967295LL}}},
       "01 00 00 00 02 01 00 00 FF FF FF FF"},
      {"RAW_BYTES ends with a zero byte",
       {{"r", std::string(RAW_BYTES)}},
       {{{"r", std::string("hi")}}, {{"r", std::string()}}},
       "68 69 00 00"},
      {"unsigned types are plain varints",
       {{"e", std::string(ENUM)}, {"v", std::string(VOCAB_ID)}, {"n", std::string(VARINT)}},
       {{{"e", 0}, {"v", 127}, {"n", 300}}},
       "00 7F AC 02"},
      {"no records", {{"a", D}}, {}, ""},
      {"extra record fields are not written", {{"a", std::string(VARINT)}}, {{{"b", 9}, {"a", 1}}}, "01"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_records(c.records, c.specs), hex(c.bytes)) << c.what;
}

TEST(KeystoneRecords, StatePassedInContinuesTheChain) {
  using namespace keystone;
  const std::vector<FieldSpec> specs = {{"a", std::string(DELTA_INT)}};
  // Holds the last value of each delta slot between calls. 5 is coded against 0 as 0A; 7 is then
  // coded against 5, and the delta 2 becomes 04.
  DeltaState state;
  EXPECT_EQ(encode_records({{{"a", 5}}}, specs, &state), hex("0A"));
  EXPECT_EQ(encode_records({{{"a", 7}}}, specs, &state), hex("04"));
  // The slot keeps the value itself, not the last delta, and the timestamp slot is untouched by a
  // DELTA_INT field.
  EXPECT_EQ(state.delta_key, 7);
  EXPECT_EQ(state.ts_key, 0);
  // Without a state each call starts from 0 again.
  EXPECT_EQ(encode_records({{{"a", 7}}}, specs), hex("0E"));
}

TEST(KeystoneRecords, Refusals) {
  using namespace keystone;
  // Passed in the loop below so that the text given to DELTA_INT is refused for its kind and not
  // for want of a state.
  DeltaState st;
  EXPECT_EQ(error_of([] { encode_field(int64_t{1}, "FLOAT"); }), "Unknown field type: FLOAT");
  // A valid first field does not hide the unknown type in the second one.
  EXPECT_EQ(error_of([] {
              encode_records({{{"a", 1}}}, {{"a", "VARINT"}, {"b", "enum"}});
            }),
            "Unknown field type: enum");
  const int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
  struct Case {
    keystone::FieldValue value;
    std::string_view type;
  };
  // The unsigned types refuse negatives, FIXED_INT also refuses 2^32, the first value that does
  // not fit its four bytes, the integer types refuse text, and RAW_BYTES refuses an integer.
  for (const Case& c : std::vector<Case>{{int64_t{-1}, ENUM},
                                         {int64_t{-1}, VARINT},
                                         {int64_t{-1}, FIXED_INT},
                                         {int64_t{4294967296LL}, FIXED_INT},
                                         {std::string("x"), VARINT},
                                         {std::string("x"), DELTA_INT},
                                         {int64_t{0}, RAW_BYTES}}) {
    EXPECT_FALSE(error_of([&] { encode_field(c.value, c.type, &st); }).empty()) << c.type;
  }
  // A delta type needs a state.
  EXPECT_FALSE(error_of([] { encode_field(int64_t{1}, keystone::DELTA_INT); }).empty());
  // A RAW_BYTES field the record lacks reads as the integer 0.
  EXPECT_FALSE(error_of([] { encode_records({{}}, {{"r", std::string(keystone::RAW_BYTES)}}); }).empty());
  // Deltas that leave 64 bits are refused rather than wrapped.
  DeltaState edge;
  // From 0 to the maximum is a delta that still fits. Going from there to the minimum would need
  // -(2^64 - 1), which has no 64-bit signed form.
  encode_field(max, DELTA_INT, &edge);
  EXPECT_EQ(error_of([&] { encode_field(min, DELTA_INT, &edge); }), "delta out of range");
  // Extremes that still fit are coded exactly.
  DeltaState s2;
  EXPECT_EQ(encode_field(min, TIMESTAMP_DELTA, &s2), keystone::encode_signed_varint(min));
}

TEST(KeystoneVocab, RankedByCountThenFirstAppearance) {
  // b and a both occur twice and b is seen first, so it ranks ahead; c occurs once and comes last.
  auto v = keystone::build_vocab<std::string>({"b", "a", "b", "c", "a"});
  EXPECT_EQ(v.vocab_list, (std::vector<std::string>{"b", "a", "c"}));
  // The dictionary is the inverse of the list: each entry maps to its index there.
  EXPECT_EQ(v.vocab_dict.size(), 3u);
  EXPECT_EQ(v.vocab_dict.at("b"), 0u);
  EXPECT_EQ(v.vocab_dict.at("a"), 1u);
  EXPECT_EQ(v.vocab_dict.at("c"), 2u);
  EXPECT_EQ(keystone::build_vocab<std::string>({"b", "a", "b", "c", "a"}, 2).vocab_list,
            (std::vector<std::string>{"b", "a"}));
  // The second argument is a minimum count, not a maximum size: there are just two distinct
  // entries here, yet c is dropped because it occurs once.
  EXPECT_EQ(keystone::build_vocab<std::string>({"c", "a", "a"}, 2).vocab_dict.count("c"), 0u);
  auto empty = keystone::build_vocab<std::string>({});
  EXPECT_TRUE(empty.vocab_list.empty() && empty.vocab_dict.empty());
  // Count outweighs appearance: 3 occurs three times and leads, although 7 is seen first.
  EXPECT_EQ(keystone::build_vocab<int>({7, 3, 3, 9, 7, 3}).vocab_list, (std::vector<int>{3, 7, 9}));
}

TEST(KeystoneXz, StreamsRoundTripAndDecodingIsStrict) {
  // The six bytes that open every xz stream.
  const Bytes magic = hex("FD 37 7A 58 5A 00");
  const Bytes empty = keystone::compress_stream("");
  EXPECT_EQ(empty.size(), 32u);
  EXPECT_EQ(empty.substr(0, 6), magic);
  // The cap is inclusive, so a cap of 0 still accepts a stream that holds no data.
  EXPECT_EQ(keystone::xz_decompress(empty, 0), "");

  const Bytes text(5000, 'q');
  const Bytes xz = keystone::compress_stream(text, 1);
  EXPECT_EQ(xz.substr(0, 6), magic);
  EXPECT_EQ(keystone::xz_decompress(xz, text.size()), text);
  // Two streams back to back decode as one run of data.
  EXPECT_EQ(keystone::xz_decompress(xz + empty, text.size()), text);

  // Decoding errors are KindError, which error_of does not catch, so this helper checks the kind
  // as well and returns the message.
  auto lzma_error = [](keystone::BytesView data, uint64_t cap) {
    try {
      keystone::xz_decompress(data, cap);
    } catch (const vq9::KindError& e) {
      EXPECT_EQ(e.kind(), "LZMAError");
      return std::string(e.what());
    }
    ADD_FAILURE() << "nothing thrown";
    return std::string();
  };
  // One byte below the real size is refused, while the exact size was accepted above. The message
  // quotes the cap, not the size of the data.
  EXPECT_EQ(lzma_error(xz, text.size() - 1), "Decompressed data exceeds 4999 bytes");
  // The missing byte belongs to the footer, after all the compressed data, so output that is
  // already complete does not excuse an unfinished stream.
  EXPECT_EQ(lzma_error(xz.substr(0, xz.size() - 1), 1 << 20),
            "Compressed data ended before the end-of-stream marker was reached");
  // No input at all is a truncated stream, not an empty result; input that starts with the wrong
  // bytes gets the format error instead.
  EXPECT_EQ(lzma_error("", 1 << 20), "Compressed data ended before the end-of-stream marker was reached");
  EXPECT_EQ(lzma_error("not xz at all", 1 << 20), "Input format not supported by decoder");
  Bytes flipped = xz;
  flipped[flipped.size() / 2] ^= 0x40;
  // Which check notices the flipped bit depends on where it lands, so any message will do.
  EXPECT_FALSE(lzma_error(flipped, 1 << 20).empty());
  // Presets run from 0 to 9; these are the nearest values outside on either side.
  EXPECT_THROW(keystone::compress_stream("x", 10), std::invalid_argument);
  EXPECT_THROW(keystone::compress_stream("x", -1), std::invalid_argument);
}

TEST(KeystoneXz, LegacyLzmaIsAccepted) {
  lzma_options_lzma opt;
  // lzma_lzma_preset returns true on failure, hence the ASSERT_FALSE.
  ASSERT_FALSE(lzma_lzma_preset(&opt, 1));
  lzma_stream strm = LZMA_STREAM_INIT;
  // Encodes with liblzma directly, because compress_stream writes the xz container and this test
  // needs the older .lzma one.
  ASSERT_EQ(lzma_alone_encoder(&strm, &opt), LZMA_OK);
  const Bytes text = "legacy container\n";
  Bytes out(4096, '\0');
  strm.next_in = reinterpret_cast<const uint8_t*>(text.data());
  strm.avail_in = text.size();
  strm.next_out = reinterpret_cast<uint8_t*>(out.data());
  strm.avail_out = out.size();
  // One call is enough because the 17 bytes of text are all supplied and 4096 bytes of output
  // leave ample room; a full buffer would give LZMA_OK instead of LZMA_STREAM_END.
  ASSERT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
  // avail_out is the space left over, so the difference is the encoded length. Without the cut,
  // the decoder would be handed the zero padding as well.
  out.resize(out.size() - strm.avail_out);
  lzma_end(&strm);
  EXPECT_EQ(keystone::xz_decompress(out, 1 << 20), text);
}

}  // namespace
