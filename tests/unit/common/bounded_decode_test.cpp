/*
 * Checks that decompression under an output limit returns the original data for seven formats and
 * reports failures as one exception type with a specific fault. encode packs a sample with the
 * matching compressor, with_cap builds the limits, and fault_of turns an expected exception into a
 * value to compare. The parameterized tests run the same steps on each format through three entry
 * points: a whole result, pieces passed to a callback, and a caller's buffer. Separate tests cover
 * concatenated streams, declared sizes and the error kinds of xz.
 */
#include "common/bounded_decode.h"

#include <gtest/gtest.h>
#include <lzma.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <string>
#include <vector>

#include "common/compressor_libs.h"
#include "common/xz_encode.h"

namespace vq9 {
namespace {

// A raw LZMA2 stream has no header to record its dictionary size, so the encoder in lzma2_raw and
// the decoder options in with_cap share this value.
constexpr uint32_t kDict = 1 << 20;

Bytes lzma2_raw(BytesView data) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  opt.dict_size = kDict;
  // The LZMA_VLI_UNKNOWN entry ends the chain. The chain holds a pointer to opt, which must
  // therefore live until the encode call is done.
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  // Leaves room for data that does not shrink. The fixed 256 bytes serve empty input, which still
  // produces an end marker.
  Bytes out(data.size() + data.size() / 16 + 256, '\0');
  size_t pos = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                   reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()),
            LZMA_OK);
  out.resize(pos);
  return out;
}

Bytes zstd_frame(BytesView data, bool magicless) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  // ZSTD_c_format is an experimental parameter, visible only because ZSTD_STATIC_LINKING_ONLY is
  // defined ahead of zstd.h.
  if (magicless) ZSTD_CCtx_setParameter(c, ZSTD_c_format, ZSTD_f_zstd1_magicless);
  // ZSTD_compressBound is the worst-case size, so one ZSTD_compress2 call finishes the frame. That
  // call knows the input length and by default records it in the frame header, which the
  // declared-size test relies on.
  Bytes out(ZSTD_compressBound(data.size()), '\0');
  const size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(c);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

Bytes encode(Compression format, BytesView data) {
  switch (format) {
    case Compression::kXz:
      return xz_encode(data, xz_preset_options(6));
    case Compression::kLzma2Raw:
      return lzma2_raw(data);
    case Compression::kZstd:
      return zstd_frame(data, false);
    case Compression::kZstdMagicless:
      return zstd_frame(data, true);
    case Compression::kZlib:
      return zlib_compress(data, 6);
    case Compression::kBzip2:
      return bzip2_compress(data, 9);
    case Compression::kBrotli:
      return brotli_compress(data, 5, 22);
  }
  return {};
}

DecodeOptions with_cap(uint64_t cap) {
  DecodeOptions o;
  o.cap = cap;
  o.lzma2_dict_size = kDict;
  return o;
}

DecodeFault fault_of(Compression format, BytesView data, const DecodeOptions& o) {
  try {
    bounded_decode(format, data, o);
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.format(), format);
    return e.fault();
  }
  // A decode that does not throw is recorded as a failure here; the kCorrupt below only gives the
  // function something to return.
  ADD_FAILURE() << compression_name(format) << ": decoded without a failure";
  return DecodeFault::kCorrupt;
}

Bytes sample() {
  Bytes out;
  // 7919 and 1000 share no factor, so the numbers run 0, 919, 838 and on through all 1000 values,
  // then repeat. The result is 417,800 bytes of compressible text, less than kDict.
  for (int i = 0; i < 20000; ++i) out += "line " + std::to_string(i * 7919 % 1000) + " of a sample\n";
  return out;
}

class BoundedDecode : public ::testing::TestWithParam<Compression> {};

TEST_P(BoundedDecode, WholeStreamingAndExactBufferGiveTheInputBack) {
  const Compression f = GetParam();
  const Bytes data = sample();
  const Bytes packed = encode(f, data);
  // The cap equals the output size, so this also pins down that the cap is inclusive.
  EXPECT_EQ(bounded_decode(f, packed, with_cap(data.size())), data);

  Bytes joined;
  size_t pieces = 0;
  // The last argument, 1000, is an upper bound on a piece, so the 417,800 bytes need at least 418
  // calls.
  bounded_decode_to(f, packed, with_cap(data.size()), [&](Bytes&& p) {
    EXPECT_LE(p.size(), 1000u);
    joined += p;
    ++pieces;
  }, 1000);
  EXPECT_EQ(joined, data);
  EXPECT_GE(pieces, data.size() / 1000);

  Bytes into(data.size(), '\0');
  // The cap of 0 must not matter here: the buffer length states the expected size.
  bounded_decode_into(f, packed, into.data(), into.size(), with_cap(0));
  EXPECT_EQ(into, data);

  // An empty input packs and decodes to nothing.
  EXPECT_EQ(bounded_decode(f, encode(f, ""), with_cap(0)), "");
}

TEST_P(BoundedDecode, OutputOneByteOverTheCapIsRefused) {
  const Compression f = GetParam();
  const Bytes data = sample();
  const Bytes packed = encode(f, data);
  EXPECT_EQ(fault_of(f, packed, with_cap(data.size() - 1)), DecodeFault::kOverCap);
  bool refused = false;
  uint64_t emitted = 0;
  try {
    // Pieces may reach the callback before the refusal, so a caller has to be ready to drop them.
    // Their total must still stay within the cap.
    bounded_decode_to(f, packed, with_cap(data.size() - 1), [&](Bytes&& p) { emitted += p.size(); }, 4096);
  } catch (const DecodeError& e) {
    refused = e.fault() == DecodeFault::kOverCap;
  }
  EXPECT_TRUE(refused);
  EXPECT_LT(emitted, data.size());

  // 16 MiB of zeros under a 64 KiB cap: refused after at most the cap's
  // worth of output (the buffers never pass it).
  const Bytes bomb = encode(f, Bytes(16u << 20, '\0'));
  EXPECT_EQ(fault_of(f, bomb, with_cap(64 << 10)), DecodeFault::kOverCap);
}

TEST_P(BoundedDecode, DamagedInputIsOneDecodeError) {
  const Compression f = GetParam();
  const Bytes data = sample();
  const Bytes packed = encode(f, data);
  // Cut short.
  EXPECT_EQ(fault_of(f, BytesView(packed).substr(0, packed.size() / 2), with_cap(data.size())),
            DecodeFault::kTruncated);
  // Bytes after the end, refused unless the caller allows them.
  const Bytes trailing = packed + "junk";
  EXPECT_EQ(fault_of(f, trailing, with_cap(data.size())), DecodeFault::kTrailing);
  DecodeOptions allow = with_cap(data.size());
  allow.allow_trailing = true;
  EXPECT_EQ(bounded_decode(f, trailing, allow), data);
  // Flipped bytes in the middle: some refusal of the data, never a crash.
  Bytes flipped = packed;
  // Complementing is certain to change each of the 8 bytes, whereas a fixed value could match what
  // is there.
  for (size_t i = packed.size() / 3; i < packed.size() / 3 + 8; ++i) flipped[i] = static_cast<char>(~flipped[i]);
  try {
    Bytes got = bounded_decode(f, flipped, with_cap(data.size()));
    // Raw formats without a check may decode damage to other bytes.
    EXPECT_NE(got, data);
  } catch (const DecodeError& e) {
    // Only the broad code is checked, since the fault depends on the format and on where the
    // damage lands.
    EXPECT_EQ(e.code(), ErrorCode::kCorrupt);
  }
  // A buffer of the wrong size.
  Bytes big(data.size() + 1, '\0'), small(data.size() - 1, '\0');
  // The buffer must match the decoded size exactly: one spare byte is refused with the same fault
  // as one byte too few.
  for (Bytes* b : {&big, &small}) {
    try {
      bounded_decode_into(f, packed, b->data(), b->size(), with_cap(0));
      ADD_FAILURE() << "size mismatch accepted";
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.fault(), DecodeFault::kSizeMismatch);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, BoundedDecode,
                         ::testing::Values(Compression::kXz, Compression::kLzma2Raw, Compression::kZstd,
                                           Compression::kZstdMagicless, Compression::kZlib, Compression::kBzip2,
                                           Compression::kBrotli),
                         [](const auto& info) {
                           // GoogleTest needs a unique name per parameter; the suffix tells the
                           // magicless Zstandard entry from the plain one.
                           return std::string(compression_name(info.param)) +
                                  (info.param == Compression::kZstdMagicless ? "_magicless" : "");
                         });

TEST(BoundedDecodeOptions, ConcatenatedStreamsAreReadToTheEnd) {
  for (Compression f : {Compression::kXz, Compression::kZstd, Compression::kBzip2, Compression::kZlib}) {
    const Bytes both = encode(f, "first ") + encode(f, "second");
    DecodeOptions o = with_cap(100);
    o.concatenated = true;
    EXPECT_EQ(bounded_decode(f, both, o), "first second") << compression_name(f);
  }
}

TEST(BoundedDecodeOptions, DeclaredSizesAreReadAndCheckedBeforeDecoding) {
  const Bytes data = sample();
  // xz keeps the size in the index at the end of the stream, Zstandard in the frame header. zlib
  // has no field for it, so the answer is nullopt, as it is for input that is not in the named
  // format.
  EXPECT_EQ(declared_decoded_size(Compression::kXz, encode(Compression::kXz, data)), data.size());
  EXPECT_EQ(declared_decoded_size(Compression::kZstd, encode(Compression::kZstd, data)), data.size());
  EXPECT_EQ(declared_decoded_size(Compression::kZlib, encode(Compression::kZlib, data)), std::nullopt);
  EXPECT_EQ(declared_decoded_size(Compression::kXz, "not xz"), std::nullopt);
  // An xz stream and a Zstandard frame that declare more than the cap are
  // refused as such.
  for (Compression f : {Compression::kXz, Compression::kZstd}) {
    try {
      bounded_decode(f, encode(f, data), with_cap(10));
      ADD_FAILURE();
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.fault(), DecodeFault::kOverCap);
      // A refusal during decoding has the same fault, so this word in the message is what shows
      // that the declared size was the reason. Rewording the message breaks the test.
      EXPECT_NE(std::string(e.what()).find("declared"), std::string::npos);
    }
  }
}

TEST(BoundedDecodeOptions, XzFailuresCarryTheirKinds) {
  const Bytes packed = encode(Compression::kXz, sample());
  try {
    // The last 20 bytes hold the 12-byte stream footer and at least part of the index, so the
    // input ends early. The 1 GiB cap rules out an over-cap refusal.
    bounded_decode(Compression::kXz, BytesView(packed).substr(0, packed.size() - 20), with_cap(1 << 30));
    ADD_FAILURE();
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.kind(), "EOFError");
    EXPECT_EQ(e.code(), ErrorCode::kCorrupt);
  }
  try {
    // The literal is split because a hex escape takes every hex digit after it and would swallow
    // the 7. The sixth byte is a space where the xz magic has a zero, so this is bad data and not
    // a short file.
    bounded_decode(Compression::kXz, "\xFD" "7zXZ not really", with_cap(1 << 30));
    ADD_FAILURE();
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.kind(), "LZMAError");
  }
}

}  // namespace
}  // namespace vq9
