#include "codecs/docweave/png_repack.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/bounded_decode.h"
#include "common/compressor_libs.h"
#include "common/errors.h"

namespace docweave {

namespace {

[[noreturn]] void fail(const std::string& what) { throw vq9::VQ9Error("jsondoc: " + what); }

constexpr char SIGNATURE[] = "\x89PNG\r\n\x1a\n";
constexpr size_t SIGNATURE_LEN = 8;

uint32_t be32(BytesView s, size_t pos) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(s[pos])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[pos + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[pos + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[pos + 3]));
}

bool is_idat(BytesView s, size_t type_pos) { return s.compare(type_pos, 4, "IDAT") == 0; }

// The bytes the image data of an IHDR inflates to: per row of each
// (interlace) pass a filter byte and the row's packed samples. Zero for a
// header that is not a valid one or that declares more than `cap` bytes.
uint64_t declared_pixels(BytesView ihdr, uint64_t cap) {
  const uint64_t width = be32(ihdr, 0), height = be32(ihdr, 4);
  const unsigned depth = static_cast<unsigned char>(ihdr[8]), color = static_cast<unsigned char>(ihdr[9]);
  const unsigned interlace = static_cast<unsigned char>(ihdr[12]);
  unsigned channels;
  switch (color) {
    case 0:
    case 3:
      channels = 1;
      break;
    case 2:
      channels = 3;
      break;
    case 4:
      channels = 2;
      break;
    case 6:
      channels = 4;
      break;
    default:
      return 0;
  }
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return 0;
  if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF || interlace > 1) return 0;
  const uint64_t bits = uint64_t{channels} * depth;
  auto pass = [&](uint64_t x0, uint64_t y0, uint64_t dx, uint64_t dy) -> uint64_t {
    const uint64_t w = width > x0 ? (width - x0 + dx - 1) / dx : 0, h = height > y0 ? (height - y0 + dy - 1) / dy : 0;
    if (w == 0 || h == 0) return 0;
    const uint64_t row = 1 + (w * bits + 7) / 8;  // at most 2^31 * 64 bits: no overflow
    if (row > cap || h > cap / row) return cap + 1;
    return row * h;
  };
  uint64_t total = 0;
  if (interlace == 0) {
    total = pass(0, 0, 1, 1);
  } else {
    static constexpr std::array<std::array<uint64_t, 4>, 7> ADAM7 = {
        {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};
    for (const auto& p : ADAM7) total += pass(p[0], p[1], p[2], p[3]);
  }
  return total > cap ? 0 : total;
}

struct Deflater {
  z_stream z{};
  bool open = false;
  Deflater(const DeflateSettings& s) {
    const int r = vq9::zlib().deflate_init2(&z, s.level, Z_DEFLATED, s.window_bits, s.mem_level, s.strategy);
    if (r == Z_MEM_ERROR) throw std::bad_alloc();
    if (r != Z_OK) fail("zlib refuses the image settings");
    open = true;
  }
  ~Deflater() {
    if (open) vq9::zlib().deflateEnd(&z);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

// Whether deflating `pixels` with `s` gives exactly `want`; stops at the
// first byte that differs. `read` is what the deflater took in.
bool reproduces(BytesView pixels, BytesView want, const DeflateSettings& s, uint64_t& read) {
  struct Count {
    z_stream& z;
    uint64_t& read;
    ~Count() { read = z.total_in; }
  };
  Deflater d(s);
  Count count{d.z, read};
  d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pixels.data()));
  d.z.avail_in = static_cast<uInt>(pixels.size());
  std::array<char, 1 << 16> buf;
  size_t pos = 0;
  for (;;) {
    d.z.next_out = reinterpret_cast<Bytef*>(buf.data());
    d.z.avail_out = static_cast<uInt>(buf.size());
    const int r = vq9::zlib().deflate(&d.z, Z_FINISH);
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return false;
    const size_t got = buf.size() - d.z.avail_out;
    if (got > want.size() - pos || std::memcmp(buf.data(), want.data() + pos, got) != 0) return false;
    pos += got;
    if (r == Z_STREAM_END) return pos == want.size();
    if (got == 0) return false;
  }
}

// The settings worth trying for a zlib header: the levels its FLEVEL field
// stands for, the strategies that write it, the usual memory levels. The
// ones that write their first output early (and so fail cheaply) come
// first; a failing fast-level trial may read the whole image first.
std::vector<DeflateSettings> candidates(unsigned char cmf, unsigned char flg) {
  std::vector<DeflateSettings> out;
  if ((cmf & 0x0F) != Z_DEFLATED || (flg & 0x20) || ((cmf << 8) | flg) % 31 != 0) return out;
  const unsigned window_bits = (cmf >> 4) + 8;
  if (window_bits < 9 || window_bits > 15) return out;
  struct Try {
    uint8_t level, mem_level, strategy;
  };
  static const std::array<std::vector<Try>, 4> BY_FLEVEL = {{
      {{0, 8, Z_DEFAULT_STRATEGY}, {1, 8, Z_HUFFMAN_ONLY}, {1, 8, Z_RLE}, {1, 8, Z_DEFAULT_STRATEGY}},
      {{5, 8, Z_DEFAULT_STRATEGY}, {5, 8, Z_FILTERED}, {4, 8, Z_DEFAULT_STRATEGY}, {4, 8, Z_FILTERED},
       {3, 8, Z_DEFAULT_STRATEGY}, {2, 8, Z_DEFAULT_STRATEGY}},
      {{6, 8, Z_FILTERED}, {6, 8, Z_DEFAULT_STRATEGY}, {6, 9, Z_FILTERED}, {6, 9, Z_DEFAULT_STRATEGY}},
      {{9, 8, Z_DEFAULT_STRATEGY}, {9, 8, Z_FILTERED}, {9, 9, Z_DEFAULT_STRATEGY}, {9, 9, Z_FILTERED},
       {7, 8, Z_DEFAULT_STRATEGY}, {8, 8, Z_DEFAULT_STRATEGY}},
  }};
  for (const Try& t : BY_FLEVEL[flg >> 6])
    out.push_back({t.level, t.mem_level, t.strategy, static_cast<uint8_t>(window_bits)});
  return out;
}

// Whether stock zlib at `s` can have cut the blocks so: at level 0 it
// writes stored blocks only; at other levels every block but the last ends
// once it holds 2^(memLevel + 6) - 1 symbols and the end of block (a block
// it chose to store shows no count).
bool zlib_could_write(const std::vector<int64_t>& block_symbols, const DeflateSettings& s) {
  const int64_t full = (int64_t{1} << (s.mem_level + 6)) - 1 + 1;
  for (size_t i = 0; i < block_symbols.size(); ++i) {
    if (s.level == 0) {
      if (block_symbols[i] >= 0) return false;
    } else if (i + 1 < block_symbols.size() && block_symbols[i] >= 0 && block_symbols[i] != full) {
      return false;
    }
  }
  return true;
}

}  // namespace

uint64_t png_declared_pixels(BytesView png, uint64_t cap) {
  if (png.size() < SIGNATURE_LEN + 12 + 13 || png.compare(0, SIGNATURE_LEN, BytesView(SIGNATURE, SIGNATURE_LEN)) != 0)
    return 0;
  if (be32(png, SIGNATURE_LEN) != 13 || png.compare(SIGNATURE_LEN + 4, 4, "IHDR") != 0) return 0;
  return declared_pixels(png.substr(SIGNATURE_LEN + 8, 13), cap);
}

std::optional<SplitPng> split_png(BytesView png, uint64_t max_pixels, uint64_t& trial_budget, SplitTrace* trace) {
  if (png.size() < SIGNATURE_LEN || png.compare(0, SIGNATURE_LEN, BytesView(SIGNATURE, SIGNATURE_LEN)) != 0)
    return std::nullopt;
  SplitPng out;
  Bytes zdata;
  uint64_t declared = 0;
  out.skeleton.assign(png.substr(0, SIGNATURE_LEN));
  for (size_t pos = SIGNATURE_LEN; pos < png.size();) {
    if (png.size() - pos < 12) return std::nullopt;
    const uint32_t len = be32(png, pos);
    if (len > png.size() - pos - 12) return std::nullopt;
    if (pos == SIGNATURE_LEN) {
      if (png.compare(pos + 4, 4, "IHDR") != 0 || len != 13) return std::nullopt;
      declared = declared_pixels(png.substr(pos + 8, 13), max_pixels);
      if (declared == 0) return std::nullopt;
      if (trace) trace->declared = declared;
    }
    if (is_idat(png, pos + 4)) {
      out.skeleton.append(png.substr(pos, 8));
      out.skeleton.append(png.substr(pos + 8 + len, 4));
      zdata.append(png.substr(pos + 8, len));
    } else {
      out.skeleton.append(png.substr(pos, 12 + size_t{len}));
    }
    pos += 12 + size_t{len};
  }
  if (zdata.size() < 2 || zdata.size() > UINT32_MAX || declared > UINT32_MAX) return std::nullopt;

  try {
    // Inflate into exactly the declared size; a stream that ends elsewhere,
    // holds more or does not decode keeps the image whole.
    out.pixels.resize(declared);
    try {
      vq9::bounded_decode_into(vq9::Compression::kZlib, zdata, out.pixels.data(), out.pixels.size(), {});
    } catch (const vq9::DecodeError&) {
      return std::nullopt;
    }
    // The plan first: it is cheap beside a trial, and its block cuts rule
    // out settings.
    out.plan = plan_zlib(zdata, out.pixels);
    for (const DeflateSettings& c :
         candidates(static_cast<unsigned char>(zdata[0]), static_cast<unsigned char>(zdata[1]))) {
      if (out.plan && !zlib_could_write(out.plan->block_symbols, c)) continue;
      if (out.pixels.size() > trial_budget) break;
      uint64_t read = 0;
      const bool same = reproduces(out.pixels, zdata, c, read);
      if (trace) trace->trials_read += std::min(read, trial_budget);
      trial_budget -= std::min(read, trial_budget);
      if (same) {
        out.settings = c;
        out.plan.reset();
        return out;
      }
    }
  } catch (const vq9::LibraryUnavailable&) {
    // Without zlib the image data is inflated by nothing: keep it whole.
    return std::nullopt;
  }
  // Written by another deflater: keep its choices.
  if (!out.plan) return std::nullopt;
  return out;
}

namespace {

// The bytes of image data the skeleton's IDAT chunks declare in all;
// refuses a skeleton that is malformed or would outgrow `max_size`.
uint64_t skeleton_idat(BytesView skeleton, uint64_t max_size) {
  if (skeleton.size() < SIGNATURE_LEN) fail("image skeleton too short");
  uint64_t idat = 0;
  for (size_t pos = SIGNATURE_LEN; pos < skeleton.size();) {
    if (skeleton.size() - pos < 12) fail("image skeleton ends inside a chunk");
    const uint32_t len = be32(skeleton, pos);
    if (is_idat(skeleton, pos + 4)) {
      idat += len;
      pos += 12;
    } else {
      if (len > skeleton.size() - pos - 12) fail("image skeleton ends inside a chunk");
      pos += 12 + size_t{len};
    }
  }
  if (idat > max_size || skeleton.size() > max_size - idat) fail("image data larger than the output allows");
  return idat;
}

// The skeleton with the image data `zdata` spread over its IDAT chunks,
// each chunk's CRC checked.
void weave(BytesView skeleton, BytesView zdata, Bytes& out) {
  const vq9::ZlibApi& z = vq9::zlib();
  out.reserve(out.size() + skeleton.size() + zdata.size());
  out.append(skeleton.substr(0, SIGNATURE_LEN));
  size_t zpos = 0;
  for (size_t pos = SIGNATURE_LEN; pos < skeleton.size();) {
    const uint32_t len = be32(skeleton, pos);
    if (is_idat(skeleton, pos + 4)) {
      const BytesView data = zdata.substr(zpos, len);
      uLong crc = z.crc32(0, reinterpret_cast<const Bytef*>(skeleton.data() + pos + 4), 4);
      crc = z.crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
      if (crc != be32(skeleton, pos + 8)) fail("the stored image data does not rebuild the image (CRC differs)");
      out.append(skeleton.substr(pos, 8));
      out.append(data);
      out.append(skeleton.substr(pos + 8, 4));
      zpos += len;
      pos += 12;
    } else {
      out.append(skeleton.substr(pos, 12 + size_t{len}));
      pos += 12 + size_t{len};
    }
  }
}

}  // namespace

void join_png(BytesView skeleton, BytesView pixels, const DeflateSettings& settings, uint64_t max_size, Bytes& out) {
  if (settings.level > 9 || settings.mem_level < 1 || settings.mem_level > 9 || settings.strategy > Z_FIXED ||
      settings.window_bits < 9 || settings.window_bits > 15)
    fail("image settings out of range");
  // What the IDAT chunks declare, checked against what deflate can write
  // for these pixels before any of it is built.
  const uint64_t idat = skeleton_idat(skeleton, max_size);
  const uint64_t n = pixels.size();
  if (n > UINT32_MAX / 2) fail("image pixels too large");
  if (idat > n + n / 8 + n / 64 + 64) fail("image data larger than its pixels allow");

  Bytes zdata(idat, '\0');
  {
    Deflater d(settings);
    d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pixels.data()));
    d.z.avail_in = static_cast<uInt>(pixels.size());
    d.z.next_out = reinterpret_cast<Bytef*>(zdata.data());
    d.z.avail_out = static_cast<uInt>(zdata.size());
    const int r = vq9::zlib().deflate(&d.z, Z_FINISH);
    if (r != Z_STREAM_END || d.z.avail_out != 0)
      fail("zlib here does not rebuild the stored image data (its length differs)");
  }
  weave(skeleton, zdata, out);
}

void join_png(BytesView skeleton, BytesView pixels, PlanCursor& plan, uint64_t max_size, Bytes& out) {
  const uint64_t idat = skeleton_idat(skeleton, max_size);
  Bytes zdata;
  zdata.reserve(static_cast<size_t>(idat));
  replay_zlib(pixels, plan, idat, zdata);
  if (zdata.size() != idat) fail("image plan writes image data of another length");
  weave(skeleton, zdata, out);
}

}  // namespace docweave
