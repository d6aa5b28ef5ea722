#include "codecs/radiant/radiant.h"

#include <lzma.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "codecs/keystone/keystone.h"
#include "codecs/radiant/radiant_image.h"
#include "common/encoder_memory.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/thread_pool.h"
#include "common/xz_encode.h"

namespace radiant {

namespace {

using vq9::VQ9Error;

constexpr uint32_t UNDEFINED = 0xFFFFFFFFu;
constexpr uint32_t TAG_PIXEL_DATA = 0x7FE00010u;
constexpr uint32_t TAG_ITEM = 0xFFFEE000u;
constexpr uint32_t TAG_ITEM_END = 0xFFFEE00Du;
constexpr uint32_t TAG_SEQ_END = 0xFFFEE0DDu;
constexpr uint32_t TAG_TRANSFER_SYNTAX = 0x00020010u;
constexpr uint32_t TAG_ROWS = 0x00280010u;
constexpr uint32_t TAG_COLUMNS = 0x00280011u;
constexpr uint32_t TAG_SAMPLES = 0x00280002u;
constexpr uint32_t TAG_BITS = 0x00280100u;
// Sequences nested deeper than this are refused rather than walked.
constexpr size_t MAX_DEPTH = 1000;

constexpr std::string_view TS_IMPLICIT_LE = "1.2.840.10008.1.2";
constexpr std::string_view TS_EXPLICIT_LE = "1.2.840.10008.1.2.1";
constexpr std::string_view TS_DEFLATED_LE = "1.2.840.10008.1.2.1.99";
constexpr std::string_view TS_EXPLICIT_BE = "1.2.840.10008.1.2.2";

[[noreturn]] void fail(const char* kind, const std::string& message) { throw DicomParseError(kind, message); }

struct Encoding {
  bool explicit_vr = true;
  bool big_endian = false;
};

struct Header {
  uint32_t tag = 0;
  char vr[2] = {0, 0};
  uint32_t length = 0;
  size_t size = 0;  // header bytes
};

class Walker {
 public:
  explicit Walker(BytesView d) : d_(d) {}

  size_t size() const { return d_.size(); }
  bool has(size_t pos, size_t n) const { return pos <= d_.size() && n <= d_.size() - pos; }

  uint16_t u16(size_t pos, bool big) const {
    auto b0 = static_cast<unsigned char>(d_[pos]), b1 = static_cast<unsigned char>(d_[pos + 1]);
    return big ? static_cast<uint16_t>(b0 << 8 | b1) : static_cast<uint16_t>(b1 << 8 | b0);
  }
  uint32_t u32(size_t pos, bool big) const {
    uint32_t a = u16(pos, big), b = u16(pos + 2, big);
    return big ? (a << 16 | b) : (b << 16 | a);
  }
  uint32_t tag(size_t pos, bool big) const { return uint32_t{u16(pos, big)} << 16 | u16(pos + 2, big); }

  bool vr_letters(size_t pos) const {
    if (!has(pos, 2)) return false;
    return d_[pos] >= 'A' && d_[pos] <= 'Z' && d_[pos + 1] >= 'A' && d_[pos + 1] <= 'Z';
  }

  // The element header at `pos`. Items and delimiters carry no VR in any
  // encoding; an explicit-VR element whose VR bytes are not letters is read
  // as implicit, as readers of such mixed files do.
  Header header(size_t pos, const Encoding& enc) const {
    if (!has(pos, 8)) fail("TruncatedFile", "element header runs past the end");
    Header h;
    h.tag = tag(pos, enc.big_endian);
    if ((h.tag >> 16) == 0xFFFE || !enc.explicit_vr || !vr_letters(pos + 4)) {
      h.length = u32(pos + 4, enc.big_endian);
      h.size = 8;
      return h;
    }
    h.vr[0] = d_[pos + 4];
    h.vr[1] = d_[pos + 5];
    if (long_vr(h.vr)) {
      if (!has(pos, 12)) fail("TruncatedFile", "element header runs past the end");
      h.length = u32(pos + 8, enc.big_endian);
      h.size = 12;
    } else {
      h.length = u16(pos + 6, enc.big_endian);
      h.size = 8;
    }
    return h;
  }

  // Position after an undefined-length value that starts at `pos`: items up
  // to the sequence delimiter, the data sets of undefined-length items
  // walked element by element, all without recursion.
  size_t skip_undefined(size_t pos, Encoding enc) const {
    struct Frame {
      bool sequence;  // else an item's data set
      Encoding enc;
    };
    std::vector<Frame> stack{{true, enc}};
    while (!stack.empty()) {
      if (stack.size() > MAX_DEPTH) fail("NestingTooDeep", "sequences nested too deeply");
      const Frame top = stack.back();
      if (!has(pos, 8)) fail("TruncatedFile", "sequence runs past the end");
      const uint32_t t = tag(pos, top.enc.big_endian);
      if (top.sequence) {
        const uint32_t len = u32(pos + 4, top.enc.big_endian);
        pos += 8;
        if (t == TAG_SEQ_END) {
          stack.pop_back();
        } else if (t != TAG_ITEM) {
          fail("InvalidSequence", "sequence holds something other than items");
        } else if (len == UNDEFINED) {
          stack.push_back({false, top.enc});
        } else {
          if (!has(pos, len)) fail("TruncatedFile", "item runs past the end");
          pos += len;
        }
        continue;
      }
      if (t == TAG_ITEM_END) {
        pos += 8;
        stack.pop_back();
        continue;
      }
      Header h = header(pos, top.enc);
      pos += h.size;
      if (h.length == UNDEFINED) {
        // An explicit-VR element of VR UN with undefined length holds an
        // implicit-VR little-endian sequence.
        Encoding inner = top.enc;
        if (h.vr[0] == 'U' && h.vr[1] == 'N') inner = Encoding{false, false};
        stack.push_back({true, inner});
      } else {
        if (!has(pos, h.length)) fail("TruncatedFile", "element value runs past the end");
        pos += h.length;
      }
    }
    return pos;
  }

  static bool long_vr(const char vr[2]) {
    static constexpr std::array<const char*, 13> kLong = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                                          "SV", "UC", "UN", "UR", "UT", "UV"};
    for (const char* v : kLong)
      if (vr[0] == v[0] && vr[1] == v[1]) return true;
    return false;
  }

  BytesView bytes(size_t pos, size_t n) const { return d_.substr(pos, n); }

 private:
  BytesView d_;
};

std::string_view trim_uid(BytesView v) {
  while (!v.empty() && (v.back() == '\0' || v.back() == ' ')) v.remove_suffix(1);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  return v;
}

// ---------------------------------------------------------------------------
// Element access for the transforms: bytes or unsigned 16-bit little-endian.

uint32_t load(const unsigned char* p, size_t i, size_t es) {
  return es == 2 ? uint32_t{p[2 * i]} | uint32_t{p[2 * i + 1]} << 8 : uint32_t{p[i]};
}
void store(unsigned char* p, size_t i, size_t es, uint32_t v) {
  if (es == 2) {
    p[2 * i] = static_cast<unsigned char>(v);
    p[2 * i + 1] = static_cast<unsigned char>(v >> 8);
  } else {
    p[i] = static_cast<unsigned char>(v);
  }
}

struct Layout {
  size_t es = 1;      // element size
  size_t width = 0;   // elements per layout row
  size_t height = 0;  // layout rows
};

std::optional<Layout> layout_of(size_t bytes, const Geometry& g) {
  Layout l;
  l.es = g.element_size();
  if (bytes % l.es) return std::nullopt;
  const size_t count = bytes / l.es;
  if (g.cols == 0 || g.samples > SIZE_MAX / g.cols) return std::nullopt;
  l.width = static_cast<size_t>(g.cols * g.samples);
  if (l.width == 0 || count % l.width) return std::nullopt;
  l.height = count / l.width;
  return l;
}

Bytes delta(BytesView region, const Geometry& g, bool vertical) {
  std::optional<Layout> l = layout_of(region.size(), g);
  if (!l) throw std::invalid_argument("region does not fit the image layout");
  Bytes out(region.size(), '\0');
  const auto* a = reinterpret_cast<const unsigned char*>(region.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const uint32_t mask = l->es == 2 ? 0xFFFF : 0xFF;
  const size_t step = vertical ? l->width : 1;
  for (size_t r = 0; r < l->height; ++r) {
    for (size_t c = 0; c < l->width; ++c) {
      const size_t i = r * l->width + c;
      const bool first = vertical ? r == 0 : c == 0;
      uint32_t v = load(a, i, l->es);
      if (!first) v = (v - load(a, i - step, l->es)) & mask;
      store(o, i, l->es, v);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Linear-time search: Rabin-Karp over the Mersenne prime 2^61 - 1 with a
// base drawn per call, so that crafted inputs cannot force many false hits.

constexpr uint64_t MOD = (uint64_t{1} << 61) - 1;

uint64_t mulmod(uint64_t a, uint64_t b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  uint64_t lo = static_cast<uint64_t>(p & MOD), hi = static_cast<uint64_t>(p >> 61);
  uint64_t s = lo + hi;
  return s >= MOD ? s - MOD : s;
}
uint64_t addmod(uint64_t a, uint64_t b) {
  uint64_t s = a + b;
  return s >= MOD ? s - MOD : s;
}

std::optional<size_t> find_from(BytesView h, BytesView n, size_t start, uint64_t base, uint64_t hn, uint64_t top) {
  const size_t m = n.size();
  if (start > h.size() || m > h.size() - start) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(h.data());
  uint64_t hw = 0;
  for (size_t i = 0; i < m; ++i) hw = addmod(mulmod(hw, base), p[start + i]);
  for (size_t i = start;; ++i) {
    if (hw == hn && std::memcmp(h.data() + i, n.data(), m) == 0) return i;
    if (i + m >= h.size()) return std::nullopt;
    // Drop p[i], take p[i + m].
    hw = addmod(hw, MOD - mulmod(p[i], top));
    hw = addmod(mulmod(hw, base), p[i + m]);
  }
}

// ---------------------------------------------------------------------------

using keystone::read_varint;

const Bytes& need(const StreamMap& streams, const char* name) {
  const Bytes* s = streams.find(name);
  if (!s) throw VQ9Error(std::string("dicom: missing stream '") + name + "'");
  return *s;
}

// The image shape of a region of `bytes` bytes: rows of cols pixels of
// samples interleaved elements; nothing when the elements do not fill it.
std::optional<image::Shape> image_shape(uint64_t bytes, const Geometry& g) {
  const size_t es = g.element_size();
  if (g.cols == 0 || g.samples == 0 || bytes % es) return std::nullopt;
  const uint64_t count = bytes / es;
  if (g.samples > UINT64_MAX / g.cols || count % (g.cols * g.samples)) return std::nullopt;
  const uint64_t height = count / (g.cols * g.samples);
  if (height == 0 || height > UINT32_MAX || g.cols > UINT32_MAX || g.samples > UINT32_MAX) return std::nullopt;
  image::Shape s;
  s.width = static_cast<uint32_t>(g.cols);
  s.height = static_cast<uint32_t>(height);
  s.components = static_cast<uint32_t>(g.samples);
  s.bytes_per_sample = static_cast<uint32_t>(es);
  return s;
}

// The head of a transformed image's "meta" stream (mode byte 1): transform,
// data class, geometry, and the bytes that follow the pixel data.
struct MetaHead {
  int tid = 0;
  int dc = 0;
  Geometry g;
  BytesView pad;
};

MetaHead read_meta_head(const Bytes& meta) {
  if (meta.size() < 3) throw VQ9Error("dicom: truncated meta");
  MetaHead h;
  h.tid = static_cast<unsigned char>(meta[1]);
  h.dc = static_cast<unsigned char>(meta[2]);
  size_t p = 3;
  h.g.rows = read_varint(meta, p);
  h.g.cols = read_varint(meta, p);
  h.g.samples = read_varint(meta, p);
  h.g.bits = read_varint(meta, p);
  const uint64_t pad_len = read_varint(meta, p);
  if (pad_len > meta.size() - p) throw VQ9Error("dicom: truncated meta");
  h.pad = BytesView(meta).substr(p, static_cast<size_t>(pad_len));
  return h;
}

// The byte size of the pixel data `g` describes, refused when it is empty,
// overflows or passes `max_output`.
uint64_t checked_pixel_size(const Geometry& g, uint64_t max_output) {
  std::optional<uint64_t> expected = g.expected_size();
  if (g.rows == 0 || g.cols == 0 || g.samples == 0 || !expected || *expected > max_output)
    throw VQ9Error("dicom: pixel size mismatch");
  return *expected;
}

}  // namespace

std::optional<uint64_t> Geometry::expected_size() const {
  uint64_t out = rows;
  for (uint64_t f : {cols, samples, sample_width()})
    if (__builtin_mul_overflow(out, f, &out)) return std::nullopt;
  return out;
}

DicomLayout parse_dicom(BytesView raw) {
  Walker w(raw);
  size_t pos = 0;
  if (raw.size() >= 132 && raw.substr(128, 4) == "DICM") {
    pos = 132;
  } else {
    // A bare data set (no preamble): accepted when it opens with an element
    // of the file meta group or of the identifying group.
    if (!w.has(0, 8)) fail("InvalidDicomError", "too short for a DICOM file");
    uint16_t group = w.u16(0, false);
    if (group != 0x0002 && group != 0x0008) fail("InvalidDicomError", "no DICM prefix and no data set at the start");
  }

  // File meta information: explicit VR little endian.
  std::optional<std::string_view> ts;
  const Encoding meta_enc{true, false};
  while (w.has(pos, 8) && w.u16(pos, false) == 0x0002) {
    Header h = w.header(pos, meta_enc);
    if (h.length == UNDEFINED || !w.has(pos + h.size, h.length)) fail("TruncatedFile", "file meta runs past the end");
    if (h.tag == TAG_TRANSFER_SYNTAX) ts = trim_uid(w.bytes(pos + h.size, h.length));
    pos += h.size + h.length;
  }

  Encoding enc;
  if (ts == TS_IMPLICIT_LE) enc = {false, false};
  if (ts == TS_EXPLICIT_BE) enc = {true, true};
  if (ts == TS_DEFLATED_LE) fail("DeflatedDataSet", "the data set is deflated");
  // The first element shows the VR encoding when the syntax is absent or wrong.
  if (w.has(pos, 8)) enc.explicit_vr = w.vr_letters(pos + 4);

  DicomLayout out;
  out.native = ts && (*ts == TS_IMPLICIT_LE || *ts == TS_EXPLICIT_LE || *ts == TS_EXPLICIT_BE);
  for (;;) {
    if (pos == raw.size()) fail("NoPixelData", "the data set has no pixel data element");
    Header h = w.header(pos, enc);
    const size_t value = pos + h.size;
    if (h.tag == TAG_PIXEL_DATA) {
      if (h.length != UNDEFINED) {
        if (!w.has(value, h.length)) fail("TruncatedFile", "pixel data runs past the end");
        out.value_offset = value;
        out.value_length = h.length;
        // Without a transfer syntax, a value of defined length is native:
        // encapsulated pixel data always has undefined length.
        if (!ts) out.native = true;
        return out;
      }
      // Encapsulated: items of defined length up to the sequence delimiter.
      size_t p = value;
      for (;;) {
        if (!w.has(p, 8)) fail("TruncatedFile", "pixel data runs past the end");
        const uint32_t t = w.tag(p, enc.big_endian);
        const uint32_t len = w.u32(p + 4, enc.big_endian);
        if (t == TAG_SEQ_END) break;
        if (t != TAG_ITEM || len == UNDEFINED) fail("InvalidPixelSequence", "pixel data holds no valid item");
        if (!w.has(p + 8, len)) fail("TruncatedFile", "pixel data item runs past the end");
        p += 8 + len;
      }
      out.value_offset = value;
      out.value_length = p - value;
      return out;
    }
    if (h.length == UNDEFINED) {
      Encoding inner = enc;
      if (h.vr[0] == 'U' && h.vr[1] == 'N') inner = Encoding{false, false};
      pos = w.skip_undefined(value, inner);
      continue;
    }
    if (!w.has(value, h.length)) fail("TruncatedFile", "element value runs past the end");
    if (h.length >= 2) {
      const uint64_t v = w.u16(value, enc.big_endian);
      if (v != 0) {
        if (h.tag == TAG_ROWS) out.geometry.rows = v;
        if (h.tag == TAG_COLUMNS) out.geometry.cols = v;
        if (h.tag == TAG_SAMPLES) out.geometry.samples = v;
        if (h.tag == TAG_BITS) out.geometry.bits = v;
      }
    }
    pos = value + h.length;
  }
}

Bytes horizontal_delta(BytesView region, const Geometry& geom) { return delta(region, geom, false); }
Bytes vertical_delta(BytesView region, const Geometry& geom) { return delta(region, geom, true); }

Bytes byte_planes(BytesView region) {
  const size_t n = region.size() / 2;
  Bytes out(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[i] = region[2 * i + 1];
    out[n + i] = region[2 * i];
  }
  return out;
}

Bytes untransform(int tid, BytesView payload, const Geometry& geom) {
  if (tid == T_RAW) return Bytes(payload);
  if (tid == T_BYTEPLANE) {
    if (geom.bits != 16 || payload.size() % 2) throw VQ9Error("dicom: pixel size mismatch");
    const size_t n = payload.size() / 2;
    Bytes out(payload.size(), '\0');
    for (size_t i = 0; i < n; ++i) {
      out[2 * i] = payload[n + i];
      out[2 * i + 1] = payload[i];
    }
    return out;
  }
  std::optional<Layout> l = layout_of(payload.size(), geom);
  if (!l) throw VQ9Error("dicom: pixel size mismatch");
  Bytes out(payload);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const uint32_t mask = l->es == 2 ? 0xFFFF : 0xFF;
  if (tid == T_HDELTA) {
    for (size_t r = 0; r < l->height; ++r)
      for (size_t c = 1; c < l->width; ++c) {
        const size_t i = r * l->width + c;
        store(o, i, l->es, (load(o, i, l->es) + load(o, i - 1, l->es)) & mask);
      }
  } else {
    for (size_t i = l->width; i < l->width * l->height; ++i)
      store(o, i, l->es, (load(o, i, l->es) + load(o, i - l->width, l->es)) & mask);
  }
  return out;
}

// Pixel regions of at least this many bytes order their transforms by a
// sample before the full measures.
constexpr size_t SAMPLE_FROM = size_t{128} << 10;
// The sample: this many slices spread evenly over the region, together a
// sixteenth of it, at least SAMPLE_LEAST and at most SAMPLE_MOST bytes.
constexpr size_t SAMPLE_SLICES = 8;
constexpr size_t SAMPLE_SHARE = 16;
constexpr size_t SAMPLE_LEAST = size_t{32} << 10;
constexpr size_t SAMPLE_MOST = size_t{512} << 10;
// A transform whose sample comes to more than 1 + SAMPLE_SPREAD / sqrt(m)
// times the smallest sample m is not measured in full, when m is at least
// SAMPLE_TELLS bytes of xz: a sample misjudges the transforms' full sizes
// against each other less the more it holds (1.125 times at 4 KiB, 1.04 at
// 40 KiB). A sample that compresses to less tells little and leaves every
// transform in, unless it comes to at least half of SAMPLE_TELLS: then a
// sample twice as large is taken in its place and, if that one tells, is
// judged with the wider SAMPLE_SPREAD_TWICE.
// On the DICOM images at hand the smallest telling sample always belonged to
// the transform smallest in full. On 112 synthetic images (gradients with
// noise) the rules chose another transform for 3, at most 1.19 times the
// smallest in full (an eighth of the region and a fixed 1.2 times: for 1).
constexpr double SAMPLE_SPREAD = 8.0;
constexpr double SAMPLE_SPREAD_TWICE = 12.0;
constexpr uint64_t SAMPLE_TELLS = 4096;

struct Slice {
  size_t offset = 0;
  size_t size = 0;
};

// The slices of a region of `bytes` bytes (nothing when it is too small to
// sample), on whole elements of `es` bytes; `times` the usual sample.
std::vector<Slice> sample_slices(size_t bytes, size_t es, size_t times = 1) {
  if (bytes < SAMPLE_FROM) return {};
  const size_t total = times * std::clamp(bytes / SAMPLE_SHARE, SAMPLE_LEAST, SAMPLE_MOST);
  const size_t size = total / SAMPLE_SLICES / es * es;
  const size_t stride = bytes / SAMPLE_SLICES / es * es;
  std::vector<Slice> out;
  // Each slice sits in the middle of its stretch: the first row of a
  // vertical delta holds whole values and must not weigh more in the sample
  // than in the region.
  const size_t lead = (stride - size) / 2 / es * es;
  for (size_t k = 0; k < SAMPLE_SLICES; ++k) out.push_back({k * stride + lead, size});
  return out;
}

Bytes sample_of(BytesView payload, const std::vector<Slice>& slices) {
  Bytes out;
  for (const Slice& s : slices) out.append(payload.substr(s.offset, s.size));
  return out;
}

// A byte-plane payload holds the low bytes of every element, then the high
// ones: a slice of the region is half a slice in each plane.
Bytes plane_sample(BytesView payload, const std::vector<Slice>& slices) {
  const size_t n = payload.size() / 2;
  Bytes out;
  for (const Slice& s : slices) {
    out.append(payload.substr(s.offset / 2, s.size / 2));
    out.append(payload.substr(n + s.offset / 2, s.size / 2));
  }
  return out;
}

// The transforms are measured by the xz stream packing makes of the pixel
// stream at preset 6 (the dictionary fitted to the payload), so the chosen
// one's stream can be packed as it is.
constexpr int MEASURE_PRESET = 6;

Bytes measure_xz(BytesView data) {
  return vq9::xz_encode(data, vq9::xz_fitted_options(MEASURE_PRESET, data.size()), vq9::xz_failure,
                        vq9::encoder_allocator());
}

// measure_xz(data) when it is shorter than `limit`, else nothing (found
// without coding further than the limit).
std::optional<Bytes> measure_xz_below(BytesView data, uint64_t limit) {
  return vq9::xz_encode_below(data, vq9::xz_fitted_options(MEASURE_PRESET, data.size()), limit, vq9::xz_failure,
                              vq9::encoder_allocator());
}

uint64_t measure_xz_size(BytesView data) {
  return vq9::xz_encoded_size(data, vq9::xz_fitted_options(MEASURE_PRESET, data.size()), vq9::xz_failure,
                              vq9::encoder_allocator());
}

Occurrence locate_once(BytesView haystack, BytesView needle) {
  Occurrence occ;
  if (needle.empty() || needle.size() > haystack.size()) return occ;
  std::mt19937_64 rng(std::random_device{}());
  const uint64_t base = 256 + rng() % (MOD - 512);
  uint64_t hn = 0, top = 1;
  for (size_t i = 0; i < needle.size(); ++i) {
    hn = addmod(mulmod(hn, base), static_cast<unsigned char>(needle[i]));
    if (i) top = mulmod(top, base);
  }
  occ.first = find_from(haystack, needle, 0, base, hn, top);
  if (occ.first) occ.unique = !find_from(haystack, needle, *occ.first + needle.size(), base, hn, top);
  return occ;
}

Radiant::Radiant() {
  // Pieces small enough that the output is written while most of the
  // pixel data is still being decompressed.
  fed_piece = size_t{256} << 10;
  const char* env = std::getenv(IMAGE_CODECS_ENV);
  image_codecs = env != nullptr && *env != '\0';
}

vq9::EncodeResult Radiant::encode(const std::string& input_path, std::optional<int64_t>) {
  stored_streams.clear();
  return vq9::encode_whole_file(vq9::read_file(input_path), [this](BytesView data) { return encode_bytes(data); });
}

std::pair<StreamMap, vq9::Json> Radiant::verbatim(BytesView raw, const std::string& reason) {
  StreamMap s;
  s.set("meta", Bytes(1, '\0'));
  s.set("raw", Bytes(raw));
  vq9::Json stats = vq9::Json::object();
  stats["mode"] = "verbatim";
  stats["reason"] = reason;
  return {std::move(s), std::move(stats)};
}

std::pair<StreamMap, vq9::Json> Radiant::encode_bytes(BytesView raw) {
  stored_streams.clear();
  xz_coded.clear();
  DicomLayout layout;
  try {
    layout = parse_dicom(raw);
  } catch (const DicomParseError& e) {
    return verbatim(raw, "not-dicom-or-no-pixeldata:" + e.kind());
  }
  if (layout.value_length == 0) return verbatim(raw, "empty-pixeldata");
  const BytesView value = raw.substr(layout.value_offset, layout.value_length);
  // The value is cut out where it first occurs, which must be its only place.
  const Occurrence occ = locate_once(raw, value);
  if (!occ.first || !occ.unique) return verbatim(raw, "pixeldata-not-uniquely-locatable");
  const BytesView prefix = raw.substr(0, *occ.first);
  const BytesView suffix = raw.substr(*occ.first + value.size());
  const Geometry& g = layout.geometry;

  auto assemble = [&](int tid, int dc, BytesView pad, Bytes pix, bool store_pix, vq9::Json stats) {
    Bytes meta;
    meta += '\x01';
    meta += static_cast<char>(tid);
    meta += static_cast<char>(dc);
    for (uint64_t v : {g.rows, g.cols, g.samples, g.bits, static_cast<uint64_t>(pad.size())})
      keystone::append_varint(meta, v);
    meta.append(pad);
    StreamMap s;
    s.set("meta", std::move(meta));
    s.set("pre", Bytes(prefix));
    s.set("suf", Bytes(suffix));
    s.set("pix", std::move(pix));
    stored_streams.clear();
    if (store_pix) stored_streams.push_back("pix");
    return std::pair<StreamMap, vq9::Json>{std::move(s), std::move(stats)};
  };

  if (!layout.native) {
    vq9::Json stats = vq9::Json::object();
    stats["mode"] = "encapsulated-verbatim";
    return assemble(T_RAW, DC_BYTELEVEL, {}, Bytes(value), true, std::move(stats));
  }

  const std::optional<uint64_t> expected = g.expected_size();
  BytesView region = value, pad;
  if (expected && *expected != 0 && *expected <= value.size()) {
    region = value.substr(0, *expected);
    pad = value.substr(*expected);
  }
  const bool holds = expected && *expected != 0 && region.size() == *expected;

  // Byte-level candidates in order; the first of equal sizes wins. They are
  // measured side by side; only the chosen payload is kept.
  int best_tid = T_RAW, best_dc = DC_BYTELEVEL;
  std::optional<Bytes> best_payload;  // nothing: the region itself
  std::optional<uint64_t> best_size;
  Bytes best_xz;  // the measured xz stream of the chosen byte-level payload
  const bool try_image = image_codecs && holds;
  if (holds) {
    std::vector<int> tids = {T_RAW, T_HDELTA, T_VDELTA};
    if (g.bits == 16) tids.push_back(T_BYTEPLANE);
    // The transforms themselves are cheap next to measuring them: all are
    // made in full, then measured on a sample first, and only those the
    // sample cannot rule out are measured in full.
    std::vector<Bytes> payloads(tids.size());
    for (size_t i = 0; i < tids.size(); ++i) {
      if (tids[i] == T_HDELTA) payloads[i] = horizontal_delta(region, g);
      if (tids[i] == T_VDELTA) payloads[i] = vertical_delta(region, g);
      if (tids[i] == T_BYTEPLANE) payloads[i] = byte_planes(region);
    }
    auto payload_of = [&](size_t i) { return tids[i] == T_RAW ? region : BytesView(payloads[i]); };
    auto measure = [&](const std::vector<size_t>& which, auto&& input_of) {
      std::vector<uint64_t> sizes(which.size());
      vq9::parallel_for(vq9::pool_or_default(pool), which.size(), which.size(),
                        [&](size_t k) { sizes[k] = measure_xz_size(input_of(which[k])); });
      return sizes;
    };
    // The transforms are ordered by their sizes on a sample: the first is
    // measured in full, the others only as far as it takes to beat it (of
    // equal sizes the transform first in order wins). A transform clearly
    // behind on a telling sample is not measured in full at all.
    std::vector<size_t> order(tids.size());
    for (size_t i = 0; i < tids.size(); ++i) order[i] = i;
    auto sample_sizes = [&](const std::vector<Slice>& slices) {
      return measure(order, [&](size_t i) {
        return tids[i] == T_BYTEPLANE ? plane_sample(payload_of(i), slices) : sample_of(payload_of(i), slices);
      });
    };
    if (const std::vector<Slice> slices = sample_slices(region.size(), g.element_size()); !slices.empty()) {
      std::vector<uint64_t> sampled = sample_sizes(slices);
      double spread = SAMPLE_SPREAD;
      if (const uint64_t least = *std::min_element(sampled.begin(), sampled.end());
          least < SAMPLE_TELLS && 2 * least >= SAMPLE_TELLS) {
        sampled = sample_sizes(sample_slices(region.size(), g.element_size(), 2));
        spread = SAMPLE_SPREAD_TWICE;
      }
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sampled[a] < sampled[b]; });
      if (const uint64_t least = sampled[order[0]]; least >= SAMPLE_TELLS) {
        const double m = static_cast<double>(least);
        const double cut = m * (1.0 + spread / std::sqrt(m));
        order.erase(std::remove_if(order.begin() + 1, order.end(),
                                   [&](size_t i) { return static_cast<double>(sampled[i]) > cut; }),
                    order.end());
      }
    }
    // The others are measured side by side, each only until it can no
    // longer come before the first; of those that do, the smallest (the
    // first in order of equal ones) wins, as measuring one after another
    // would have it.
    size_t best = order[0];
    best_xz = measure_xz(payload_of(best));
    best_size = best_xz.size();
    const size_t first = best;
    const uint64_t first_size = *best_size;
    std::vector<std::optional<Bytes>> others(order.size());
    if (order.size() > 1) {
      vq9::parallel_for(vq9::pool_or_default(pool), order.size() - 1, order.size() - 1, [&](size_t k) {
        const size_t i = order[k + 1];
        others[k + 1] = measure_xz_below(payload_of(i), i < first ? first_size + 1 : first_size);
      });
    }
    for (size_t k = 1; k < order.size(); ++k) {
      const size_t i = order[k];
      if (!others[k]) continue;
      const uint64_t size = others[k]->size();
      if (size < *best_size || (size == *best_size && i < best)) {
        best = i;
        best_xz = std::move(*others[k]);
        best_size = size;
      }
    }
    best_tid = tids[best];
    for (size_t i = 0; i < tids.size(); ++i)
      if (tids[i] == best_tid && best_tid != T_RAW) best_payload = std::move(payloads[i]);
  }

  if (try_image) {
    if (std::optional<image::Shape> shape = image_shape(region.size(), g)) {
      std::optional<std::pair<int, Bytes>> chosen;
      for (int tid : {T_IMG_J2K, T_IMG_JLS}) {
        try {
          std::optional<Bytes> cs =
              tid == T_IMG_J2K ? image::j2k_encode(region, *shape) : image::jls_encode(region, *shape);
          if (!cs) continue;
          Bytes back = tid == T_IMG_J2K ? image::j2k_decode(*cs, *shape) : image::jls_decode(*cs, *shape);
          if (back != region) continue;
          if (!chosen || cs->size() < chosen->second.size()) chosen.emplace(tid, std::move(*cs));
        } catch (const std::exception&) {
          // A codec that fails is skipped.
        }
      }
      if (chosen && best_size && chosen->second.size() < *best_size) {
        best_size = chosen->second.size();
        best_tid = chosen->first;
        best_dc = DC_IMAGE;
        best_payload = std::move(chosen->second);
      }
    }
  }

  vq9::Json stats = vq9::Json::object();
  stats["mode"] = "native";
  stats["transform"] = best_tid;
  stats["decode_class"] = best_dc;
  stats["pad"] = pad.size();
  Bytes pix = best_payload ? std::move(*best_payload) : Bytes(region);
  auto out = assemble(best_tid, best_dc, pad, std::move(pix), best_dc == DC_IMAGE, std::move(stats));
  if (best_dc == DC_BYTELEVEL && best_size)
    xz_coded["pix"] = vq9::XzCodedStream{MEASURE_PRESET, static_cast<uint64_t>(region.size()), std::move(best_xz)};
  return out;
}

Bytes Radiant::decode(const StreamMap& streams) {
  const Bytes& meta = need(streams, "meta");
  if (meta.empty() || (meta[0] != 0 && meta[0] != 1)) throw VQ9Error("dicom: bad meta mode");
  if (meta[0] == 0) return need(streams, "raw");
  const auto [tid, dc, g, pad] = read_meta_head(meta);
  const Bytes& pix = need(streams, "pix");
  const Bytes& pre = need(streams, "pre");
  const Bytes& suf = need(streams, "suf");

  auto checked_size = [&, &g = g] { return checked_pixel_size(g, max_output); };

  Bytes body;
  if (dc == DC_IMAGE) {
    const uint64_t expected = checked_size();
    std::optional<image::Shape> shape = image_shape(expected, g);
    if (!shape) throw VQ9Error("dicom: pixel size mismatch");
    body = tid == T_IMG_J2K ? image::j2k_decode(pix, *shape) : image::jls_decode(pix, *shape);
    if (body.size() != expected) throw VQ9Error("dicom: pixel size mismatch");
  } else if (tid == T_RAW) {
    body = pix;
  } else {
    if (checked_size() != pix.size()) throw VQ9Error("dicom: pixel size mismatch");
    try {
      body = untransform(tid, pix, g);
    } catch (const std::bad_alloc&) {
      throw VQ9Error("dicom: pixel reconstruction too large");
    }
  }

  const uint64_t total = uint64_t{pre.size()} + body.size() + pad.size() + suf.size();
  if (total > max_output) throw VQ9Error("dicom: output exceeds decode ceiling");
  Bytes out;
  out.reserve(static_cast<size_t>(total));
  out += pre;
  out += body;
  out.append(pad);
  out += suf;
  return out;
}

namespace {

// The pixel region turned back from its transformed form as that arrives
// front to back: the rows (or, for byte planes, the elements) whose bytes
// are all in are turned back and handed out at once. The bytes handed out
// are untransform()'s; the sizes are checked as decode checks them.
class PixelRebuild {
 public:
  // `expected`: the region's size from the geometry (ignored for T_RAW,
  // whose payload is the region whatever its size).
  PixelRebuild(int tid, const Geometry& g, uint64_t expected) : tid_(tid), expected_(expected) {
    if (tid_ == T_RAW) return;
    if (tid_ == T_BYTEPLANE) {
      if (g.bits != 16 || expected % 2) throw VQ9Error("dicom: pixel size mismatch");
      return;
    }
    std::optional<Layout> l = layout_of(static_cast<size_t>(expected), g);
    if (!l) throw VQ9Error("dicom: pixel size mismatch");
    layout_ = *l;
    row_bytes_ = l->width * l->es;
  }

  // The next bytes of the transformed region; what they complete goes to
  // `emit`.
  void add(BytesView part, const std::function<void(Bytes&&)>& emit) {
    if (part.empty()) return;
    if (tid_ == T_RAW) {
      emit(Bytes(part));
      return;
    }
    if (part.size() > expected_ - buf_.size()) throw VQ9Error("dicom: pixel size mismatch");
    buf_.append(part);
    if (tid_ == T_BYTEPLANE) {
      // Element i takes byte i of the high plane and byte n + i of the low.
      const size_t n = static_cast<size_t>(expected_ / 2);
      const size_t ready = buf_.size() > n ? buf_.size() - n : 0;
      if (ready == done_) return;
      Bytes out((ready - done_) * 2, '\0');
      for (size_t i = done_, k = 0; i < ready; ++i, k += 2) {
        out[k] = buf_[n + i];
        out[k + 1] = buf_[i];
      }
      done_ = ready;
      emit(std::move(out));
      return;
    }
    // Differences along the row, or from the row above (already turned
    // back), in place.
    const size_t rows = buf_.size() / row_bytes_;
    if (rows == done_) return;
    auto* o = reinterpret_cast<unsigned char*>(buf_.data());
    const size_t es = layout_.es, width = layout_.width;
    const uint32_t mask = es == 2 ? 0xFFFF : 0xFF;
    for (size_t r = done_; r < rows; ++r) {
      if (tid_ == T_HDELTA) {
        for (size_t c = 1; c < width; ++c) {
          const size_t i = r * width + c;
          store(o, i, es, (load(o, i, es) + load(o, i - 1, es)) & mask);
        }
      } else if (r > 0) {
        for (size_t i = r * width; i < (r + 1) * width; ++i)
          store(o, i, es, (load(o, i, es) + load(o, i - width, es)) & mask);
      }
    }
    emit(Bytes(BytesView(buf_).substr(done_ * row_bytes_, (rows - done_) * row_bytes_)));
    done_ = rows;
  }

  // Checks that the whole region came in.
  void finish() {
    if (tid_ != T_RAW && buf_.size() != expected_) throw VQ9Error("dicom: pixel size mismatch");
  }

 private:
  int tid_;
  uint64_t expected_;
  Layout layout_;
  size_t row_bytes_ = 0;
  Bytes buf_;        // the transformed bytes in so far (rows turned back in place)
  size_t done_ = 0;  // rows, or byte-plane elements, handed out
};

// decode in pieces: "pix" from `streams`, or, when `feed` is given, from
// the pieces it hands out.
void decode_pieces(const StreamMap& streams, const std::function<bool(Bytes&)>* feed, size_t piece,
                   uint64_t max_output, const std::function<void(Bytes&&)>& emit) {
  const Bytes& meta = need(streams, "meta");
  if (meta.empty() || (meta[0] != 0 && meta[0] != 1)) throw VQ9Error("dicom: bad meta mode");
  if (meta[0] == 0) {
    emit(Bytes(need(streams, "raw")));
    return;
  }
  const auto [tid, dc, g, pad] = read_meta_head(meta);
  const Bytes* pix = feed ? nullptr : &need(streams, "pix");
  const Bytes& pre = need(streams, "pre");
  const Bytes& suf = need(streams, "suf");
  if (dc == DC_IMAGE) {
    // A codestream decodes whole.
    Radiant whole_decode;
    whole_decode.max_output = max_output;
    if (pix) {
      emit(whole_decode.decode(streams));
      return;
    }
    Bytes whole, part;
    while ((*feed)(part)) whole += part;
    StreamMap all = streams;
    all.set("pix", std::move(whole));
    emit(whole_decode.decode(all));
    return;
  }
  const uint64_t expected = tid != T_RAW ? checked_pixel_size(g, max_output) : 0;
  PixelRebuild rebuild(tid, g, expected);
  uint64_t total = pre.size();
  if (!pre.empty()) emit(Bytes(pre));
  auto pixels = [&](Bytes&& b) {
    total += b.size();
    emit(std::move(b));
  };
  if (pix) {
    const size_t step = std::max<size_t>(piece, 1);
    for (size_t at = 0; at < pix->size(); at += step) rebuild.add(BytesView(*pix).substr(at, step), pixels);
  } else {
    Bytes part;
    while ((*feed)(part)) rebuild.add(part, pixels);
  }
  rebuild.finish();
  if (pad.size() + suf.size() > max_output || total > max_output - pad.size() - suf.size())
    throw VQ9Error("dicom: output exceeds decode ceiling");
  Bytes tail;
  tail.reserve(pad.size() + suf.size());
  tail.append(pad);
  tail += suf;
  if (!tail.empty()) emit(std::move(tail));
}

}  // namespace

void Radiant::decode_to(const StreamMap& streams, const std::function<void(Bytes&&)>& emit) {
  decode_pieces(streams, nullptr, decode_piece, max_output, emit);
}

void Radiant::decode_fed(const StreamMap& streams, const std::function<bool(Bytes&)>& feed,
                         const std::function<void(Bytes&&)>& emit) {
  decode_pieces(streams, &feed, decode_piece, max_output, emit);
}

}  // namespace radiant
