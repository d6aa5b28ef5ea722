// Prediction methods: the exact residuals and parameter blocks of small
// columns, round trips over many lengths and value ranges, and the
// decoders' refusals of damaged parameter blocks.
#include "engines/tunewell/methods.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/errors.h"
#include "test_util.h"

namespace {

using namespace tunewell;
using tunewell_test::hex;
using tunewell_test::kMax;
using tunewell_test::kMin;

TEST(TunewellMethods, DifferenceResiduals) {
  struct Case {
    Column x, delta, ddelta;
  };
  const Case cases[] = {
      {{5, 7, 9, 11}, {5, 2, 2, 2}, {5, -3, 0, 0}},
      {{1, 2, 3}, {1, 1, 1}, {1, 0, 0}},
      {{42}, {42}, {42}},
      {{kMax, kMin}, {kMax, 1}, {kMax, static_cast<int64_t>(uint64_t{1} - uint64_t(kMax))}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m_delta_e(c.x).residuals, c.delta);
    EXPECT_EQ(ddelta_pack(c.x), c.ddelta);
    EXPECT_EQ(m_delta_d("", c.delta, c.x.size()), c.x);
    EXPECT_EQ(ddelta_unpack(c.ddelta), c.x);
  }
  EXPECT_THROW(m_delta_e(Column{}), std::exception);
  EXPECT_THROW(ddelta_pack(Column{}), std::exception);
  EXPECT_TRUE(m_identity_e(Column{}).residuals.empty());
}

TEST(TunewellMethods, ArLpcConstantColumnAndShortColumns) {
  for (int64_t c : {int64_t{7}, int64_t{-123456}, (int64_t{1} << 40) + 3}) {
    const Column x(10, c);
    const Encoded e = m_arlpc_e(x);
    EXPECT_EQ(e.params, hex("04 80 10 80 10 80 10 80 10")) << c;
    EXPECT_EQ(e.residuals, (Column{c, c, c, c, 0, 0, 0, 0, 0, 0})) << c;
  }
  const Encoded zero = m_arlpc_e(Column(9, 0));
  EXPECT_EQ(zero.params, hex("04 00 00 00 00"));
  for (size_t n = 0; n <= 6; ++n) {
    const Column x = tunewell_test::random_column(n, -50, 50, 1);
    const Encoded e = m_arlpc_e(x);
    EXPECT_TRUE(e.params.empty());
    EXPECT_EQ(e.residuals, x);
  }
  // Seven values: three equations for four unknowns, still exact.
  const Column seven{3, 9, -4, 100, 17, 17, -2};
  const Encoded e = m_arlpc_e(seven);
  EXPECT_EQ(m_arlpc_d(e.params, e.residuals, 7), seven);
}

TEST(TunewellMethods, ArLpcDecoderHonoursStoredOrderAndHalves) {
  // p = 1, weight 1.0.
  EXPECT_EQ(m_arlpc_d(hex("01 80 40"), Column{10, 1, 1, 1}, 4), (Column{10, 11, 12, 13}));
  // Weight 0.5: 5 -> 2.5 -> 2, 3 -> 1.5 -> 2, -3 -> -1.5 -> -2; zero residuals
  // show the predictions themselves.
  EXPECT_EQ(m_arlpc_d(hex("01 80 20"), Column{5, 0}, 2), (Column{5, 2}));
  EXPECT_EQ(m_arlpc_d(hex("01 80 20"), Column{3, 0}, 2), (Column{3, 2}));
  EXPECT_EQ(m_arlpc_d(hex("01 80 20"), Column{-3, 0}, 2), (Column{-3, -2}));
  // n below the order: the residuals themselves.
  EXPECT_EQ(m_arlpc_d(hex("04 00 00 00 00"), Column{8, 9}, 2), (Column{8, 9}));
}

TEST(TunewellMethods, FftExactBlocks) {
  Encoded e = m_fft_e(Column{5});
  EXPECT_EQ(e.params, hex("01 00 00 00 01 00 00 00 00 0A 00"));
  EXPECT_EQ(e.residuals, Column{0});
  e = m_fft_e(Column{3, 1});
  EXPECT_EQ(e.params, hex("02 00 00 00 02 00 00 00 00 02 08 04 00 00"));
  EXPECT_EQ(e.residuals, (Column{0, 0}));
  e = m_fft_e(Column(50, 7));
  EXPECT_EQ(e.params.substr(0, 8), hex("1A 00 00 00 0C 00 00 00"));
  EXPECT_EQ(e.residuals, Column(50, 0));
  EXPECT_THROW(m_fft_e(Column{}), std::exception);
}

TEST(TunewellMethods, EveryMethodRoundTrips) {
  std::vector<Column> columns;
  for (size_t n : {1, 2, 3, 7, 8, 13, 22, 23, 24, 97, 128, 257, 1000})
    columns.push_back(tunewell_test::signal_column(n, static_cast<unsigned>(n)));
  columns.push_back(tunewell_test::random_column(301, kMin, kMax, 3));  // full range
  columns.push_back(tunewell_test::random_column(64, -(int64_t{1} << 62), int64_t{1} << 62, 4));
  columns.push_back(Column{kMax, kMin, kMax, kMin, kMax, kMin, kMax, kMin});  // alternating extremes
  for (const Column& x : columns) {
    for (int id = 0; id < kMethodCount; ++id) {
      const Method& m = METHODS(id);
      Encoded e;
      try {
        e = m.encode(x);
      } catch (const std::exception&) {
        continue;  // a method may decline a column; the bake-off skips it
      }
      ASSERT_EQ(e.residuals.size(), x.size());
      if (id == kArLpc && e.params.empty()) {  // short column: identity's result, never chosen
        EXPECT_EQ(e.residuals, x);
        continue;
      }
      EXPECT_EQ(m.decode(e.params, e.residuals, x.size()), x) << m.name << " n=" << x.size();
    }
  }
}

TEST(TunewellMethods, DecodersRefuseDamagedBlocks) {
  const Column r{1, 2, 3};
  struct Case {
    int method;
    std::string params;
  };
  const Case cases[] = {
      {kArLpc, ""},                                                           // no order byte
      {kArLpc, hex("04 80 10 80")},                                           // fewer than p coefficients
      {kFftSparse, hex("02 00 00 00")},                                       // shorter than 8 bytes
      {kFftSparse, hex("02 00 00 00 02 00 00 00 00")},                        // m bins announced, one present
      {kFftSparse, hex("02 00 00 00 01 00 00 00 04 02 00")},                  // bin 2 with nf = 2
      {kFftSparse, hex("02 00 00 00 01 00 00 00 01 02 00")},                  // negative bin
      {kFftSparse, hex("02 00 00 00 FF 00 00 00") + std::string(800, '\0')},  // more bins than a column uses
  };
  for (const Case& c : cases) EXPECT_THROW(METHODS(c.method).decode(c.params, r, 3), vq9::VQ9Error) << c.method;
  EXPECT_THROW(METHODS(5), std::out_of_range);
}

TEST(TunewellMethods, SpectralModelIgnoresBinsAboveHalf) {
  // Bin 3 of a 4-value column lies above n/2 and plays no part.
  EXPECT_EQ(spectral_model(4, Column{0, 3}, Column{8, 100}, Column{0, 5}), (Column{2, 2, 2, 2}));
  // The last of repeated bins counts.
  EXPECT_EQ(spectral_model(2, Column{0, 0}, Column{2, 6}, Column{0, 0}), (Column{3, 3}));
}

}  // namespace
