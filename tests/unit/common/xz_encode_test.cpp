// The shared xz encoder against liblzma's preset encoder driven directly.
#include "common/xz_encode.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/encoder_memory.h"
#include "common/xz_dictionary.h"

namespace vq9 {
namespace {

// The stream of lzma_easy_encoder for `preset`, read out in small pieces.
Bytes easy_stream(BytesView data, int preset) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_easy_encoder(&strm, static_cast<uint32_t>(preset), LZMA_CHECK_CRC64) != LZMA_OK) throw std::bad_alloc();
  // Frees the encoder's memory on the return as well as on the throw in the loop.
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&strm, lzma_end);
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
  Bytes out;
  // The whole input is set before the first call, so LZMA_FINISH is right from the start and is
  // repeated until the stream ends.
  for (;;) {
    uint8_t piece[100];
    strm.next_out = piece;
    strm.avail_out = sizeof piece;
    const lzma_ret r = lzma_code(&strm, LZMA_FINISH);
    // Keep the bytes before looking at the status, because the call that returns LZMA_STREAM_END
    // can also deliver the last of them. With 30 bytes of the piece left unused, 70 are appended.
    out.append(reinterpret_cast<const char*>(piece), sizeof piece - strm.avail_out);
    if (r == LZMA_STREAM_END) return out;
    if (r != LZMA_OK) throw std::runtime_error("reference encoder failed");
  }
}

std::vector<Bytes> inputs() {
  Bytes text;
  for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i * 7919 % 1013) + " of the log\n";
  Bytes noise(70000, '\0');
  uint32_t x = 12345;
  // The product wraps at 32 bits. The top byte is used because the low bits of such a generator
  // repeat after short periods.
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  return {"", "a", text, noise};
}

TEST(XzEncode, SameStreamAsThePresetEncoderAndItsSize) {
  for (const Bytes& data : inputs()) {
    for (int preset : {0, 1, 6}) {
      SCOPED_TRACE(std::to_string(data.size()) + " bytes, preset " + std::to_string(preset));
      const lzma_options_lzma opt = xz_preset_options(preset);
      const Bytes expected = easy_stream(data, preset);
      EXPECT_EQ(xz_encode(data, opt), expected);
      EXPECT_EQ(xz_encode(data, opt, xz_failure, encoder_allocator()), expected);
      EXPECT_EQ(xz_encoded_size(data, opt), expected.size());

      lzma_options_lzma fitted = opt;
      // The dictionary size is recorded in the stream and can affect matches, so the fitted size
      // is compared with an encode under the same fitted options, not with the preset's stream.
      fitted.dict_size = fitted_xz_dictionary(opt.dict_size, data.size());
      EXPECT_EQ(xz_encoded_size(data, fitted, xz_failure, encoder_allocator()), xz_encode(data, fitted).size());
    }
  }
}

TEST(XzEncode, BelowALimitTheSameStreamElseNothing) {
  for (const Bytes& data : inputs()) {
    const lzma_options_lzma opt = xz_preset_options(6);
    const Bytes full = xz_encode(data, opt);
    const uint64_t n = full.size();
    // The limit is exclusive: a stream of exactly n bytes is refused at n and returned at n + 1.
    // An xz stream has a header and footer even for empty input, where n is 32, so n - 1 cannot
    // wrap.
    for (uint64_t limit : {uint64_t{0}, uint64_t{1}, n / 2, n - 1, n, n + 1, uint64_t{1} << 40}) {
      SCOPED_TRACE(std::to_string(data.size()) + " bytes, limit " + std::to_string(limit));
      const std::optional<Bytes> got = xz_encode_below(data, opt, limit, xz_failure, encoder_allocator());
      if (n < limit) {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, full);
      } else {
        EXPECT_FALSE(got.has_value());
      }
    }
  }
}

TEST(XzEncode, PresetOutsideRangeIsRefused) {
  // The nearest values on either side of the valid presets 0 to 9.
  for (int preset : {-1, 10}) {
    try {
      xz_preset_options(preset);
      ADD_FAILURE() << preset;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid compression preset: " + std::to_string(preset));
    }
  }
}

TEST(XzEncode, EncoderFailureRaisesTheCallersError) {
  lzma_options_lzma bad = xz_preset_options(1);
  bad.lc = 4;
  bad.lp = 4;  // lc + lp above 4: LZMA2 refuses the options
  for (bool size_only : {false, true}) {
    try {
      // The two calls return different types, so both are cast to void to share one conditional
      // expression.
      size_only ? (void)xz_encoded_size("data", bad) : (void)xz_encode("data", bad);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "xz initialisation failed (" + std::to_string(LZMA_OPTIONS_ERROR) + ")");
    }
  }
  // The callback hands back the exception to raise. A logic_error is not a runtime_error, so
  // catching it below proves that the caller's error replaced the default one.
  auto mine = [](XzStage stage, lzma_ret status) {
    return std::make_exception_ptr(
        std::logic_error(stage == XzStage::init ? "init " + std::to_string(status) : "code"));
  };
  EXPECT_THROW(
      {
        try {
          xz_encode("data", bad, mine);
        } catch (const std::logic_error& e) {
          EXPECT_EQ(std::string(e.what()), "init " + std::to_string(LZMA_OPTIONS_ERROR));
          // Rethrown after the text is checked, so that EXPECT_THROW still sees the exception and
          // fails if none was raised.
          throw;
        }
      },
      std::logic_error);
}

}  // namespace
}  // namespace vq9
