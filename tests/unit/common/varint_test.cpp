/*
 * Checks the varint writers and readers against each other and against malformed bytes. Values are
 * appended to one buffer and read back through a shared position, so a read that stops early or
 * late also spoils the values after it. The malformed cases go through both the strict and the
 * padded reader, whose answers differ only for the padded zero.
 */
#include "common/varint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vq9 {
namespace {

TEST(Varint, RoundTripsAtEveryGroupBoundary) {
  std::vector<uint64_t> values = {0, 1, 127, 128, 16383, 16384, std::numeric_limits<uint64_t>::max()};
  // Adds 2^bit - 1 for bit 7 to 63, the largest values that fit in one to nine groups of seven
  // bits.
  for (unsigned bit = 7; bit < 64; bit += 7) values.push_back((uint64_t{1} << bit) - 1);
  Bytes out;
  for (uint64_t v : values) append_varint(out, v);
  size_t pos = 0;
  for (uint64_t v : values) {
    uint64_t got = 0;
    ASSERT_EQ(read_varint(out, pos, got), VarintStatus::kOk);
    EXPECT_EQ(got, v);
  }
  EXPECT_EQ(pos, out.size());
  Bytes max;
  append_varint(max, std::numeric_limits<uint64_t>::max());
  // Nine groups hold 63 bits, so bit 63 needs a tenth byte.
  EXPECT_EQ(max.size(), 10u);
}

TEST(Varint, SignedFormsZigzag) {
  const std::vector<int64_t> values = {0, -1, 1, -2, 63, -64, 64, std::numeric_limits<int64_t>::min(),
                                       std::numeric_limits<int64_t>::max()};
  Bytes batch, one_by_one;
  append_signed_varints(batch, values);
  for (int64_t v : values) append_signed_varint(one_by_one, v);
  EXPECT_EQ(batch, one_by_one);
  // Small magnitudes of either sign stay short: -64 maps to 127, one byte, and 64 to 128, two
  // bytes.
  EXPECT_EQ(zigzag(-1), 1u);
  EXPECT_EQ(zigzag(1), 2u);
  size_t pos = 0;
  for (int64_t v : values) {
    uint64_t z = 0;
    ASSERT_EQ(read_varint(batch, pos, z), VarintStatus::kOk);
    EXPECT_EQ(unzigzag(z), v);
  }
}

TEST(Varint, MalformedInputIsReportedNotTrusted) {
  struct Case {
    std::string bytes;
    VarintStatus strict;
    VarintStatus padded;
  };
  const Case cases[] = {
      {"", VarintStatus::kTruncated, VarintStatus::kTruncated},
      {"\x80", VarintStatus::kTruncated, VarintStatus::kTruncated},
      {std::string(9, '\xff'), VarintStatus::kTruncated, VarintStatus::kTruncated},
      // Ten bytes whose last carries more than bit 63.
      {std::string(9, '\xff') + "\x02", VarintStatus::kTooLong, VarintStatus::kTooLong},
      // A padded zero: eleven bytes, the value 0.
      {std::string(10, '\x80') + std::string(1, '\0'), VarintStatus::kTooLong, VarintStatus::kOk},
      // Padding after a full value is still refused past 64 bits.
      {std::string(10, '\x80') + "\x01", VarintStatus::kTooLong, VarintStatus::kTooLong},
  };
  for (const Case& c : cases) {
    uint64_t v = 0;
    size_t pos = 0;
    EXPECT_EQ(read_varint(c.bytes, pos, v), c.strict) << c.bytes.size();
    // The strict read may have moved pos, so the padded read starts again at the first byte.
    pos = 0;
    EXPECT_EQ(read_padded_varint(c.bytes, pos, v), c.padded) << c.bytes.size();
    if (c.padded == VarintStatus::kOk) {
      EXPECT_EQ(v, 0u);
    }
  }
}

}  // namespace
}  // namespace vq9
