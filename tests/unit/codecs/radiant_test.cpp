/*
 * Checks that the Radiant codec splits DICOM bytes into named streams and joins them back into
 * exactly the same input. A small writer builds fixtures byte by byte; `encode` runs them through
 * a new codec object and collects streams, statistics and side results in an `Outcome`, and
 * `fresh_decode` rebuilds the input with another object, so nothing remembered while encoding can
 * help. Further tests feed hand-made streams to the decoder, compare its whole, piecewise and fed
 * forms, and try the pixel transforms and image codecs directly. The environment switch test
 * changes process-wide state and restores it at its end.
 */
#include "codecs/radiant/radiant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "codecs/radiant/radiant_image.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/xz_encode.h"

namespace {

using radiant::Geometry;
using radiant::Radiant;
using vq9::Bytes;
using vq9::BytesView;
using vq9::StreamMap;

// Takes ints rather than chars so that byte values above 127, such as 255, can be listed without a
// narrowing error; each is cut to its low eight bits.
Bytes hex(std::initializer_list<int> v) {
  Bytes s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// ---------------------------------------------------------------------------
// A small DICOM writer for fixtures.

struct Enc {
  // When false, elements carry no type code and every length takes four bytes.
  bool explicit_vr = true;
  bool big = false;
};

constexpr Enc EXPLICIT_LE{true, false}, IMPLICIT_LE{false, false}, EXPLICIT_BE{true, true};
// Length value that marks a sequence, item or encapsulated pixel element as open-ended; a
// delimiter closes it instead of a byte count.
constexpr uint32_t UNDEF = 0xFFFFFFFFu;

// Writes the byte order by shifts, so fixtures come out the same on any host. For 0x0102 the
// output is 01 02 when big is set and 02 01 otherwise.
void put16(Bytes& o, uint16_t v, bool big) {
  o += static_cast<char>(big ? v >> 8 : v & 0xFF);
  o += static_cast<char>(big ? v & 0xFF : v >> 8);
}
// The halves are ordered here and the bytes within each half by put16; both need the same flag.
// 0x01020304 gives 04 03 02 01 in little-endian order.
void put32(Bytes& o, uint32_t v, bool big) {
  put16(o, static_cast<uint16_t>(big ? v >> 16 : v & 0xFFFF), big);
  put16(o, static_cast<uint16_t>(big ? v & 0xFFFF : v >> 16), big);
}

// Builds only the tag, type and length, leaving the value to the caller. That lets fixtures
// declare undefined lengths or leave containers unclosed.
Bytes header(Enc e, uint16_t g, uint16_t el, const char* vr, uint32_t len) {
  Bytes o;
  put16(o, g, e.big);
  put16(o, el, e.big);
  // Items and delimiters (group FFFE) have no type code even in explicit encodings, so they share
  // the implicit layout: tag, then a four-byte length, 8 bytes in all.
  if (!e.explicit_vr || g == 0xFFFE) {
    put32(o, len, e.big);
    return o;
  }
  o += vr;
  const std::string v(vr);
  // These types use the long explicit form: two reserved zero bytes and a 32-bit length, 12 bytes
  // in all. The others use a 16-bit length and make 8 bytes.
  if (v == "OB" || v == "OW" || v == "SQ" || v == "UN" || v == "UT") {
    put16(o, 0, e.big);
    put32(o, len, e.big);
  } else {
    // The cast keeps only the low 16 bits, so a value with a short-form type must stay below 65536
    // bytes.
    put16(o, static_cast<uint16_t>(len), e.big);
  }
  return o;
}

// The length is the exact size of the value, with no padding to an even count. Callers pad where
// they want it, and the odd-length pixel fixture depends on this.
Bytes element(Enc e, uint16_t g, uint16_t el, const char* vr, BytesView value) {
  return header(e, g, el, vr, static_cast<uint32_t>(value.size())) + Bytes(value);
}

// The value is written in the byte order of the data set, so big-endian fixtures get big-endian
// numbers as well as big-endian tags.
Bytes us(Enc e, uint16_t g, uint16_t el, uint16_t v) {
  Bytes val;
  put16(val, v, e.big);
  return element(e, g, el, "US", val);
}

Bytes uid(std::string text) {
  // DICOM values have even length, and UIDs are filled with a NUL byte. "1.2.3" has five
  // characters and becomes six bytes.
  if (text.size() % 2) text += '\0';
  return text;
}

// Preamble, "DICM" and the file meta group with the transfer syntax.
Bytes file_meta(const std::string& ts) {
  Bytes o(128, '\0');
  o += "DICM";
  // The meta group is written in explicit little-endian whatever follows it; the transfer syntax
  // in the next element governs the rest of the file.
  o += element(EXPLICIT_LE, 0x0002, 0x0002, "UI", uid("1.2.840.10008.5.1.4.1.1.7"));
  o += element(EXPLICIT_LE, 0x0002, 0x0010, "UI", uid(ts));
  return o;
}

// Passing 0 leaves that attribute out of the data set instead of writing a zero, which is how the
// "no rows" fixture is made. Tags are appended in ascending order.
Bytes image_attrs(Enc e, uint16_t rows, uint16_t cols, uint16_t samples, uint16_t bits) {
  Bytes o;
  o += element(e, 0x0008, 0x0060, "CS", "OT");
  if (samples) o += us(e, 0x0028, 0x0002, samples);
  if (rows) o += us(e, 0x0028, 0x0010, rows);
  if (cols) o += us(e, 0x0028, 0x0011, cols);
  if (bits) o += us(e, 0x0028, 0x0100, bits);
  return o;
}

// In implicit encodings the type argument has no effect, since header drops it there.
Bytes pixel_element(Enc e, BytesView pixels, const char* vr = "OW") { return element(e, 0x7FE0, 0x0010, vr, pixels); }

// A smooth noisy image: rows x cols x samples elements of `bytes` bytes, little-endian.
Bytes image(size_t rows, size_t cols, size_t samples, size_t bytes, uint32_t seed = 7) {
  Bytes o;
  uint32_t x = seed;
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c)
      for (size_t s = 0; s < samples; ++s) {
        // A linear congruential step, wrapping modulo 2^32, makes the noise depend on the seed
        // alone. Fixtures are therefore identical in each run and on each platform.
        x = x * 1103515245u + 12345u;
        // The slopes of 9 per row, 5 per column and 40 per sample leave small neighbour
        // differences for the delta transforms; the noise adds 0 to 3. With one byte per element
        // the value wraps at 256.
        uint32_t v = static_cast<uint32_t>(r * 9 + c * 5 + s * 40) + ((x >> 16) & 3);
        for (size_t b = 0; b < bytes; ++b) o += static_cast<char>(bytes == 1 ? v & 0xFF : (v >> (8 * b)) & 0xFF);
      }
  return o;
}

const std::string TS_EXPLICIT = "1.2.840.10008.1.2.1";
const std::string TS_IMPLICIT = "1.2.840.10008.1.2";
const std::string TS_BIG = "1.2.840.10008.1.2.2";
const std::string TS_JPEG_LS = "1.2.840.10008.1.2.4.80";
const std::string TS_DEFLATED = "1.2.840.10008.1.2.1.99";

// The transfer syntax name and the actual encoding are separate arguments and are not checked
// against each other, so a caller must pass a matching pair. The deflated fixture uses this to
// name a deflated syntax over plain bytes.
Bytes native_file(const std::string& ts, Enc e, uint16_t rows, uint16_t cols, uint16_t samples, uint16_t bits,
                  BytesView pixels, BytesView after = {}) {
  return file_meta(ts) + image_attrs(e, rows, cols, samples, bits) + pixel_element(e, pixels) + Bytes(after);
}

// The attributes are fixed at 8 by 8 with 8 bits, unrelated to the fragment sizes. Fragments are
// placed as given, without padding to even length.
Bytes encapsulated_file(const std::vector<Bytes>& fragments) {
  Bytes o = file_meta(TS_JPEG_LS) + image_attrs(EXPLICIT_LE, 8, 8, 1, 8);
  o += header(EXPLICIT_LE, 0x7FE0, 0x0010, "OB", UNDEF);
  o += header(EXPLICIT_LE, 0xFFFE, 0xE000, "", 0);  // empty offset table
  for (const auto& f : fragments) o += header(EXPLICIT_LE, 0xFFFE, 0xE000, "", static_cast<uint32_t>(f.size())) + f;
  o += header(EXPLICIT_LE, 0xFFFE, 0xE0DD, "", 0);
  // An element after the sequence delimiter gives the file a tail, so the bytes following the
  // pixel data must survive too.
  o += element(EXPLICIT_LE, 0xFFFC, 0xFFFC, "OB", Bytes(4, '\0'));
  return o;
}

// A sequence of undefined length with one undefined-length item holding
// `inner` elements, and a defined-length sequence after it.
Bytes sequences(Enc e, BytesView inner) {
  // The item delimiter has to come before the sequence delimiter, innermost first, or the
  // open-ended nesting would not close.
  Bytes o = header(e, 0x0008, 0x1140, "SQ", UNDEF);
  o += header(e, 0xFFFE, 0xE000, "", UNDEF) + Bytes(inner) + header(e, 0xFFFE, 0xE00D, "", 0);
  o += header(e, 0xFFFE, 0xE0DD, "", 0);
  Bytes item = element(e, 0x0008, 0x1150, "UI", uid("1.2.3"));
  Bytes defined = header(e, 0xFFFE, 0xE000, "", static_cast<uint32_t>(item.size())) + item;
  o += header(e, 0x0008, 0x1155, "SQ", static_cast<uint32_t>(defined.size())) + defined;
  return o;
}

// Gathers what one encode leaves behind: the returned streams and statistics, plus the two members
// the codec object sets on the side, taken before that object goes out of scope.
struct Outcome {
  StreamMap streams;
  vq9::Json stats;
  std::vector<std::string> stored;
  vq9::XzCodedStreams coded;
};

Outcome encode(BytesView raw, bool images = false) {
  Radiant r;
  // Set explicitly because a new object takes its default from the environment; without this the
  // results would vary with the machine's settings.
  r.image_codecs = images;
  auto [streams, stats] = r.encode_bytes(raw);
  return {std::move(streams), std::move(stats), r.stored_streams, r.xz_coded};
}

// Uses a new object with default settings, which shows that the streams alone are enough to
// restore the input.
Bytes fresh_decode(const StreamMap& s) { return Radiant().decode(s); }

// ---------------------------------------------------------------------------

TEST(RadiantEncode, FixturesRoundTripInTheExpectedForm) {
  const Bytes px8 = image(12, 10, 1, 1);
  const Bytes px16 = image(12, 10, 1, 2);
  // The big-endian file needs its 16-bit samples swapped in pairs; the bound i + 1 keeps the swap
  // inside the buffer.
  Bytes px16_be = px16;
  for (size_t i = 0; i + 1 < px16_be.size(); i += 2) std::swap(px16_be[i], px16_be[i + 1]);
  // Opens 1200 sequence and item levels and closes none, to reach the parser's nesting limit
  // rather than an ordinary end of data.
  Bytes deep;
  for (int i = 0; i < 1200; ++i)
    deep += header(EXPLICIT_LE, 0x0008, 0x1140, "SQ", UNDEF) + header(EXPLICIT_LE, 0xFFFE, 0xE000, "", UNDEF);
  // The outer UN header is explicit, but the content of a UN element of undefined length is in
  // implicit encoding. A parser that kept reading type codes inside would lose its place before
  // the pixel element.
  Bytes un_seq = header(EXPLICIT_LE, 0x0009, 0x1010, "UN", UNDEF) + header(IMPLICIT_LE, 0xFFFE, 0xE000, "", UNDEF) +
                 element(IMPLICIT_LE, 0x0008, 0x0100, "", "AB") + header(IMPLICIT_LE, 0xFFFE, 0xE00D, "", 0) +
                 header(IMPLICIT_LE, 0xFFFE, 0xE0DD, "", 0);
  const Bytes full = native_file(TS_EXPLICIT, EXPLICIT_LE, 12, 10, 1, 16, px16);

  struct Case {
    const char* name;
    Bytes raw;
    const char* mode;    // stats "mode"
    const char* reason;  // prefix of "reason" for verbatim
    uint64_t pad;        // native only
  };
  // Pad is the pixel data beyond one frame: 12 x 10 samples of 2 bytes make 240, so a second frame
  // gives pad 240, and 3 x 5 bytes plus a filler give pad 1. In "sequences before pixels" a nested
  // rows value of 1 precedes the real 12; taking it would make the frame 20 bytes and the pad 220
  // instead of 0. Missing rows or too few pixels still count as native, with pad 0.
  const std::vector<Case> cases = {
      {"8-bit explicit LE", native_file(TS_EXPLICIT, EXPLICIT_LE, 12, 10, 1, 8, px8), "native", "", 0},
      {"16-bit explicit LE", full, "native", "", 0},
      {"RGB 8-bit", native_file(TS_EXPLICIT, EXPLICIT_LE, 6, 5, 3, 8, image(6, 5, 3, 1)), "native", "", 0},
      {"32-bit", native_file(TS_EXPLICIT, EXPLICIT_LE, 4, 6, 1, 32, image(4, 6, 1, 4)), "native", "", 0},
      {"two frames", native_file(TS_EXPLICIT, EXPLICIT_LE, 12, 10, 1, 16, px16 + image(12, 10, 1, 2, 99)), "native", "",
       240},
      {"odd length with filler", native_file(TS_EXPLICIT, EXPLICIT_LE, 3, 5, 1, 8, image(3, 5, 1, 1) + Bytes(1, '\0')),
       "native", "", 1},
      {"odd length value", native_file(TS_EXPLICIT, EXPLICIT_LE, 3, 5, 1, 8, image(3, 5, 1, 1)), "native", "", 0},
      {"implicit LE", native_file(TS_IMPLICIT, IMPLICIT_LE, 12, 10, 1, 16, px16), "native", "", 0},
      {"explicit BE", native_file(TS_BIG, EXPLICIT_BE, 12, 10, 1, 16, px16_be), "native", "", 0},
      {"no preamble, meta group", Bytes(full).substr(132), "native", "", 0},
      {"bare implicit data set", image_attrs(IMPLICIT_LE, 12, 10, 1, 8) + pixel_element(IMPLICIT_LE, px8), "native", "",
       0},
      {"sequences before pixels",
       file_meta(TS_EXPLICIT) + sequences(EXPLICIT_LE, us(EXPLICIT_LE, 0x0028, 0x0010, 1)) +
           image_attrs(EXPLICIT_LE, 12, 10, 1, 16) + pixel_element(EXPLICIT_LE, px16),
       "native", "", 0},
      {"implicit sequences",
       file_meta(TS_IMPLICIT) + sequences(IMPLICIT_LE, "") + image_attrs(IMPLICIT_LE, 12, 10, 1, 16) +
           pixel_element(IMPLICIT_LE, px16),
       "native", "", 0},
      {"UN sequence of undefined length",
       file_meta(TS_EXPLICIT) + image_attrs(EXPLICIT_LE, 12, 10, 1, 8) + un_seq + pixel_element(EXPLICIT_LE, px8),
       "native", "", 0},
      {"element after pixels",
       native_file(TS_EXPLICIT, EXPLICIT_LE, 12, 10, 1, 8, px8, "\xfc\xff\xfc\xffOB\0\0\0\0\0\0"), "native", "", 0},
      {"no rows", native_file(TS_EXPLICIT, EXPLICIT_LE, 0, 10, 1, 8, px8), "native", "", 0},
      {"pixels shorter than expected", native_file(TS_EXPLICIT, EXPLICIT_LE, 40, 10, 1, 8, px8), "native", "", 0},
      {"encapsulated", encapsulated_file({Bytes("\xff\xd8jls-a\xff\xd9", 9), Bytes("\xff\xd8jls-b\xff\xd9", 9)}),
       "encapsulated-verbatim", "", 0},
      {"not DICOM", "hello, world\n", "verbatim", "not-dicom-or-no-pixeldata:", 0},
      {"no pixel data", file_meta(TS_EXPLICIT) + image_attrs(EXPLICIT_LE, 2, 2, 1, 8), "verbatim",
       "not-dicom-or-no-pixeldata:", 0},
      {"empty pixel data", native_file(TS_EXPLICIT, EXPLICIT_LE, 2, 2, 1, 8, ""), "verbatim", "empty-pixeldata", 0},
      {"pixel bytes also elsewhere",
       file_meta(TS_EXPLICIT) + element(EXPLICIT_LE, 0x0009, 0x0010, "OB", px16) +
           image_attrs(EXPLICIT_LE, 12, 10, 1, 16) + pixel_element(EXPLICIT_LE, px16),
       "verbatim", "pixeldata-not-uniquely-locatable", 0},
      {"truncated in the pixels", Bytes(full).substr(0, full.size() - 7), "verbatim",
       "not-dicom-or-no-pixeldata:TruncatedFile", 0},
      {"truncated in a header", Bytes(full).substr(0, 140), "verbatim", "not-dicom-or-no-pixeldata:TruncatedFile", 0},
      {"deflated data set", native_file(TS_DEFLATED, EXPLICIT_LE, 12, 10, 1, 8, px8), "verbatim",
       "not-dicom-or-no-pixeldata:", 0},
      {"nesting too deep", file_meta(TS_EXPLICIT) + deep, "verbatim", "not-dicom-or-no-pixeldata:NestingTooDeep", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool images : {false, true}) {
      Outcome o = encode(c.raw, images);
      EXPECT_EQ(o.stats["mode"], c.mode);
      const std::string mode = c.mode;
      if (mode == "verbatim") {
        // rfind with position 0 tests for a prefix, since some reasons carry further detail after
        // the colon.
        EXPECT_EQ(o.stats["reason"].get<std::string>().rfind(c.reason, 0), 0u) << o.stats.dump();
        // The verbatim form needs just the mode byte 0, because the whole input travels in one
        // stream.
        EXPECT_EQ(o.streams.at("meta"), hex({0}));
        EXPECT_TRUE(o.stored.empty());
      } else if (mode == "native") {
        EXPECT_EQ(o.stats["pad"], c.pad);
        const bool image_class = o.stats["decode_class"] == radiant::DC_IMAGE;
        // A pixel stream is listed as stored only when an image codec already compressed it.
        // Byte-level payloads are left for later packing, so their list is empty.
        EXPECT_EQ(o.stored, image_class ? std::vector<std::string>{"pix"} : std::vector<std::string>{});
        if (!images) {
          EXPECT_FALSE(image_class);
        }
      } else {
        // Fragments already hold compressed data, so the stream is marked as stored with either
        // image setting.
        EXPECT_EQ(o.stored, std::vector<std::string>{"pix"});
      }
      EXPECT_EQ(fresh_decode(o.streams), c.raw);
    }
  }
}

TEST(RadiantEncode, EncapsulatedLayout) {
  const Bytes frag = Bytes(
      "\xff\xd8"
      "abc"
      "\xff\xd9",
      7);
  const Bytes raw = encapsulated_file({frag});
  // The split keeps container bytes with the pixels: pix runs from the empty offset table to the
  // end of the last fragment, here 8 + 8 + 7 = 23 bytes. The sequence delimiter falls into suf, so
  // the three parts concatenate back to the file.
  Outcome o = encode(raw);
  // 01, T_RAW, DC_BYTELEVEL, rows 8, cols 8, samples 1, bits 8, no pad.
  EXPECT_EQ(o.streams.at("meta"), hex({1, 0, 0, 8, 8, 1, 8, 0}));
  EXPECT_EQ(o.streams.at("pix"), Bytes(8, '\0').replace(0, 8, header(EXPLICIT_LE, 0xFFFE, 0xE000, "", 0)) +
                                     header(EXPLICIT_LE, 0xFFFE, 0xE000, "", 7) + frag);
  EXPECT_EQ(o.streams.at("pre") + o.streams.at("pix") + o.streams.at("suf"), raw);
  std::vector<std::string> names;
  for (const auto& [n, d] : o.streams) names.push_back(n);
  // This is not alphabetical order, which would put pix second; the pixel stream has to come after
  // the streams that surround it.
  EXPECT_EQ(names, (std::vector<std::string>{"meta", "pre", "suf", "pix"}));
}

TEST(RadiantEncode, MultiFramePadTravelsInMeta) {
  const Bytes f1 = image(4, 4, 1, 1), f2 = image(4, 4, 1, 1, 3);
  Outcome o = encode(native_file(TS_EXPLICIT, EXPLICIT_LE, 4, 4, 1, 8, f1 + f2));
  const Bytes& meta = o.streams.at("meta");
  // Eight header bytes come first: mode, transform, class, then rows, columns, samples, bits and
  // pad length. All five numbers are below 128 and take one byte each.
  ASSERT_EQ(meta.size(), 8u + f2.size());
  EXPECT_EQ(meta.substr(3, 5), hex({4, 4, 1, 8, 16}));
  EXPECT_EQ(meta.substr(8), f2);
  // Only the first frame is transformed, and the byte-level transforms keep the length, so pix has
  // exactly one frame's 16 bytes.
  EXPECT_EQ(o.streams.at("pix").size(), f1.size());
}

// ---------------------------------------------------------------------------
// Transforms

TEST(RadiantTransforms, WorkedExamples) {
  Geometry bytes3{1, 3, 1, 8};
  // Differences wrap modulo the sample width: 12 - 10 = 2, and 11 - 12 = -1 is stored as 255. The
  // first sample of a row has no neighbour and is kept.
  EXPECT_EQ(radiant::horizontal_delta(hex({10, 12, 11}), bytes3), hex({10, 2, 255}));
  Geometry two_rows{2, 3, 1, 8};
  // The first row is kept and the second holds differences to the row above: 9 - 10 = 255, 9 - 12
  // = 253 and 200 - 11 = 189, modulo 256.
  EXPECT_EQ(radiant::vertical_delta(hex({10, 12, 11, 9, 9, 200}), two_rows), hex({10, 12, 11, 255, 253, 189}));
  Geometry wide{1, 2, 1, 16};
  // Wide samples are subtracted as whole little-endian numbers, not byte by byte: 0x0304 - 0x0102
  // = 0x0202.
  EXPECT_EQ(radiant::horizontal_delta(hex({2, 1, 4, 3}), wide), hex({2, 1, 2, 2}));
  // All high bytes come first, then all low bytes, so the slowly changing halves lie together.
  EXPECT_EQ(radiant::byte_planes(hex({2, 1, 4, 3})), hex({1, 3, 2, 4}));
  // The borrow crosses the byte boundary: 0x0001 - 0x0102 = 0xFEFF, stored as FF FE. Separate byte
  // subtraction would give FF FF.
  EXPECT_EQ(radiant::horizontal_delta(hex({2, 1, 1, 0}), wide), hex({2, 1, 0xFF, 0xFE}));
}

// A gradient with a speck of noise every `spacing` elements. From a spacing
// of about a thousand the region compresses to a few KiB at most and its
// sample cannot tell the transforms apart (the smallest sample is not the
// smallest in full); at 11 the sample falls a little short of telling.
Bytes quiet_image(size_t rows, size_t cols, size_t bytes, size_t spacing) {
  Bytes o(rows * cols * bytes, '\0');
  uint32_t x = 5;
  for (size_t i = 0; i < rows * cols; ++i) {
    x = x * 1103515245u + 12345u;
    // The base value is row / 8 + column / 16, so long runs are constant. At 512 x 512 it reaches
    // at most 63 + 31, plus 15 of noise, so the high byte of a 16-bit sample stays 0.
    const uint32_t v = static_cast<uint32_t>(i / cols / 8 + i % cols / 16) + (i % spacing == 0 ? (x >> 16) & 15 : 0);
    for (size_t b = 0; b < bytes; ++b) o[i * bytes + b] = static_cast<char>((v >> (8 * b)) & 0xFF);
  }
  return o;
}

// Regions large enough to be sampled first still end with the transform
// that measuring every transform in full picks (the first of equal sizes),
// also where two transforms come within 1% of each other, where the region
// compresses so well that its sample cannot tell them apart, and where the
// sample falls just short of telling.
TEST(RadiantTransforms, SampledOrderKeepsTheFullMeasuresChoice) {
  // Repeats the full measurement independently of the encoder: preset 6 with options fitted to the
  // data size. The comparisons below hold only while the encoder measures with the same options.
  auto xz6 = [](BytesView d) { return vq9::xz_encoded_size(d, vq9::xz_fitted_options(6, d.size())); };
  struct Case {
    uint16_t rows, cols, bits;
    uint32_t seed;
    size_t speck_spacing;  // 0: a noisy image, else quiet_image
  } cases[] = {{400, 400, 8, 7, 0},   {300, 320, 16, 11, 0}, {256, 700, 8, 3, 0},
               {512, 512, 16, 0, 997}, {512, 512, 16, 0, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " " + std::to_string(c.bits) + " speck " +
                 std::to_string(c.speck_spacing));
    const Bytes pixels = c.speck_spacing ? quiet_image(c.rows, c.cols, c.bits / 8, c.speck_spacing)
                                         : image(c.rows, c.cols, 1, c.bits / 8, c.seed);
    const Bytes raw = native_file(TS_EXPLICIT, EXPLICIT_LE, c.rows, c.cols, 1, c.bits, pixels);
    const Geometry g{c.rows, c.cols, 1, c.bits};
    std::vector<std::pair<int, uint64_t>> sizes = {{radiant::T_RAW, xz6(pixels)},
                                                   {radiant::T_HDELTA, xz6(radiant::horizontal_delta(pixels, g))},
                                                   {radiant::T_VDELTA, xz6(radiant::vertical_delta(pixels, g))}};
    // Byte planes split two-byte samples, so this candidate exists only at 16 bits.
    if (c.bits == 16) sizes.push_back({radiant::T_BYTEPLANE, xz6(radiant::byte_planes(pixels))});
    // The strict comparison below keeps the earlier entry on a tie, so the order of the list, raw
    // first, is part of the expected result.
    auto best = sizes.front();
    for (const auto& s : sizes)
      if (s.second < best.second) best = s;
    if (c.speck_spacing >= 997) {
      // Guards the fixture itself: if it compressed less well, the case would still pass but no
      // longer exercise a sample too small to decide on.
      EXPECT_LT(best.second, 2048u) << "the fixture no longer compresses to a few KiB";
    }
    const Outcome out = encode(raw);
    EXPECT_EQ(out.stats["transform"], best.first);
    EXPECT_EQ(fresh_decode(out.streams), raw);
    // The measured stream of the chosen payload is left for packing: the
    // one packing makes of the pixel stream at presets 6 to 9.
    const Bytes& pix = out.streams.at("pix");
    ASSERT_EQ(out.coded.count("pix"), 1u);
    EXPECT_EQ(out.coded.at("pix").size, pix.size());
    // Equal bytes, not just equal size, are required, because packing may reuse this payload in
    // place of compressing the stream again.
    EXPECT_EQ(out.coded.at("pix").payload, vq9::xz_encode(pix, vq9::xz_fitted_options(6, pix.size())));
    EXPECT_EQ(out.coded.at("pix").payload.size(), best.second);
  }
}

TEST(RadiantTransforms, InversesRestoreEveryLayout) {
  struct Case {
    Geometry g;
    size_t bytes;
  };
  const std::vector<Case> cases = {
      {{5, 7, 1, 8}, 1},  {{5, 7, 1, 16}, 2}, {{3, 4, 3, 8}, 1},
      {{3, 4, 3, 16}, 2}, {{4, 3, 1, 32}, 4}, {{1, 1, 1, 16}, 2},
  };
  // The layouts cover rows of odd length, interleaved samples, four-byte samples and a single
  // sample with no neighbour at all. Each transform must keep the length and be undone exactly.
  for (const auto& c : cases) {
    Bytes region = image(c.g.rows, c.g.cols, c.g.samples, c.bytes, 11);
    // Every third byte becomes 0xF0 to 0xFF, so neighbouring differences overflow in both
    // directions, which the smooth image alone would seldom cause.
    for (size_t i = 0; i < region.size(); i += 3) region[i] = static_cast<char>(0xF0 + i % 16);  // wrap-around
    for (int tid : {radiant::T_HDELTA, radiant::T_VDELTA, radiant::T_BYTEPLANE}) {
      if (tid == radiant::T_BYTEPLANE && c.g.bits != 16) continue;
      Bytes payload = tid == radiant::T_HDELTA   ? radiant::horizontal_delta(region, c.g)
                      : tid == radiant::T_VDELTA ? radiant::vertical_delta(region, c.g)
                                                 : radiant::byte_planes(region);
      EXPECT_EQ(payload.size(), region.size());
      EXPECT_EQ(radiant::untransform(tid, payload, c.g), region) << tid << " bits " << c.g.bits;
    }
  }
}

TEST(RadiantLocate, FirstAndOnlyOccurrence) {
  struct Case {
    Bytes hay, needle;
    std::optional<size_t> first;
    bool unique;
  };
  // Repeats are counted without overlap: "aa" is unique in "aaa", where a second match could only
  // start at 1, but not in "aaaa", which has another at 2. An absent needle is never unique. In
  // the long case 4000 zeros and a 1 fit only at 5000 - 4000 = 1000, after many near matches.
  const std::vector<Case> cases = {
      {"abcdef", "cd", 2, true},         {"abcdcd", "cd", 2, false},
      {"aaaa", "aa", 0, false},          {"aaa", "aa", 0, true},
      {"abc", "x", std::nullopt, false}, {"ab", "abc", std::nullopt, false},
      {"xyz", "xyz", 0, true},           {Bytes(5000, '\0') + "\x01", Bytes(4000, '\0') + "\x01", 1000, true},
  };
  for (const auto& c : cases) {
    radiant::Occurrence o = radiant::locate_once(c.hay, c.needle);
    EXPECT_EQ(o.first, c.first) << c.hay.size();
    EXPECT_EQ(o.unique, c.unique) << c.hay.size();
  }
}

// ---------------------------------------------------------------------------
// Decoding

StreamMap structured(Bytes meta, Bytes pix) {
  // The distinct markers PRE and SUF show in the output whether prefix, pixels, pad and suffix
  // were joined in the right order.
  return StreamMap{{"meta", std::move(meta)}, {"pre", "PRE"}, {"suf", "SUF"}, {"pix", std::move(pix)}};
}

TEST(RadiantDecode, MetaExampleAndPad) {
  // rows 512, cols 512, samples 1, bits 16, vertical differences, no pad.
  const Bytes meta = hex({0x01, 0x02, 0x00, 0x80, 0x04, 0x80, 0x04, 0x01, 0x10, 0x00});
  Geometry g{512, 512, 1, 16};
  const Bytes region = image(512, 512, 1, 2);
  EXPECT_EQ(fresh_decode(structured(meta, radiant::vertical_delta(region, g))), "PRE" + region + "SUF");
  // Raw payload with a two-byte pad.
  EXPECT_EQ(fresh_decode(structured(hex({1, 0, 0, 1, 2, 1, 8, 2, 'x', 'y'}), "ab")), "PREabxySUF");
  // Verbatim form: bytes after the mode byte are ignored.
  EXPECT_EQ(fresh_decode(StreamMap{{"meta", hex({0, 7, 7})}, {"raw", "whole"}}), "whole");
}

struct MalformedCase {
  const char* name;
  StreamMap streams;
  const char* message;
};

// Messages are matched as prefixes. Pixel sizes must agree with the geometry for the transforms
// used here: 2 x 2 bytes is 4, so 5 are refused. In the overflow case rows and columns are both
// 4294967295, and their product with samples and bytes exceeds 64 bits; it must be refused, not
// wrapped. Eleven continuation bytes exceed the ten that a 64-bit number can need.
std::vector<MalformedCase> malformed_cases() {
  return {
      {"mode 2", structured(hex({2, 0, 0}), ""), "dicom: bad meta mode"},
      {"empty meta", structured("", ""), "dicom: bad meta mode"},
      {"meta of two bytes", structured(hex({1, 0}), ""), "dicom: truncated meta"},
      {"cut varint", structured(hex({1, 0, 0, 0x80}), ""), "truncated varint"},
      {"varint too long", structured(hex({1, 0, 0}) + Bytes(11, '\xff'), ""), "varint too long"},
      {"pad past meta", structured(hex({1, 0, 0, 1, 1, 1, 8, 5, 'a'}), "x"), "dicom: truncated meta"},
      {"transform 1 with rows 0", structured(hex({1, 1, 0, 0, 4, 1, 8, 0}), "abcd"), "dicom: pixel size mismatch"},
      {"payload longer than geometry", structured(hex({1, 2, 0, 2, 2, 1, 8, 0}), "abcde"),
       "dicom: pixel size mismatch"},
      {"geometry overflow",
       structured(hex({1, 1, 0, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x10, 0x10, 0}), "ab"),
       "dicom: pixel size mismatch"},
      {"byte planes of 8-bit data", structured(hex({1, 3, 0, 1, 2, 1, 8, 0}), "ab"), "dicom: pixel size mismatch"},
      {"image class, garbage codestream", structured(hex({1, 11, 1, 4, 4, 1, 8, 0}), "not a codestream"), "dicom: "},
      {"image class, J2K garbage", structured(hex({1, 10, 1, 4, 4, 1, 8, 0}), "not a codestream"), "dicom: "},
      {"missing pix", StreamMap{{"meta", hex({1, 0, 0, 1, 1, 1, 8, 0})}, {"pre", ""}, {"suf", ""}}, "dicom: missing"},
      {"missing raw", StreamMap{{"meta", hex({0})}}, "dicom: missing"},
  };
}

TEST(RadiantDecode, MalformedStreamsAreRefused) {
  for (const auto& c : malformed_cases()) {
    try {
      fresh_decode(c.streams);
      // Reached only if the decode returned normally. The failure is recorded without leaving the
      // loop, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const vq9::VQ9Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
    }
  }
}

// What a decode gave: its bytes, or the message it refused with.
struct DecodeOutcome {
  Bytes out;
  std::string error;
  bool operator==(const DecodeOutcome&) const = default;
};

// Catches only the library's own error type; any other exception escapes and fails the test. On a
// refusal the output stays empty, so bytes already delivered before a late error do not enter the
// comparison.
template <typename F>
DecodeOutcome outcome_of(F decode) {
  DecodeOutcome o;
  try {
    o.out = decode();
  } catch (const vq9::VQ9Error& e) {
    o.error = e.what();
  }
  return o;
}

Bytes meta_of(int tid, int dc, const Geometry& g, const Bytes& pad) {
  Bytes m = hex({1, tid, dc});
  for (uint64_t v : {g.rows, g.cols, g.samples, g.bits, static_cast<uint64_t>(pad.size())}) {
    // The loop body runs before the test so that a value of 0 still produces one byte. 512 gives
    // 80, then 04.
    do {
      m += static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
      v >>= 7;
    } while (v);
  }
  return m + pad;
}

// The whole decode is the reference. The other two forms must give the same bytes or the same
// error message, even when a size mismatch can be noticed only after some pixels have passed
// through.
TEST(RadiantDecode, PiecesAndFedPixelsMatchTheWholeDecode) {
  // Every transform over layouts whose rows do not line up with the pieces,
  // each refusal of the whole decode, and pixel data of the wrong size.
  std::vector<std::pair<std::string, StreamMap>> cases;
  const std::vector<Geometry> geometries = {{5, 7, 1, 8}, {5, 7, 1, 16}, {3, 4, 3, 8}, {3, 4, 3, 16}, {1, 1, 1, 16}};
  for (const Geometry& g : geometries) {
    const Bytes region = image(g.rows, g.cols, g.samples, g.bits / 8, 5);
    for (int tid : {radiant::T_RAW, radiant::T_HDELTA, radiant::T_VDELTA, radiant::T_BYTEPLANE}) {
      // Byte planes are not defined for these 8-bit layouts.
      if (tid == radiant::T_BYTEPLANE && g.bits != 16) continue;
      const Bytes pix = tid == radiant::T_RAW      ? region
                        : tid == radiant::T_HDELTA ? radiant::horizontal_delta(region, g)
                        : tid == radiant::T_VDELTA ? radiant::vertical_delta(region, g)
                                                   : radiant::byte_planes(region);
      const std::string name = "tid " + std::to_string(tid) + " bits " + std::to_string(g.bits) + " cols " +
                               std::to_string(g.cols) + "x" + std::to_string(g.samples);
      cases.push_back({name, structured(meta_of(tid, 0, g, "pd"), pix)});
      cases.push_back({name + " one byte short", structured(meta_of(tid, 0, g, ""), pix.substr(1))});
      cases.push_back({name + " one byte over", structured(meta_of(tid, 0, g, ""), pix + "x")});
    }
  }
  cases.push_back({"no header or suffix", StreamMap{{"meta", meta_of(2, 0, {2, 2, 1, 8}, "")},
                                                   {"pre", ""},
                                                   {"suf", ""},
                                                   {"pix", "abcd"}}});
  for (const auto& c : malformed_cases()) cases.push_back({c.name, c.streams});

  for (const auto& [name, streams] : cases) {
    const DecodeOutcome whole = outcome_of([&] { return fresh_decode(streams); });
    // One byte splits the two-byte samples, five lines up with neither the 7-column rows nor the
    // samples, and 1 << 20 takes each of these streams in one piece.
    for (size_t piece : {size_t{1}, size_t{5}, size_t{1} << 20}) {
      const DecodeOutcome pieces = outcome_of([&] {
        Radiant r;
        r.decode_piece = piece;
        Bytes out;
        r.decode_to(streams, [&out](Bytes&& b) { out += b; });
        return out;
      });
      EXPECT_EQ(pieces, whole) << name << ", pieces of " << piece;
      const Bytes* pix = streams.find("pix");
      // With no pixel stream there is nothing to feed, so those cases are compared through
      // decode_to only.
      if (!pix) continue;
      const DecodeOutcome fed = outcome_of([&] {
        StreamMap rest;
        for (const auto& [n, data] : streams)
          if (n != "pix") rest.set(n, data);
        size_t at = 0;
        Radiant r;
        Bytes out;
        r.decode_fed(
            rest,
            [&](Bytes& next) {
              // False means the end of the pixels. An empty stream ends on the first call, and
              // substr shortens the last piece to what is left.
              if (at >= pix->size()) return false;
              next = pix->substr(at, piece);
              at += next.size();
              return true;
            },
            [&out](Bytes&& b) { out += b; });
        return out;
      });
      EXPECT_EQ(fed, whole) << name << ", fed in pieces of " << piece;
    }
  }
}

TEST(RadiantDecode, DamagedStreamsRefusedOrDeterministic) {
  Radiant enc;
  enc.image_codecs = true;
  const Bytes raw = native_file(TS_EXPLICIT, EXPLICIT_LE, 8, 6, 1, 16, image(8, 6, 1, 2));
  const StreamMap good = enc.encode_bytes(raw).first;
  ASSERT_EQ(fresh_decode(good), raw);
  // A damaged stream may decode to wrong bytes without an error, and that is accepted. What is
  // required is that two new objects agree: both refuse, or both give the same bytes. After a
  // refusal the buffer is still empty, so comparing the bytes remains valid.
  auto check = [](const StreamMap& s) {
    Bytes a, b;
    bool ra = false, rb = false;
    try {
      a = fresh_decode(s);
    } catch (const vq9::VQ9Error&) {
      ra = true;
    }
    try {
      b = fresh_decode(s);
    } catch (const vq9::VQ9Error&) {
      rb = true;
    }
    EXPECT_EQ(ra, rb);
    EXPECT_EQ(a, b);
  };
  for (const char* name : {"meta", "pix"}) {
    const Bytes& data = good.at(name);
    for (size_t i = 0; i < data.size(); ++i) {
      // The masks flip the lowest bit, the highest bit, which in a number also changes whether
      // more bytes follow, and all eight.
      for (int x : {0x01, 0x80, 0xff}) {
        StreamMap s = good;
        s[name][i] ^= static_cast<char>(x);
        check(s);
      }
      StreamMap cut = good;
      // Cuts the stream to each length from 0 up to one byte short of complete.
      cut[name].resize(i);
      check(cut);
    }
  }
}

// ---------------------------------------------------------------------------
// Image codecs

TEST(RadiantImage, CodestreamsAreCheckedAgainstTheGeometry) {
  if (!radiant::image::jls_available() || !radiant::image::j2k_available()) GTEST_SKIP() << "image codecs not built";
  const Bytes px = image(16, 12, 1, 2);
  // Shape lists columns before rows, the reverse of Geometry: image(16, 12, ...) has 16 rows and
  // 12 columns and so becomes {12, 16}.
  radiant::image::Shape shape{12, 16, 1, 2};
  auto jls = radiant::image::jls_encode(px, shape);
  auto j2k = radiant::image::j2k_encode(px, shape);
  ASSERT_TRUE(jls && j2k);
  EXPECT_EQ(radiant::image::jls_decode(*jls, shape), px);
  EXPECT_EQ(radiant::image::j2k_decode(*j2k, shape), px);
  // The codestream holds 16 rows and the caller claims 32. The decoder must compare the two and
  // refuse rather than return an image of another size.
  radiant::image::Shape taller{12, 32, 1, 2};
  EXPECT_THROW(radiant::image::jls_decode(*jls, taller), vq9::VQ9Error);
  EXPECT_THROW(radiant::image::j2k_decode(*j2k, taller), vq9::VQ9Error);
  // RGB, interleaved.
  const Bytes rgb = image(9, 7, 3, 1);
  radiant::image::Shape rgb_shape{7, 9, 3, 1};
  for (auto* enc : {&radiant::image::jls_encode, &radiant::image::j2k_encode}) {
    auto cs = (*enc)(rgb, rgb_shape);
    ASSERT_TRUE(cs);
    // The encoder's address selects the matching decoder, since a codestream can be read only by
    // its own format.
    Bytes back = enc == &radiant::image::jls_encode ? radiant::image::jls_decode(*cs, rgb_shape)
                                                    : radiant::image::j2k_decode(*cs, rgb_shape);
    EXPECT_EQ(back, rgb);
  }
}

TEST(RadiantImage, ChosenWhenSmallerAndStoredUnpacked) {
  if (!radiant::image::jls_available()) GTEST_SKIP() << "image codecs not built";
  // A larger smooth 16-bit image, where a lossless image codec beats xz.
  const Bytes raw = native_file(TS_EXPLICIT, EXPLICIT_LE, 96, 96, 1, 16, image(96, 96, 1, 2));
  // The same input is encoded with both settings, so the change of class comes from the switch and
  // not from the data.
  Outcome off = encode(raw, false), on = encode(raw, true);
  EXPECT_EQ(off.stats["decode_class"], radiant::DC_BYTELEVEL);
  EXPECT_EQ(on.stats["decode_class"], radiant::DC_IMAGE);
  const int tid = on.stats["transform"];
  // Either image codec may win; the test fixes only that one of them beats the byte-level
  // transforms.
  EXPECT_TRUE(tid == radiant::T_IMG_J2K || tid == radiant::T_IMG_JLS) << tid;
  EXPECT_EQ(on.stored, std::vector<std::string>{"pix"});
  EXPECT_EQ(on.streams.at("meta").substr(1, 2), hex({tid, 1}));
  EXPECT_EQ(fresh_decode(on.streams), raw);
  // The image class is decoded whatever the decoding object's setting.
  EXPECT_EQ(Radiant().decode(on.streams), raw);
}

TEST(RadiantImage, EnvironmentSwitch) {
  const char* old = std::getenv(radiant::IMAGE_CODECS_ENV);
  // The value is copied because setenv may invalidate the pointer from getenv. The pointer is used
  // later only to tell an unset variable from an empty one.
  std::string saved = old ? old : "";
  struct Case {
    const char* value;  // nullptr: unset
    bool enabled;
  };
  // Being set and not empty is what counts, not the meaning of the text: "0" turns the codecs on
  // as well.
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"0", true}, Case{"yes", true}}) {
    if (c.value)
      ::setenv(radiant::IMAGE_CODECS_ENV, c.value, 1);
    else
      ::unsetenv(radiant::IMAGE_CODECS_ENV);
    // A failed EXPECT lets the test go on, so the restoring code below still runs. A new object is
    // needed each time because the variable is read at construction.
    EXPECT_EQ(Radiant().image_codecs, c.enabled) << (c.value ? c.value : "(unset)");
  }
  if (old)
    ::setenv(radiant::IMAGE_CODECS_ENV, saved.c_str(), 1);
  else
    ::unsetenv(radiant::IMAGE_CODECS_ENV);
}

TEST(RadiantCorpus, SmallRealFilesRoundTrip) {
  // The real files are optional: without the variable, or without a dicom directory under it, the
  // test is skipped instead of failing.
  const char* corpus = std::getenv("VQ9_CORPUS");
  std::filesystem::path dir = corpus ? std::filesystem::path(corpus) / "dicom" : std::filesystem::path();
  if (!corpus || !std::filesystem::is_directory(dir)) GTEST_SKIP() << "corpus not present";
  size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.file_size() > 100000) continue;  // the small ones keep the test fast
    const Bytes raw = vq9::read_file(entry.path());
    for (bool images : {false, true}) {
      Outcome o = encode(raw, images);
      EXPECT_EQ(fresh_decode(o.streams), raw) << entry.path() << " " << o.stats.dump();
    }
    ++seen;
  }
  // Without this count a directory holding no small files would pass with nothing checked.
  EXPECT_GT(seen, 5u);
}

TEST(RadiantEncode, FromFileResetsStoredStreams) {
  vq9::TempFile enc_file(".dcm"), text_file(".txt");
  enc_file.write(encapsulated_file({"abcd"}));
  enc_file.close();
  text_file.write("plain text");
  text_file.close();
  // One object is used for all three encodes, unlike in the other tests, so that results left over
  // from an earlier file would show up.
  Radiant r;
  vq9::EncodeResult a = r.encode(enc_file.path().string(), 5);
  EXPECT_EQ(r.stored_streams, std::vector<std::string>{"pix"});
  EXPECT_TRUE(r.xz_coded.empty());  // an encapsulated payload is stored, never measured
  vq9::TempFile native(".dcm");
  native.write(native_file(TS_EXPLICIT, EXPLICIT_LE, 16, 16, 1, 8, image(16, 16, 1, 1, 5)));
  native.close();
  // This encode fills xz_coded, which gives the plain text encode below something to clear.
  r.encode(native.path().string());
  EXPECT_EQ(r.xz_coded.count("pix"), 1u);
  vq9::EncodeResult b = r.encode(text_file.path().string());
  EXPECT_TRUE(r.stored_streams.empty());
  EXPECT_TRUE(r.xz_coded.empty());
  EXPECT_EQ(b.data, "plain text");
  // The first result is decoded after the object has been reused twice, so it must not depend on
  // state that the later encodes replaced.
  EXPECT_EQ(fresh_decode(a.streams), a.data);
}

}  // namespace
