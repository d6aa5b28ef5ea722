/*
 * Checks that a zlib stream can be split, with its uncompressed data at hand, into a plan from
 * which the same stream is rebuilt byte for byte. image_rows makes repeatable input and
 * deflate_with compresses it under chosen settings; plan_zlib then takes stream and data, and
 * replay hands the plan's four parts through a PlanCursor to replay_zlib. The tests cover exact
 * rebuilding, refusal of streams that do not match their data, and damaged plans, which must end
 * in std::invalid_argument or in output within the size limit.
 */
#include "codecs/docweave/deflate_recode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/compressor_libs.h"

namespace {

using docweave::DeflatePlan;
using docweave::PlanCursor;
using vq9::Bytes;

// zlib at any settings, fed `step` bytes at a time with `flush` after each
// piece: block cuts and empty stored blocks a plain call never makes.
Bytes deflate_with(const Bytes& data, int level, int mem_level, int strategy, size_t step = 0, int flush = Z_NO_FLUSH) {
  const vq9::ZlibApi& z = vq9::zlib();
  z_stream s{};
  EXPECT_EQ(z.deflate_init2(&s, level, Z_DEFLATED, 15, mem_level, strategy), Z_OK);
  // The buffer is not enlarged later, so it must hold the whole stream from the start. Flushes add
  // bytes of their own, hence 8 more per full step: 36120 bytes in steps of 5000 get 7 * 8 = 56.
  Bytes out(data.size() + data.size() / 8 + 4096 + (step ? data.size() / step * 8 : 0), '\0');
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  size_t pos = 0;
  if (step == 0) step = data.size();
  while (pos < data.size()) {
    const size_t n = std::min(step, data.size() - pos);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
    s.avail_in = static_cast<uInt>(n);
    pos += n;
    // pos already includes this piece, so only the last one is sent with Z_FINISH: 36120 bytes in
    // steps of 5000 make seven calls with `flush` and an eighth, of 1120 bytes, that must end the
    // stream.
    EXPECT_EQ(z.deflate(&s, pos < data.size() ? flush : Z_FINISH), pos < data.size() ? Z_OK : Z_STREAM_END);
  }
  // The loop does not run for empty data, yet a valid stream still needs its finishing call.
  if (data.empty()) {
    EXPECT_EQ(z.deflate(&s, Z_FINISH), Z_STREAM_END);
  }
  out.resize(s.total_out);
  z.deflateEnd(&s);
  return out;
}

Bytes replay(const Bytes& data, const DeflatePlan& plan, uint64_t max_size) {
  PlanCursor c{plan.layout, plan.runs, plan.lens, plan.dists};
  Bytes out;
  docweave::replay_zlib(data, c, max_size, out);
  EXPECT_EQ(c.layout_pos, plan.layout.size());
  EXPECT_EQ(c.runs_pos, plan.runs.size());
  EXPECT_EQ(c.dists_pos, plan.dists.size());
  return out;
}

// Rows of a small image: filter bytes, gradients and repeats, so that
// matches of every length and near and far distances occur.
Bytes image_rows(size_t rows, size_t width, unsigned seed) {
  // mt19937 gives the same sequence for the same seed, so a failure can be repeated. A row takes 1
  // + width bytes: 120 rows of width 300 make 36120.
  std::mt19937 rng(seed);
  Bytes out;
  for (size_t y = 0; y < rows; ++y) {
    out += static_cast<char>(y % 5);
    for (size_t x = 0; x < width; ++x)
      out += static_cast<char>(rng() % 9 == 0 ? rng() : (x * y / 7 + (x % 13 == 0 ? rng() % 3 : 0)));
  }
  return out;
}

TEST(DeflatePlan, RebuildsStreamsOfAnyDeflaterChoice) {
  const Bytes rows = image_rows(120, 300, 3);
  struct Case {
    const char* name;
    Bytes data;
    int level, mem_level, strategy;
    size_t step;
    int flush;
  };
  const std::vector<Case> cases = {
      {"small memory level", rows, 6, 3, Z_DEFAULT_STRATEGY, 0, Z_NO_FLUSH},
      {"fastest, many blocks", rows + rows + rows, 1, 1, Z_DEFAULT_STRATEGY, 0, Z_NO_FLUSH},
      {"fixed codes", rows, 9, 8, Z_FIXED, 0, Z_NO_FLUSH},
      {"stored blocks", rows, 0, 8, Z_DEFAULT_STRATEGY, 0, Z_NO_FLUSH},
      {"sync flushes (empty stored blocks)", rows, 7, 5, Z_DEFAULT_STRATEGY, 5000, Z_SYNC_FLUSH},
      {"full flushes", rows, 4, 8, Z_FILTERED, 3333, Z_FULL_FLUSH},
      {"run lengths only", Bytes(70000, 'a') + rows, 3, 8, Z_RLE, 0, Z_NO_FLUSH},
      {"empty data", "", 6, 8, Z_DEFAULT_STRATEGY, 0, Z_NO_FLUSH},
  };
  for (const Case& c : cases) {
    const Bytes z = deflate_with(c.data, c.level, c.mem_level, c.strategy, c.step, c.flush);
    const std::optional<DeflatePlan> plan = docweave::plan_zlib(z, c.data);
    ASSERT_TRUE(plan) << c.name;
    EXPECT_EQ(replay(c.data, *plan, z.size()), z) << c.name;
    // The plan should not outgrow the stream it replaces; the 64 spare bytes leave room for tiny
    // streams, such as that of empty data.
    EXPECT_LT(plan->layout.size() + plan->runs.size() + plan->lens.size() + plan->dists.size(), z.size() + 64)
        << c.name;
  }
}

TEST(DeflatePlan, StreamsThatDoNotFitAreNotPlanned) {
  const Bytes rows = image_rows(40, 200, 5);
  const Bytes z = deflate_with(rows, 5, 8, Z_DEFAULT_STRATEGY);
  // The untouched pair must be accepted first, or the refusals below would prove nothing about the
  // changes made.
  ASSERT_TRUE(docweave::plan_zlib(z, rows));
  Bytes other_data = rows;
  other_data[100] ^= 1;
  Bytes bad_check = z;
  bad_check.back() ^= 1;
  Bytes flipped = z;
  flipped[z.size() / 2] ^= 0x10;
  Bytes dictionary = z;
  // 0x20 is the FDICT bit in the second byte of a zlib header.
  dictionary[1] = static_cast<char>(dictionary[1] | 0x20);
  const std::vector<std::pair<const char*, std::pair<Bytes, Bytes>>> cases = {
      {"data differs", {z, other_data}},
      {"data longer", {z, rows + "x"}},
      {"check value wrong", {bad_check, rows}},
      {"bytes after the check value", {z + "junk", rows}},
      {"truncated", {z.substr(0, z.size() - 9), rows}},
      {"damaged body", {flipped, rows}},
      {"preset dictionary flag", {dictionary, rows}},
      {"too short", {z.substr(0, 3), rows}},
  };
  for (const auto& [name, c] : cases) EXPECT_FALSE(docweave::plan_zlib(c.first, c.second)) << name;
}

TEST(DeflatePlan, DamagedPlansAreRefusedAndBounded) {
  const Bytes rows = image_rows(60, 200, 9);
  const Bytes z = deflate_with(rows, 6, 4, Z_DEFAULT_STRATEGY, 4000, Z_SYNC_FLUSH);
  const std::optional<DeflatePlan> good = docweave::plan_zlib(z, rows);
  ASSERT_TRUE(good);
  std::mt19937 rng(13);
  for (int round = 0; round < 2000; ++round) {
    DeflatePlan p = *good;
    Bytes* parts[] = {&p.layout, &p.runs, &p.lens, &p.dists};
    // Refers into the copy p, so the damage of one round does not carry over to the next.
    Bytes& b = *parts[rng() % 4];
    if (b.empty()) continue;
    if (rng() % 2)
      b[rng() % b.size()] = static_cast<char>(rng());
    else
      b.resize(rng() % b.size());
    PlanCursor c{p.layout, p.runs, p.lens, p.dists};
    Bytes out;
    try {
      // A damaged plan may still replay, for instance when the new byte equals the old one, so
      // success is allowed as long as the output stays within z.size(). An exception of another
      // type fails the test.
      docweave::replay_zlib(rows, c, z.size(), out);
      EXPECT_LE(out.size(), z.size());
    } catch (const std::invalid_argument&) {
    }
  }
}

}  // namespace
