// Varints, zigzag varints and vocabularies: byte vectors both ways, reading
// from an offset, the two reader errors, forms that are not the shortest.
#include "codecs/keystone/keystone.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"

namespace {

using keystone::Bytes;

// "AC 02" -> the two bytes 0xAC 0x02.
Bytes hex(const std::string& text) {
  // Builds each byte from two digits and skips spaces wherever they stand: for "AC", 10 * 16 + 12
  // = 172 is written at the second digit and the counters start again.
  Bytes out;
  unsigned value = 0;
  int digits = 0;
  for (char c : text) {
    if (c == ' ') continue;
    value = value * 16 + static_cast<unsigned>(std::stoi(std::string(1, c), nullptr, 16));
    if (++digits == 2) {
      out += static_cast<char>(value);
      value = 0;
      digits = 0;
    }
  }
  return out;
}

// Gives long runs of one byte, such as the ten 80s of an overlong varint, without spelling them
// out.
Bytes repeat(const std::string& hex_byte, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += hex_byte + " ";
  return hex(text);
}

// The message of the std::invalid_argument that `f` throws; fails the test
// when it throws nothing or a VQ9Error (the varint errors are the plain kind).
template <typename F>
std::string plain_error(F&& f) {
  // Handlers are tried in order, so the VQ9Error one stands first; otherwise such an error could
  // pass as the plain kind wherever it is also an invalid_argument.
  try {
    f();
  } catch (const vq9::VQ9Error& e) {
    ADD_FAILURE() << "expected a plain invalid_argument, got VQ9Error: " << e.what();
    return e.what();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  ADD_FAILURE() << "nothing thrown";
  return "";
}

// The first value that needs a tenth byte: nine bytes carry 9 * 7 = 63 bits, enough for P63 - 1.
constexpr uint64_t P63 = uint64_t{1} << 63;
constexpr uint64_t MAX64 = std::numeric_limits<uint64_t>::max();

struct UnsignedVector {
  uint64_t value;
  const char* bytes;
};

// Seven bits per byte, lowest group first: 300 = 2 * 128 + 44, so 44 with the continuation bit
// gives AC, then 02. The pairs 127/128, 16383/16384 and P63 - 1/P63 sit on either side of a length
// step.
const UnsignedVector kUnsigned[] = {
    {0, "00"},
    {1, "01"},
    {127, "7F"},
    {128, "80 01"},
    {255, "FF 01"},
    {300, "AC 02"},
    {16383, "FF 7F"},
    {16384, "80 80 01"},
    {4294967295ULL, "FF FF FF FF 0F"},
    {P63 - 1, "FF FF FF FF FF FF FF FF 7F"},
    {P63, "80 80 80 80 80 80 80 80 80 01"},
    {MAX64, "FF FF FF FF FF FF FF FF FF 01"},
};

TEST(KeystoneVarint, UnsignedVectorsBothWays) {
  for (const auto& v : kUnsigned) {
    SCOPED_TRACE(v.value);
    const Bytes expected = hex(v.bytes);
    EXPECT_EQ(keystone::encode_varint(v.value), expected);
    // Existing content shows that the append form adds to the buffer and does not replace it.
    Bytes appended = "xy";
    keystone::append_varint(appended, v.value);
    EXPECT_EQ(appended, "xy" + expected);
    auto [value, next] = keystone::decode_varint(expected, 0);
    EXPECT_EQ(value, v.value);
    EXPECT_EQ(next, expected.size());
  }
}

struct SignedVector {
  int64_t value;
  const char* bytes;
};

// Zigzag maps n >= 0 to 2n and n < 0 to -2n - 1, so small magnitudes of either sign stay short:
// 150 becomes 300 (AC 02) and -150 becomes 299 (AB 02). 63 and -64 are the last values to fit one
// byte, and the two extremes fill all ten.
const SignedVector kSigned[] = {
    {0, "00"},
    {-1, "01"},
    {1, "02"},
    {-2, "03"},
    {2, "04"},
    {63, "7E"},
    {-64, "7F"},
    {64, "80 01"},
    {-65, "81 01"},
    {150, "AC 02"},
    {-150, "AB 02"},
    {std::numeric_limits<int64_t>::min(), "FF FF FF FF FF FF FF FF FF 01"},
    {std::numeric_limits<int64_t>::max(), "FE FF FF FF FF FF FF FF FF 01"},
};

TEST(KeystoneVarint, SignedVectorsBothWays) {
  for (const auto& v : kSigned) {
    SCOPED_TRACE(v.value);
    const Bytes expected = hex(v.bytes);
    EXPECT_EQ(keystone::encode_signed_varint(v.value), expected);
    Bytes appended = "z";
    keystone::append_signed_varint(appended, v.value);
    EXPECT_EQ(appended, "z" + expected);
    auto [value, next] = keystone::decode_signed_varint(expected, 0);
    EXPECT_EQ(value, v.value);
    EXPECT_EQ(next, expected.size());
    // Checks the mapping without the varint around it, so a failure here points at zigzag and not
    // at the byte coding.
    EXPECT_EQ(keystone::unzigzag(keystone::zigzag(v.value)), v.value);
  }
}

// Around every power of two: the shortest form (ceil(bits / 7) bytes, the
// continuation bit on all but the last) and an exact round trip.
TEST(KeystoneVarint, ShortestFormAroundEveryPowerOfTwo) {
  // MAX64 is listed by hand because the loop gets no higher than 2^63 + 1. Repeats such as 0,
  // which also comes from k = 0, do no harm.
  std::vector<uint64_t> values = {0, MAX64};
  for (int k = 0; k < 64; ++k) {
    uint64_t p = uint64_t{1} << k;
    values.insert(values.end(), {p - 1, p, p + 1});
  }
  for (uint64_t v : values) {
    SCOPED_TRACE(v);
    const Bytes b = keystone::encode_varint(v);
    size_t bits = 0;
    for (uint64_t x = v; x; x >>= 1) ++bits;
    // Zero has no significant bits, so the formula would give 0 bytes, yet it takes one. At the
    // other end 64 bits give 70 / 7 = 10 bytes.
    EXPECT_EQ(b.size(), bits == 0 ? 1u : (bits + 6) / 7);
    // Written as i + 1 < size, so no unsigned subtraction is needed to leave out the last byte.
    for (size_t i = 0; i + 1 < b.size(); ++i) EXPECT_NE(static_cast<unsigned char>(b[i]) & 0x80, 0);
    EXPECT_EQ(static_cast<unsigned char>(b.back()) & 0x80, 0);
    EXPECT_EQ(keystone::decode_varint(b, 0), std::make_pair(v, b.size()));

    // The same bits read as signed, and their negation. The negation is done on the unsigned
    // value, where it wraps by definition; negating the smallest int64_t directly would overflow.
    for (int64_t s : {static_cast<int64_t>(v), static_cast<int64_t>(0 - v)}) {
      const Bytes sb = keystone::encode_signed_varint(s);
      EXPECT_EQ(keystone::decode_signed_varint(sb, 0), std::make_pair(s, sb.size()));
    }
  }
}

TEST(KeystoneVarint, ReadsFromPosAndReturnsTheNextPos) {
  EXPECT_EQ(keystone::decode_varint(hex("AC 02"), 0), std::make_pair(uint64_t{300}, size_t{2}));
  // The returned position counts from the start of the buffer: 3, not the varint's own length of
  // 2.
  EXPECT_EQ(keystone::decode_varint(hex("05 AC 02"), 1), std::make_pair(uint64_t{300}, size_t{3}));
  // Bytes after the varint are not part of it.
  EXPECT_EQ(keystone::decode_varint(hex("AC 02 FF FF"), 0), std::make_pair(uint64_t{300}, size_t{2}));

  // Back-to-back fields, each read at the previous next_pos.
  Bytes buf;
  // Lengths of 1, 2, 10, 1 and 2 bytes, so one wrong next_pos throws off the fields after it.
  const std::vector<uint64_t> fields = {0, 300, MAX64, 127, 128};
  for (uint64_t f : fields) keystone::append_varint(buf, f);
  // Nothing in the bytes marks a varint as signed; the reader has to use the matching decoder. -65
  // is stored as 129 (81 01), which the unsigned decoder would return as 129.
  keystone::append_signed_varint(buf, -65);
  size_t pos = 0;
  for (uint64_t f : fields) {
    auto [value, next] = keystone::decode_varint(buf, pos);
    EXPECT_EQ(value, f);
    pos = next;
  }
  auto [s, end] = keystone::decode_signed_varint(buf, pos);
  EXPECT_EQ(s, -65);
  EXPECT_EQ(end, buf.size());
}

TEST(KeystoneVarint, ReaderErrors) {
  struct Case {
    Bytes buf;
    size_t pos;
    const char* message;
  };
  // Running out of bytes is told apart from running too long: nine FF bytes could still be
  // completed, but a tenth byte has room for bit 63 alone, so anything above 01 there is refused.
  // A start position at or past the end counts as truncated.
  const Case cases[] = {
      {"", 0, "truncated varint"},
      {hex("80"), 0, "truncated varint"},
      {hex("01"), 1, "truncated varint"},  // pos == length
      {hex("01"), 7, "truncated varint"},  // pos past the end
      {hex("05 AC"), 1, "truncated varint"},
      {repeat("FF", 9), 0, "truncated varint"},
      // The tenth byte with its continuation bit set, whatever follows.
      {repeat("80", 10) + hex("01"), 0, "varint too long"},
      {repeat("80", 10), 0, "varint too long"},
      {repeat("FF", 10) + hex("01"), 0, "varint too long"},
      // A tenth byte above 01 would need more than 64 bits.
      {repeat("FF", 9) + hex("7F"), 0, "varint too long"},
      {repeat("FF", 9) + hex("02"), 0, "varint too long"},
      {repeat("80", 9) + hex("02"), 0, "varint too long"},
      {hex("00") + repeat("FF", 9) + hex("03"), 1, "varint too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(vq9::Bytes("case at pos ") + std::to_string(c.pos) + " of " + std::to_string(c.buf.size()) + " bytes");
    EXPECT_EQ(plain_error([&] { keystone::decode_varint(c.buf, c.pos); }), c.message);
    // The signed reader must report the same text, so callers see one set of errors for both
    // forms.
    EXPECT_EQ(plain_error([&] { keystone::decode_signed_varint(c.buf, c.pos); }), c.message);
  }
}

TEST(KeystoneVarint, AcceptsFormsThatAreNotTheShortest) {
  struct Case {
    const char* bytes;
    uint64_t value;
    size_t next;
  };
  // Padding groups of zero bits add nothing: 81 80 00 is 1 + 0 + 0, and all three bytes are
  // consumed. Re-encoding such input therefore need not give the same bytes back; 80 00 reads as
  // 0, which is written as 00. A tenth byte of 00 is accepted as well.
  const Case cases[] = {
      {"80 00", 0, 2},
      {"FF 00", 127, 2},
      {"81 80 00", 1, 3},
      {"80 80 80 80 80 80 80 80 80 00", 0, 10},
      {"80 80 80 80 80 80 80 80 80 01", P63, 10},
      {"FF FF FF FF FF FF FF FF FF 01", MAX64, 10},
      {"FF FF FF FF FF FF FF FF FF 00", P63 - 1, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(keystone::decode_varint(hex(c.bytes), 0), std::make_pair(c.value, c.next));
  }
}

TEST(KeystoneVocab, VectorsBothWays) {
  struct Case {
    std::vector<std::string> entries;
    Bytes bytes;
  };
  // A varint count, then each entry followed by a zero byte. Empty and repeated entries are kept
  // as they stand, so an empty entry costs just its zero byte and the order of the list is the
  // order of the ids.
  const Case cases[] = {
      {{}, hex("00")},
      {{"a", "bc"}, hex("02 61 00 62 63 00")},
      {{"\xc3\xa9"}, hex("01 C3 A9 00")},
      {{"5", "x"}, hex("02 35 00 78 00")},
      {{""}, hex("01 00")},
      {{"", "", "q"}, hex("03 00 00 71 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries.size());
    EXPECT_EQ(keystone::encode_vocab(c.entries), c.bytes);
    auto [entries, next] = keystone::decode_vocab(c.bytes, 0);
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(next, c.bytes.size());
  }
}

TEST(KeystoneVocab, TwoHundredEntriesAndReadingAtAnOffset) {
  std::vector<std::string> entries;
  // 200 entries push the count into two bytes: 200 = 128 + 72, written as C8 01. The entries
  // therefore start at offset 2.
  for (int i = 0; i < 200; ++i) entries.push_back(std::to_string(i));
  const Bytes vocab = keystone::encode_vocab(entries);
  EXPECT_EQ(vocab.substr(0, 2), hex("C8 01"));
  EXPECT_EQ(vocab.substr(2, 2), Bytes("0\0", 2));

  // Read at an offset inside a larger buffer; the bytes after it are left alone.
  const Bytes buf = "head" + vocab + "tail";
  auto [read, next] = keystone::decode_vocab(buf, 4);
  EXPECT_EQ(read, entries);
  // As with varints, the position returned is one in the whole buffer, so the 4 bytes of "head"
  // are included.
  EXPECT_EQ(next, 4 + vocab.size());
  EXPECT_EQ(buf.substr(next), "tail");
}

TEST(KeystoneVocab, EntryWithAZeroByteIsRefused) {
  // The length 3 keeps the inner zero byte; without it the string would be just "a" and would be
  // accepted. As zero ends an entry, "a\0b" would read back as two entries.
  EXPECT_THROW(keystone::encode_vocab({"ok", std::string("a\0b", 3)}), std::invalid_argument);
  EXPECT_THROW(keystone::encode_vocab({std::string(1, '\0')}), std::invalid_argument);
}

TEST(KeystoneVocab, ShortInputsAreRefused) {
  struct Case {
    Bytes buf;
    const char* message;
  };
  // Each entry takes at least its zero byte, so a count above the number of bytes left cannot be
  // met: 3 entries in 2 bytes is refused at once. A count of 1 with one byte left passes that
  // check and fails later, when the entry turns out to have no zero byte. Errors in the count
  // itself keep the varint messages.
  const Case cases[] = {
      {"", "truncated varint"},
      {hex("80"), "truncated varint"},
      {hex("02 61 00 62 63"), "truncated vocabulary"},
      {hex("01 61"), "truncated vocabulary"},
      {hex("03 00 00"), "vocabulary count exceeds input size"},
      // A count near 2^64 is refused before anything is reserved.
      {repeat("FF", 9) + hex("01"), "vocabulary count exceeds input size"},
      {repeat("80", 10) + hex("01"), "varint too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(plain_error([&] { keystone::decode_vocab(c.buf, 0); }), c.message);
  }
}

}  // namespace
