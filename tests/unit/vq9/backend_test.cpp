// Back-ends: xz, Zstandard and stored payloads both ways, the decode ceiling
// (injected small), damaged, truncated and oversized input, and peer checks
// against the xz and zstd command-line programs.
#include "vq9/backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "codecs/keystone/keystone.h"
#include "common/encoder_memory.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/xz_dictionary.h"

// Checks backend_compress and backend_decompress by building payloads in several ways and
// comparing bytes or exact error messages. Generators make repeatable text, noise and mixed data;
// helpers then encode it directly through liblzma or libzstd, or assemble a frame by hand, so that
// the expected result does not come from the code under test. Failures are read through vq9_error,
// which turns the exception into its message, and the wording tells truncation, corruption and an
// exceeded ceiling apart. The fixture tests at the end write payloads to disk, spawn the
// command-line programs on them and compare in both directions; they skip when a program is not on
// PATH.
extern char** environ;

namespace {

using vq9::Bytes;
using vq9::BytesView;
using vq9::VQ9Error;

// An xorshift generator that keeps the top byte of its state at each step. The same size and seed
// give the same bytes, so a failing case can be repeated, and the result hardly compresses.
Bytes pseudo_random(size_t n, uint64_t seed) {
  Bytes out(n, '\0');
  // An xorshift state of zero stays zero for good. The added 1 lets seed 0 start at 1 instead.
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return out;
}

// Log-like text that compresses well.
Bytes text_data(size_t n) {
  Bytes out;
  for (int i = 0; out.size() < n; ++i)
    out += "2024-05-0" + std::to_string(i % 9) + " host sshd[" + std::to_string(1000 + i * 37 % 5000) +
           "]: Accepted publickey for user" + std::to_string(i % 13) + "\n";
  // The loop stops after a whole line, so the cut usually falls inside the last one. Lines depend
  // only on i, so a shorter text is a prefix of a longer one, and size 0 gives an empty result.
  out.resize(n);
  return out;
}

// A mix of text, binary runs and noise, a few hundred KiB.
Bytes mixed_data() {
  // The parts add up to 304096 bytes. The closing 20000 bytes repeat the opening ones 284096 bytes
  // later, which leaves a long-distance match for an encoder whose window reaches that far.
  Bytes out = text_data(150000);
  for (int i = 0; i < 4096; ++i) out += static_cast<char>(i & 0xFF);
  out += pseudo_random(60000, 7);
  out += Bytes(70000, '\0');
  out += text_data(20000);
  return out;
}

// Byte-exact comparison that reports sizes and the first difference rather
// than dumping both strings.
::testing::AssertionResult same(BytesView got, BytesView want) {
  if (got == want) return ::testing::AssertionSuccess();
  // When one side is a prefix of the other the scan stops at the shorter length, so the reported
  // offset equals that size and points to missing or extra bytes.
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at offset " << i;
}

// The VQ9Error message that `f` throws; any other outcome fails the test.
template <typename F>
std::string vq9_error(F&& f) {
  // The VQ9Error handler has to come first, or a general handler could take the exception and
  // report the wrong type. The failures added here are not fatal: the caller receives an empty
  // string and its own comparison then fails as well.
  try {
    f();
  } catch (const VQ9Error& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected VQ9Error, got " << e.what();
    return "";
  }
  // Reached only when f returned normally, because both handlers return.
  ADD_FAILURE() << "nothing thrown";
  return "";
}

// The reference that backend_compress output is compared with, byte for byte. The buffer has the
// library's worst-case size, so a single call has room for the whole frame and the resize drops
// the unused rest.
Bytes zstd_level(BytesView data, int level) {
  Bytes out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A Zstandard frame through the advanced interface: optionally without the
// content size in its header and with a content checksum.
Bytes zstd_frame(BytesView data, bool with_size, bool with_checksum) {
  // The context is freed by the deleter on return, after ZSTD_compress2 has used the parameters
  // stored in it.
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 3);
  // ZSTD_compress2 is given the whole input and would record its size by default, so the flag must
  // be cleared to get a frame whose length the decoder cannot learn beforehand.
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, with_checksum ? 1 : 0);
  Bytes out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), data.data(), data.size());
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A hand-made Zstandard frame of raw blocks (a 2^window_log window) whose
// header declares `declared` as content size, or no size at all.
Bytes raw_block_frame(BytesView content, std::optional<uint64_t> declared, int window_log = 17) {
  Bytes out("\x28\xB5\x2F\xFD", 4);
  out += static_cast<char>(declared ? 0xC0 : 0x00);  // 8-byte size field or none; not single-segment
  // The upper five bits hold the window exponent minus 10 and the lower three a fraction, left at
  // zero. The default 17 gives 7 << 3 = 0x38, a 128 KiB window; 31 gives 21 << 3 = 0xA8, 2 GiB.
  // Values below 10 cannot be expressed.
  out += static_cast<char>((window_log - 10) << 3);
  if (declared)
    for (int i = 0; i < 8; ++i) out += static_cast<char>((*declared >> (8 * i)) & 0xFF);
  size_t pos = 0;
  // The body runs once even for empty content, because a frame needs a block marked as last. Empty
  // content yields the header bytes 01 00 00 and no data.
  do {
    // 128 KiB is the largest block the format permits, and a block may not exceed the window
    // either, so a window_log under 17 would need smaller pieces here.
    size_t n = std::min<size_t>(content.size() - pos, 1 << 17);
    bool last = pos + n == content.size();
    // Bit 0 marks the last block, bits 1 and 2 stay 0 for the raw type, and the size starts at bit
    // 3. For "abc" that is 1 | 3 << 3 = 25, stored low byte first as 19 00 00.
    uint32_t header = (last ? 1u : 0u) | (static_cast<uint32_t>(n) << 3);  // raw block
    for (int i = 0; i < 3; ++i) out += static_cast<char>((header >> (8 * i)) & 0xFF);
    out.append(content.substr(pos, n));
    pos += n;
  } while (pos < content.size());
  return out;
}

// Encodes to the older .lzma container, which has no integrity check. liblzma records the size
// there as unknown and closes the data with an end marker, so a decoder can tell a cut payload
// from a complete one.
Bytes lzma_alone(BytesView data) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 1);
  lzma_stream strm = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_alone_encoder(&strm, &opt), LZMA_OK);
  // The single LZMA_FINISH call below must reach the end of the stream, so all output has to fit
  // at once. The extra 1024 bytes cover the header and marker when the input is tiny or empty.
  Bytes out(data.size() + 1024, '\0');
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
  strm.next_out = reinterpret_cast<uint8_t*>(out.data());
  strm.avail_out = out.size();
  EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
  // avail_out is what the encoder left unused; subtracting it gives the payload length. It has to
  // be read before the stream is released.
  out.resize(out.size() - strm.avail_out);
  lzma_end(&strm);
  return out;
}

// The preset has no effect on stored payloads, so values that the xz back-end refuses, such as -3
// and 1000, must pass here.
TEST(Backend, StoredIsTheBytesAsTheyAre) {
  // The sample with zero bytes needs its explicit length, since a plain literal would end at the
  // first zero and become empty.
  const Bytes samples[] = {"", Bytes("\0\0\xff\x01", 4), text_data(1000), pseudo_random(5000, 1)};
  for (const auto& data : samples) {
    for (int preset : {-3, 0, 9, 19, 1000}) EXPECT_EQ(vq9::backend_compress(data, vq9::B_STORED, preset), data);
    EXPECT_TRUE(same(vq9::backend_decompress(data, vq9::B_STORED), data));
  }
}

TEST(Backend, RoundTripsEveryBackendAndPreset) {
  // Sizes that start the output buffer too small and make it grow many times.
  const Bytes samples[] = {
      "", "a", Bytes("\0", 1), text_data(3000), pseudo_random(200000, 2), text_data(1 << 20), Bytes(300000, 'z')};
  // Pairs of back-end id and preset. The xz ids 0, 5 and 255 keep to presets 0 to 9, as others are
  // refused, while id 1 is also tried with 10 and 19.
  const std::pair<int, int> settings[] = {{0, 0}, {0, 6}, {1, 0}, {1, 9}, {1, 10}, {1, 19}, {5, 1}, {255, 1}};
  for (const auto& [backend, preset] : settings) {
    for (const auto& data : samples) {
      SCOPED_TRACE("backend " + std::to_string(backend) + " preset " + std::to_string(preset) + " size " +
                   std::to_string(data.size()));
      const Bytes payload = vq9::backend_compress(data, backend, preset);
      EXPECT_TRUE(same(vq9::backend_decompress(payload, backend), data));
    }
  }
  const Bytes data = text_data(50000);
  EXPECT_TRUE(same(vq9::backend_decompress(vq9::backend_compress(data, vq9::B_XZ, 9), vq9::B_XZ), data));
}

// The xz stream of `data` from liblzma's own allocator, with the options
// backend_compress uses (the preset's, dictionary fitted to the input).
Bytes xz_with_default_allocator(BytesView data, int preset) {
  lzma_options_lzma opt;
  // lzma_lzma_preset returns true on failure, hence the inverted expectation.
  EXPECT_FALSE(lzma_lzma_preset(&opt, static_cast<uint32_t>(preset)));
  // The dictionary size is written into the block header, so this must follow the same fitting as
  // backend_compress or the streams would differ even with identical compressed data.
  opt.dict_size = vq9::fitted_xz_dictionary(opt.dict_size, data.size());
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes out(lzma_stream_buffer_bound(data.size()), '\0');
  // The initializer leaves the allocator pointer null, which selects malloc and free. That is the
  // one intended difference from the path under test.
  lzma_stream strm = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_stream_encoder(&strm, filters, LZMA_CHECK_CRC64), LZMA_OK);
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
  strm.next_out = reinterpret_cast<uint8_t*>(out.data());
  strm.avail_out = out.size();
  EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(out.size() - strm.avail_out);
  lzma_end(&strm);
  return out;
}

// An allocator may change where the encoder's tables live but not what it emits. Any change to the
// filter, dictionary or check in backend_compress has to be mirrored in xz_with_default_allocator
// for this comparison to hold.
TEST(Backend, XzBytesDoNotDependOnTheEncoderAllocator) {
  // Small inputs keep the tables below the populated-mapping size; the large
  // ones put the match finder's tables in mappings of their own.
  const Bytes samples[] = {"", "a", text_data(3000), pseudo_random(200000, 7),
                           text_data(600000) + pseudo_random(5000, 8)};
  for (int preset : {0, 6, 9}) {
    for (const auto& data : samples) {
      SCOPED_TRACE("preset " + std::to_string(preset) + " size " + std::to_string(data.size()));
      EXPECT_TRUE(same(vq9::backend_compress(data, vq9::B_XZ, preset), xz_with_default_allocator(data, preset)));
    }
  }
}

TEST(Backend, EncoderAllocatorBlocksAreUsableAndOverflowIsRefused) {
  const lzma_allocator* a = vq9::encoder_allocator();
  // The sizes step across 1 MiB, one byte below it, exactly on it and well past it, so small and
  // large requests are both tried. Zero is included because it too must give a pointer that can be
  // freed.
  for (size_t n : {size_t{0}, size_t{1}, size_t{4095}, (size_t{1} << 20) - 1, size_t{1} << 20, (size_t{3} << 20) + 5}) {
    auto* p = static_cast<unsigned char*>(a->alloc(a->opaque, 1, n));
    ASSERT_NE(p, nullptr) << n;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << n;
    if (n) {
      // Writing the whole block and reading back its last byte shows that the full requested
      // length is usable, not just the first page.
      std::memset(p, 0xA5, n);
      EXPECT_EQ(p[n - 1], 0xA5);
    }
    a->free(a->opaque, p);
  }
  // The element count times 3 does not fit in size_t. An unchecked product would wrap and ask for
  // fewer bytes than the caller expects.
  EXPECT_EQ(a->alloc(a->opaque, std::numeric_limits<size_t>::max() / 2, 3), nullptr);
  // Here the product fits, but adding more than 8 bytes, for a header or for rounding up, would
  // wrap past zero. That sum needs its own check.
  EXPECT_EQ(a->alloc(a->opaque, 1, std::numeric_limits<size_t>::max() - 8), nullptr);
  a->free(a->opaque, nullptr);
}

// Presets -1 to 9 map to level 3, and 10 and 19 to the level of the same number. Results are
// compared as bytes with the library's own output, so a change of level or of frame flags shows
// up.
TEST(Backend, ZstdLevelIsThePresetFromTenUpElseThree) {
  const Bytes data = text_data(200000) + pseudo_random(20000, 3);
  const Bytes level3 = zstd_level(data, 3);
  for (int preset = -1; preset <= 9; ++preset)
    EXPECT_EQ(vq9::backend_compress(data, vq9::B_ZSTD, preset), level3) << preset;
  EXPECT_TRUE(same(vq9::backend_compress(data, vq9::B_ZSTD, 10), zstd_level(data, 10)));
  const Bytes level19 = vq9::backend_compress(data, vq9::B_ZSTD, 19);
  EXPECT_EQ(level19, zstd_level(data, 19));
  // If both levels gave the same bytes, the comparisons above could not tell which level had been
  // used.
  EXPECT_NE(level19, level3);
  // One frame recording its content size, without a content checksum.
  for (const auto& frame : {level3, level19}) {
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), data.size());
    // The first frame must span the entire payload, which rules out a second frame or trailing
    // bytes.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
    // Byte 4 follows the four-byte magic number and describes the frame; bit 2 of it announces a
    // checksum.
    EXPECT_EQ(static_cast<unsigned char>(frame[4]) & 0x04, 0) << "checksum flag";
  }
}

// The expected header literal is split after \xFD because a hex escape takes as many hex digits as
// follow and would swallow the 7. Its length is explicit because it contains zero bytes.
TEST(Backend, XzStreamFormatAndIds) {
  const Bytes data = text_data(10000);
  const Bytes payload = vq9::backend_compress(data, vq9::B_XZ, 6);
  // .xz stream header with the CRC64 check, stream footer magic at the end.
  EXPECT_EQ(payload.substr(0, 8), Bytes("\xFD"
                                        "7zXZ\0\0\x04",
                                        8));
  EXPECT_EQ(payload.substr(payload.size() - 2), "YZ");
  // Every id but 1 and 2 is xz, in both directions.
  for (int id : {5, 7, 255, 3, -1}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(same(vq9::backend_compress(data, id, 6), payload));
    EXPECT_TRUE(same(vq9::backend_decompress(payload, id), data));
  }
}

// A wrong preset is a caller's mistake and surfaces as std::invalid_argument, whereas VQ9Error is
// what decoding reports for a bad payload. The VQ9Error handler stands first so that a wrapped
// error is recognised and reported.
TEST(Backend, XzPresetOutsideZeroToNineIsNotAVq9Error) {
  for (int id : {0, 5, 255}) {
    for (int preset : {-1, 10, 19}) {
      try {
        vq9::backend_compress("data", id, preset);
        ADD_FAILURE() << "no error for preset " << preset;
      } catch (const VQ9Error& e) {
        ADD_FAILURE() << "compression failure wrapped: " << e.what();
      } catch (const std::invalid_argument&) {
      }
    }
  }
}

// Decoding ends with the first stream: junk, a second stream and zero padding after it are
// ignored, not decoded or refused. An empty payload gives empty output for the xz ids, unlike
// Zstandard, where it counts as corrupt.
TEST(Backend, XzDecoderReadsOneStreamAndTheLegacyFormat) {
  const Bytes data = text_data(5000);
  const Bytes payload = vq9::backend_compress(data, vq9::B_XZ, 1);
  const Bytes other = vq9::backend_compress("second stream", vq9::B_XZ, 1);
  EXPECT_TRUE(same(vq9::backend_decompress(payload + "trailing junk", vq9::B_XZ), data));
  EXPECT_TRUE(same(vq9::backend_decompress(payload + other, vq9::B_XZ), data));
  EXPECT_TRUE(same(vq9::backend_decompress(payload + Bytes(4, '\0'), vq9::B_XZ), data));
  EXPECT_TRUE(same(vq9::backend_decompress("", vq9::B_XZ), ""));
  EXPECT_TRUE(same(vq9::backend_decompress("", 7), ""));
  EXPECT_TRUE(same(vq9::backend_decompress(lzma_alone(data), vq9::B_XZ), data));
  EXPECT_TRUE(same(vq9::backend_decompress(lzma_alone(""), vq9::B_XZ), ""));
}

TEST(Backend, GarbageIsRefused) {
  const Bytes text = "This is plain ASCII text, not any compressed format at all.";
  EXPECT_EQ(vq9_error([&] { vq9::backend_decompress(text, vq9::B_XZ); }), "corrupt backend stream (LZMAError)");
  EXPECT_EQ(vq9_error([&] { vq9::backend_decompress(text, 9); }), "corrupt backend stream (LZMAError)");
  EXPECT_EQ(vq9_error([&] { vq9::backend_decompress(text, vq9::B_ZSTD); }), "corrupt zstd stream");
  EXPECT_EQ(vq9_error([&] { vq9::backend_decompress("", vq9::B_ZSTD); }), "corrupt zstd stream");
  EXPECT_EQ(vq9_error([&] { vq9::backend_decompress(Bytes("\x28\xB5\x2F\xFD", 4), vq9::B_ZSTD); }),
            "corrupt zstd stream");
  // An .xz stream header followed by rubbish long enough for a block header.
  const Bytes head = vq9::backend_compress("x", vq9::B_XZ, 0).substr(0, 12);
  // The 12 bytes kept in head are a complete stream header, so decoding goes on to the block
  // header. Its first byte is 'T' (84), which announces (84 + 1) * 4 = 340 bytes. Six copies of
  // the 59-byte text give 354; five would give 295, and the input would run out before the header
  // could be judged corrupt.
  EXPECT_EQ(vq9_error([&] { vq9::backend_decompress(head + text + text + text + text + text + text, vq9::B_XZ); }),
            "corrupt backend stream (LZMAError)");
}

TEST(Backend, TruncatedPayloadsAreRefusedAtEveryCut) {
  // The sample is just 340 bytes, because the loops below decode once for each possible cut.
  const Bytes data = text_data(300) + pseudo_random(40, 4);
  const Bytes xz = vq9::backend_compress(data, vq9::B_XZ, 1);
  const Bytes legacy = lzma_alone(data);
  for (const Bytes& payload : {xz, legacy}) {
    EXPECT_TRUE(same(vq9::backend_decompress(payload, vq9::B_XZ), data));
    // Starts at 1 because an empty xz payload is valid and decodes to nothing. The Zstandard loop
    // below starts at 0, where empty input is an error.
    for (size_t cut = 1; cut < payload.size(); ++cut) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(vq9_error([&] { vq9::backend_decompress(BytesView(payload).substr(0, cut), vq9::B_XZ); }),
                "corrupt backend stream (EOFError)");
    }
  }
  // The frames differ in what could reveal a cut: a recorded size, a checksum, both or neither.
  // Without either, the missing last block alone has to be noticed.
  const Bytes zstd_frames[] = {
      vq9::backend_compress(data, vq9::B_ZSTD, 9),
      zstd_frame(data, /*with_size=*/false, /*with_checksum=*/false),
      zstd_frame(data, /*with_size=*/true, /*with_checksum=*/true),
      raw_block_frame(data, data.size()),
      raw_block_frame(data, std::nullopt),
  };
  for (const Bytes& payload : zstd_frames) {
    EXPECT_TRUE(same(vq9::backend_decompress(payload, vq9::B_ZSTD), data));
    for (size_t cut = 0; cut < payload.size(); ++cut) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(vq9_error([&] { vq9::backend_decompress(BytesView(payload).substr(0, cut), vq9::B_ZSTD); }),
                "corrupt zstd stream");
    }
  }
}

// Every single damaged byte: the xz check catches it; Zstandard without a
// checksum may decode to other bytes, but never fails any other way.
TEST(Backend, DamagedPayloadsFailCleanly) {
  const Bytes data = text_data(400);
  const Bytes xz = vq9::backend_compress(data, vq9::B_XZ, 1);
  for (size_t i = 0; i < xz.size(); ++i) {
    Bytes bad = xz;
    // XOR with a nonzero mask changes the byte whatever its value was, so no round of the loop
    // tests an undamaged payload.
    bad[i] = static_cast<char>(bad[i] ^ 0x55);
    SCOPED_TRACE(i);
    // The ceiling of 4096 is about ten times the real output. A ceiling message would not match
    // the prefix expected below, so damage has to be reported as corruption.
    const std::string message = vq9_error([&] { vq9::backend_decompress(bad, vq9::B_XZ, 4096); });
    EXPECT_EQ(message.rfind("corrupt backend stream (", 0), 0u) << message;
  }
  const Bytes zs = vq9::backend_compress(data, vq9::B_ZSTD, 9);
  for (size_t i = 0; i < zs.size(); ++i) {
    Bytes bad = zs;
    bad[i] = static_cast<char>(bad[i] ^ 0x55);
    try {
      Bytes out = vq9::backend_decompress(bad, vq9::B_ZSTD, 4096);
      // Damage may go unnoticed without a checksum, so the content is not compared; the limit on
      // its length still holds.
      EXPECT_LE(out.size(), 4096u);
    } catch (const VQ9Error& e) {
      const std::string m = e.what();
      EXPECT_TRUE(m == "corrupt zstd stream" || m == "zstd output exceeds decode ceiling") << i << ": " << m;
    }
  }
}

// The ceiling is inclusive: exactly `max_out` bytes pass, one more is refused.
TEST(Backend, CeilingExactlyPassesOneMoreIsRefused) {
  struct Way {
    const char* name;
    int backend;
    // A plain function pointer, so the lambdas in the table can convert to it only while they
    // capture nothing.
    Bytes (*make)(BytesView);
    const char* message;
  };
  const Way ways[] = {
      {"xz", vq9::B_XZ, [](BytesView d) { return vq9::backend_compress(d, vq9::B_XZ, 1); },
       "xz output exceeds decode ceiling"},
      {"legacy lzma", vq9::B_XZ, [](BytesView d) { return lzma_alone(d); }, "xz output exceeds decode ceiling"},
      {"zstd", vq9::B_ZSTD, [](BytesView d) { return vq9::backend_compress(d, vq9::B_ZSTD, 9); },
       "zstd output exceeds decode ceiling"},
      {"zstd without size", vq9::B_ZSTD, [](BytesView d) { return zstd_frame(d, false, false); },
       "zstd output exceeds decode ceiling"},
      {"zstd raw blocks without size", vq9::B_ZSTD, [](BytesView d) { return raw_block_frame(d, std::nullopt); },
       "zstd output exceeds decode ceiling"},
  };
  // Small ceilings, and ones past the first buffer sizes so that growth is capped.
  for (uint64_t ceiling : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, uint64_t{65536}, uint64_t{3 * 65536 + 7}}) {
    // For ceiling 1000 the three inputs have 1000, 1001 and 4100 bytes; for ceiling 0 they have 0,
    // 1 and 100, so an empty result has to pass a ceiling of zero.
    const Bytes fits = text_data(ceiling);
    const Bytes over = text_data(ceiling + 1);
    // Far above the limit, the excess shows up early in decoding and not at the last byte. For the
    // largest ceiling, 196615, this is 786560 bytes, which raw_block_frame splits into seven
    // blocks.
    const Bytes far_over = text_data(ceiling * 4 + 100);
    for (const auto& w : ways) {
      SCOPED_TRACE(std::string(w.name) + " ceiling " + std::to_string(ceiling));
      EXPECT_TRUE(same(vq9::backend_decompress(w.make(fits), w.backend, ceiling), fits));
      EXPECT_EQ(vq9_error([&] { vq9::backend_decompress(w.make(over), w.backend, ceiling); }), w.message);
      EXPECT_EQ(vq9_error([&] { vq9::backend_decompress(w.make(far_over), w.backend, ceiling); }), w.message);
    }
  }
}

// Detecting one byte too many tempts a decoder to work with ceiling + 1, which becomes 0 for the
// largest value and would refuse everything. The last case tries the neighbouring value, where the
// sum still fits.
TEST(Backend, CeilingOfAllOnesDoesNotWrap) {
  const Bytes data = text_data(100000);
  constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();
  EXPECT_TRUE(same(vq9::backend_decompress(vq9::backend_compress(data, vq9::B_XZ, 1), vq9::B_XZ, kAll), data));
  EXPECT_TRUE(same(vq9::backend_decompress(vq9::backend_compress(data, vq9::B_ZSTD, 9), vq9::B_ZSTD, kAll), data));
  EXPECT_TRUE(same(vq9::backend_decompress(zstd_frame(data, false, false), vq9::B_ZSTD, kAll), data));
  EXPECT_TRUE(same(vq9::backend_decompress(vq9::backend_compress(data, vq9::B_XZ, 1), vq9::B_XZ, kAll - 1), data));
}

// A frame header that declares more than the ceiling is refused from the
// header alone; one that declares less than it holds, or more, is corrupt.
TEST(Backend, ZstdDeclaredSizeIsCheckedAgainstTheCeilingAndTheContent) {
  const Bytes abc = "abc";
  EXPECT_TRUE(same(vq9::backend_decompress(raw_block_frame(abc, 3), vq9::B_ZSTD, 3), abc));
  EXPECT_TRUE(same(vq9::backend_decompress(raw_block_frame(abc, std::nullopt), vq9::B_ZSTD, 3), abc));
  EXPECT_TRUE(same(vq9::backend_decompress(raw_block_frame("", 0), vq9::B_ZSTD, 0), ""));

  struct Case {
    uint64_t declared;
    uint64_t ceiling;
    const char* message;
  };
  // The frame holds three bytes in each case. Declaring 4 is a ceiling error when the limit is 3,
  // although the content would fit, and corruption when the limit is 1000. The maximum minus 2 is
  // the largest ordinary size, as libzstd reserves the two values above it for "unknown" and
  // "error".
  const Case cases[] = {
      {4, 3, "zstd output exceeds decode ceiling"},
      {1001, 1000, "zstd output exceeds decode ceiling"},
      {2, 1000, "corrupt zstd stream"},
      {4, 1000, "corrupt zstd stream"},
      {1000, 1000, "corrupt zstd stream"},
      {vq9::MAX_BACKEND_OUT + 1, vq9::MAX_BACKEND_OUT, "zstd output exceeds decode ceiling"},
      {uint64_t{1} << 63, vq9::MAX_BACKEND_OUT, "zstd output exceeds decode ceiling"},
      {std::numeric_limits<uint64_t>::max() - 2, vq9::MAX_BACKEND_OUT, "zstd output exceeds decode ceiling"},
      // At the default ceiling: a lie claims at most a bounded first buffer.
      {vq9::MAX_BACKEND_OUT, vq9::MAX_BACKEND_OUT, "corrupt zstd stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    EXPECT_EQ(vq9_error([&] { vq9::backend_decompress(raw_block_frame(abc, c.declared), vq9::B_ZSTD, c.ceiling); }),
              c.message);
  }
  // A frame asking for a 2 GiB window is refused, not given the memory.
  EXPECT_EQ(vq9::backend_decompress(raw_block_frame(abc, std::nullopt, 20), vq9::B_ZSTD), abc);
  EXPECT_EQ(vq9_error([&] { vq9::backend_decompress(raw_block_frame(abc, std::nullopt, 31), vq9::B_ZSTD); }),
            "corrupt zstd stream");
  // The size field's value that the library reserves for "error" still does
  // not let a three-byte frame through.
  vq9_error([&] {
    // The message is left open, so the returned string is dropped. vq9_error still fails the test
    // when nothing is thrown or the exception has another type.
    vq9::backend_decompress(raw_block_frame(abc, std::numeric_limits<uint64_t>::max() - 1), vq9::B_ZSTD, 1000);
  });
}

// xz data that asks for a dictionary beyond the decoder's memory limit.
TEST(Backend, XzMemoryLimitRefusesHugeDictionaries) {
  // Legacy header: properties 5D, dictionary 2 GiB, size unknown.
  const Bytes legacy = Bytes("\x5D\x00\x00\x00\x80", 5) + Bytes(8, '\xFF') + Bytes(16, '\0');
  EXPECT_EQ(vq9_error([&] { vq9::backend_decompress(legacy, vq9::B_XZ); }), "corrupt backend stream (LZMAError)");

  // .xz: patch the LZMA2 dictionary of the first block header, fix its CRC32.
  const Bytes data = text_data(2000);
  Bytes xz = vq9::backend_compress(data, vq9::B_XZ, 0);
  const size_t block = 12;
  // The first header byte stores the size in units of four, less one: a value of 2 means (2 + 1) *
  // 4 = 12 bytes, including this byte and the closing CRC32.
  const size_t header_size = (static_cast<unsigned char>(xz[block]) + 1) * 4;
  const unsigned flags = static_cast<unsigned char>(xz[block + 1]);
  // The low two bits hold the number of filters minus one. With more than one, the bytes patched
  // below might belong to another filter.
  ASSERT_EQ(flags & 0x03, 0u) << "one filter";
  size_t p = block + 2;
  // The two size fields are optional and of variable length, so each one present is skipped
  // through the position that decode_varint returns. The order matters: compressed size comes
  // first.
  if (flags & 0x40) p = keystone::decode_varint(xz, p).second;  // compressed size
  if (flags & 0x80) p = keystone::decode_varint(xz, p).second;  // uncompressed size
  ASSERT_EQ(xz[p], 0x21) << "LZMA2";
  ASSERT_EQ(xz[p + 1], 0x01) << "one property byte";
  // An even property value v stands for 2 << (v / 2 + 11) bytes: 38 gives 2 << 30, and the 20 used
  // further down gives 2 << 21.
  xz[p + 2] = 38;  // 2 GiB
  // The CRC covers the header except its own four bytes. Left stale, it would cause the same
  // LZMAError message, and the test would pass without reaching the dictionary limit.
  const uint32_t crc = lzma_crc32(reinterpret_cast<const uint8_t*>(xz.data() + block), header_size - 4, 0);
  for (int i = 0; i < 4; ++i) xz[block + header_size - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  EXPECT_EQ(vq9_error([&] { vq9::backend_decompress(xz, vq9::B_XZ); }), "corrupt backend stream (LZMAError)");
  // Decoding with a modest value shows that the patch position and the recomputed CRC are right,
  // so the refusal above was due to the dictionary size.
  xz[p + 2] = 20;  // 4 MiB: within the limit, the stream decodes again
  const uint32_t crc2 = lzma_crc32(reinterpret_cast<const uint8_t*>(xz.data() + block), header_size - 4, 0);
  for (int i = 0; i < 4; ++i) xz[block + header_size - 4 + i] = static_cast<char>((crc2 >> (8 * i)) & 0xFF);
  EXPECT_TRUE(same(vq9::backend_decompress(xz, vq9::B_XZ), data));
}

// ---- Peers: the xz and zstd programs -------------------------------------

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string dirs = path;
  size_t start = 0;
  // With no colon left, end becomes the length and start moves one past it, which ends the loop.
  // For "/bin:/usr/bin" start takes the values 0, 5 and 14.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    // An empty PATH entry is skipped, because joining it with the name would give a file in the
    // root directory.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// Runs `args` without a shell, stdin from `in` (or /dev/null), stdout into
// `out` (or /dev/null); returns the exit status, -1 when it did not exit.
int run(const std::vector<std::string>& args, const vq9::fs::path& in, const vq9::fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string in_path = in.empty() ? "/dev/null" : in.string();
  const std::string out_path = out.empty() ? "/dev/null" : out.string();
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must stay unchanged until the spawn returns.
  // The cast is needed because posix_spawn takes non-const pointers, though it does not write
  // through them.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] must be a path such as find_program returns. It
  // reports failure through its return value and not through errno.
  int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait before the child ends; without the retry, status would still
  // be 0 and look like success.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The stream is flushed and closed when the function returns, so a program started afterwards sees
// the complete content.
void write_bytes(const vq9::fs::path& path, BytesView data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Gives each peer test its own directory with the mixed sample written as input.bin, and looks up
// both programs. A missing program leaves its optional empty, which the tests must check before
// dereferencing it.
class BackendPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    xz_ = find_program("xz");
    zstd_ = find_program("zstd");
    write_bytes(input(), data_);
  }
  vq9::fs::path input() const { return dir_.path() / "input.bin"; }
  vq9::fs::path path(const std::string& name) const { return dir_.path() / name; }

  // Runs a peer that writes to stdout and returns what it wrote.
  Bytes output_of(const std::vector<std::string>& args, const vq9::fs::path& in = {}) {
    // The same output file serves all calls within a test. run truncates it and the content is
    // read back before returning, so results do not mix.
    const auto out = path("peer.out");
    EXPECT_EQ(run(args, in, out), 0) << args[0] << " " << args[1];
    return vq9::read_file(out);
  }

  vq9::TempDir dir_;
  Bytes data_ = mixed_data();
  std::optional<std::string> xz_, zstd_;
};

TEST_F(BackendPeer, XzProgramDecodesOurPayloads) {
  if (!xz_) GTEST_SKIP() << "xz not installed";
  for (int preset : {0, 6, 9}) {
    SCOPED_TRACE(preset);
    const auto file = path("ours.xz");
    write_bytes(file, vq9::backend_compress(data_, vq9::B_XZ, preset));
    EXPECT_TRUE(same(output_of({*xz_, "-dc", file.string()}), data_));
    EXPECT_EQ(run({*xz_, "-t", file.string()}, {}, {}), 0);
    // One stream, CRC64, LZMA2 alone (no other filters).
    const std::string listing = output_of({*xz_, "--robot", "-lvv", file.string()});
    EXPECT_NE(listing.find("\tCRC64\t"), std::string::npos) << listing;
    EXPECT_NE(listing.find("--lzma2="), std::string::npos) << listing;
    EXPECT_EQ(listing.find("--delta"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("--x86"), std::string::npos) << listing;
  }
  // Empty input must still become a complete stream that the program accepts, not an empty file.
  const auto empty = path("empty.xz");
  write_bytes(empty, vq9::backend_compress("", vq9::B_XZ, 6));
  EXPECT_TRUE(same(output_of({*xz_, "-dc", empty.string()}), ""));
}

TEST_F(BackendPeer, WeDecodeTheXzProgramsPayloads) {
  if (!xz_) GTEST_SKIP() << "xz not installed";
  // The sample of 304096 bytes makes five blocks at 64 KiB, so decoding has to continue past the
  // first block. Each variant needs at least two arguments, as the trace message uses both.
  const std::vector<std::vector<std::string>> variants = {
      {"-9", "-c"},
      {"-1", "-c"},
      {"-6", "-T2", "--block-size=65536", "-c"},  // several blocks
      {"--check=sha256", "-c"},
      {"--check=none", "-c"},
      {"--format=lzma", "-c"},  // legacy format
  };
  for (const auto& variant : variants) {
    std::vector<std::string> args = {*xz_};
    args.insert(args.end(), variant.begin(), variant.end());
    SCOPED_TRACE(variant[0] + " " + variant[1]);
    const Bytes payload = output_of(args, input());
    EXPECT_TRUE(same(vq9::backend_decompress(payload, vq9::B_XZ), data_));
    EXPECT_TRUE(same(vq9::backend_decompress(payload, vq9::B_XZ, data_.size()), data_));
    EXPECT_EQ(vq9_error([&] { vq9::backend_decompress(payload, vq9::B_XZ, data_.size() - 1); }),
              "xz output exceeds decode ceiling");
    // Id 0 selects xz as well. Half a payload must be reported as ended early, whichever check
    // type or container the variant chose.
    EXPECT_EQ(vq9_error([&] { vq9::backend_decompress(BytesView(payload).substr(0, payload.size() / 2), 0); }),
              "corrupt backend stream (EOFError)");
  }
}

TEST_F(BackendPeer, ZstdProgramDecodesOurPayloads) {
  if (!zstd_) GTEST_SKIP() << "zstd not installed";
  for (int preset : {9, 19}) {
    SCOPED_TRACE(preset);
    const auto file = path("ours.zst");
    write_bytes(file, vq9::backend_compress(data_, vq9::B_ZSTD, preset));
    EXPECT_TRUE(same(output_of({*zstd_, "-q", "-dc", file.string()}), data_));
    EXPECT_EQ(run({*zstd_, "-q", "-t", file.string()}, {}, {}), 0);
  }
  const auto empty = path("empty.zst");
  write_bytes(empty, vq9::backend_compress("", vq9::B_ZSTD, 9));
  EXPECT_TRUE(same(output_of({*zstd_, "-q", "-dc", empty.string()}), ""));
}

TEST_F(BackendPeer, WeDecodeTheZstdProgramsPayloads) {
  if (!zstd_) GTEST_SKIP() << "zstd not installed";
  struct Variant {
    std::vector<std::string> args;
    // Selects between redirecting the input and naming it as an argument, which decides whether
    // the program can record the content size.
    bool from_stdin;
  };
  const Variant variants[] = {
      {{"-q", "-19", "-c"}, false},
      {{"-q", "-3", "--no-check", "-c"}, false},
      {{"-q", "-c"}, true},  // read from a pipe-like stdin: no content size
      {{"-q", "-19", "-c"}, true},
  };
  for (const auto& v : variants) {
    std::vector<std::string> args = {*zstd_};
    args.insert(args.end(), v.args.begin(), v.args.end());
    if (!v.from_stdin) args.push_back(input().string());
    // Read from stdin the program does not learn the size up front.
    const Bytes payload = v.from_stdin ? output_of(args, input()) : output_of(args);
    // args[2] is the argument after -q, so it names the level or the option that sets the variant
    // apart.
    SCOPED_TRACE(args[2] + (v.from_stdin ? " stdin" : " file"));
    const auto declared = ZSTD_getFrameContentSize(payload.data(), payload.size());
    if (v.from_stdin)
      EXPECT_EQ(declared, ZSTD_CONTENTSIZE_UNKNOWN);
    else
      EXPECT_EQ(declared, data_.size());
    EXPECT_TRUE(same(vq9::backend_decompress(payload, vq9::B_ZSTD), data_));
    EXPECT_TRUE(same(vq9::backend_decompress(payload, vq9::B_ZSTD, data_.size()), data_));
    EXPECT_EQ(vq9_error([&] { vq9::backend_decompress(payload, vq9::B_ZSTD, data_.size() - 1); }),
              "zstd output exceeds decode ceiling");
    // Five bytes hold the magic number and the descriptor but not the rest of the header. Dropping
    // just the last byte is the hardest cut to notice: all or nearly all content may already be
    // decoded by then.
    for (size_t cut : {size_t{5}, payload.size() / 2, payload.size() - 1}) {
      EXPECT_EQ(vq9_error([&] { vq9::backend_decompress(BytesView(payload).substr(0, cut), vq9::B_ZSTD); }),
                "corrupt zstd stream")
          << cut;
    }
  }
}

}  // namespace
