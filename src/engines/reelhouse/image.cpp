/*
 * Converts pixel frames to and from PNG bytes, reduces a frame to the 64 values stored as its
 * feature, and writes frame lists as a looping GIF. The two image libraries are reached through
 * tables of function pointers, and the C callbacks fetch the same tables again because the
 * libraries hand them just their own handle. PNG errors travel by longjmp to the setjmp point in
 * the encoder or decoder and leave as exceptions; GIF errors come back as return codes. A feature
 * is computed by averaging the channels to grey, area-scaling to 8x8 and subtracting the mean.
 * Frame sizes are validated before pixel memory is indexed.
 */
#include "engines/reelhouse/image.h"

#include <gif_lib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "common/decode_limits.h"
#include "common/shared_library.h"
#include "engines/reelhouse/binary16.h"

namespace reelhouse {

// The size is computed from the arguments before px is allocated, so an overflowing shape throws
// without allocating a buffer too small for it.
Frame::Frame(uint32_t h, uint32_t w, uint32_t c, uint8_t fill) : H(h), W(w), C(c), px(sample_count(h, w, c), fill) {}

// Takes 64-bit arguments so that products of 32-bit dimensions are not cut short, and tests by
// division before multiplying, since a wrapped product could look valid. A zero dimension gives 0
// samples; 2 x 3 x 4 gives 24.
size_t Frame::sample_count(uint64_t h, uint64_t w, uint64_t c) {
  const uint64_t limit = SIZE_MAX;
  if (w != 0 && h > limit / w) throw std::invalid_argument("frame size overflows");
  const uint64_t hw = h * w;
  if (c != 0 && hw > limit / c) throw std::invalid_argument("frame size overflows");
  return static_cast<size_t>(hw * c);
}

namespace {

// libpng and giflib, loaded when a frame is first coded as PNG or GIF.
struct PngApi {
  static constexpr const char* soname = VQ9_SONAME_PNG;
  static constexpr const char* user = "PNG coding of media frames";
  // decltype takes the exact signature from the library header, so a call through the table is
  // type-checked like a direct call. The leading :: is needed because the member has the same name
  // as the function.
  decltype(&::png_create_info_struct) png_create_info_struct = nullptr;
  decltype(&::png_create_read_struct) png_create_read_struct = nullptr;
  decltype(&::png_create_write_struct) png_create_write_struct = nullptr;
  decltype(&::png_destroy_read_struct) png_destroy_read_struct = nullptr;
  decltype(&::png_destroy_write_struct) png_destroy_write_struct = nullptr;
  decltype(&::png_error) png_error = nullptr;
  decltype(&::png_get_IHDR) png_get_IHDR = nullptr;
  decltype(&::png_get_channels) png_get_channels = nullptr;
  decltype(&::png_get_error_ptr) png_get_error_ptr = nullptr;
  decltype(&::png_get_io_ptr) png_get_io_ptr = nullptr;
  decltype(&::png_get_rowbytes) png_get_rowbytes = nullptr;
  decltype(&::png_get_valid) png_get_valid = nullptr;
  decltype(&::png_longjmp) png_longjmp = nullptr;
  decltype(&::png_read_end) png_read_end = nullptr;
  decltype(&::png_read_image) png_read_image = nullptr;
  decltype(&::png_read_info) png_read_info = nullptr;
  decltype(&::png_read_update_info) png_read_update_info = nullptr;
  decltype(&::png_set_IHDR) png_set_IHDR = nullptr;
  decltype(&::png_set_chunk_malloc_max) png_set_chunk_malloc_max = nullptr;
  decltype(&::png_set_expand_gray_1_2_4_to_8) png_set_expand_gray_1_2_4_to_8 = nullptr;
  decltype(&::png_set_interlace_handling) png_set_interlace_handling = nullptr;
  decltype(&::png_set_palette_to_rgb) png_set_palette_to_rgb = nullptr;
  decltype(&::png_set_read_fn) png_set_read_fn = nullptr;
  decltype(&::png_set_tRNS_to_alpha) png_set_tRNS_to_alpha = nullptr;
  decltype(&::png_set_user_limits) png_set_user_limits = nullptr;
  decltype(&::png_set_write_fn) png_set_write_fn = nullptr;
  decltype(&::png_sig_cmp) png_sig_cmp = nullptr;
  decltype(&::png_write_end) png_write_end = nullptr;
  decltype(&::png_write_image) png_write_image = nullptr;
  decltype(&::png_write_info) png_write_info = nullptr;
  decltype(&::png_set_longjmp_fn) png_set_longjmp_fn = nullptr;

  // The strings are the exported symbol names and must match the members they fill. A further
  // libpng function needs both a member above and a line here, or its pointer stays null.
  void bind(vq9::LibraryLoader& l) {
    l.bind(png_create_info_struct, "png_create_info_struct");
    l.bind(png_create_read_struct, "png_create_read_struct");
    l.bind(png_create_write_struct, "png_create_write_struct");
    l.bind(png_destroy_read_struct, "png_destroy_read_struct");
    l.bind(png_destroy_write_struct, "png_destroy_write_struct");
    l.bind(png_error, "png_error");
    l.bind(png_get_IHDR, "png_get_IHDR");
    l.bind(png_get_channels, "png_get_channels");
    l.bind(png_get_error_ptr, "png_get_error_ptr");
    l.bind(png_get_io_ptr, "png_get_io_ptr");
    l.bind(png_get_rowbytes, "png_get_rowbytes");
    l.bind(png_get_valid, "png_get_valid");
    l.bind(png_longjmp, "png_longjmp");
    l.bind(png_read_end, "png_read_end");
    l.bind(png_read_image, "png_read_image");
    l.bind(png_read_info, "png_read_info");
    l.bind(png_read_update_info, "png_read_update_info");
    l.bind(png_set_IHDR, "png_set_IHDR");
    l.bind(png_set_chunk_malloc_max, "png_set_chunk_malloc_max");
    l.bind(png_set_expand_gray_1_2_4_to_8, "png_set_expand_gray_1_2_4_to_8");
    l.bind(png_set_interlace_handling, "png_set_interlace_handling");
    l.bind(png_set_palette_to_rgb, "png_set_palette_to_rgb");
    l.bind(png_set_read_fn, "png_set_read_fn");
    l.bind(png_set_tRNS_to_alpha, "png_set_tRNS_to_alpha");
    l.bind(png_set_user_limits, "png_set_user_limits");
    l.bind(png_set_write_fn, "png_set_write_fn");
    l.bind(png_sig_cmp, "png_sig_cmp");
    l.bind(png_write_end, "png_write_end");
    l.bind(png_write_image, "png_write_image");
    l.bind(png_write_info, "png_write_info");
    l.bind(png_set_longjmp_fn, "png_set_longjmp_fn");
  }
};

struct GifApi {
  static constexpr const char* soname = VQ9_SONAME_GIF;
  static constexpr const char* user = "GIF output of media frames";
  decltype(&::EGifCloseFile) EGifCloseFile = nullptr;
  decltype(&::EGifGCBToExtension) EGifGCBToExtension = nullptr;
  decltype(&::EGifOpen) EGifOpen = nullptr;
  decltype(&::EGifPutExtension) EGifPutExtension = nullptr;
  decltype(&::EGifPutExtensionBlock) EGifPutExtensionBlock = nullptr;
  decltype(&::EGifPutExtensionLeader) EGifPutExtensionLeader = nullptr;
  decltype(&::EGifPutExtensionTrailer) EGifPutExtensionTrailer = nullptr;
  decltype(&::EGifPutImageDesc) EGifPutImageDesc = nullptr;
  decltype(&::EGifPutLine) EGifPutLine = nullptr;
  decltype(&::EGifPutScreenDesc) EGifPutScreenDesc = nullptr;
  decltype(&::EGifSetGifVersion) EGifSetGifVersion = nullptr;
  decltype(&::GifErrorString) GifErrorString = nullptr;
  decltype(&::GifFreeMapObject) GifFreeMapObject = nullptr;
  decltype(&::GifMakeMapObject) GifMakeMapObject = nullptr;
  decltype(&::GifQuantizeBuffer) GifQuantizeBuffer = nullptr;

  // Same pairing rule as in PngApi: one member and one line here for every giflib function used
  // below.
  void bind(vq9::LibraryLoader& l) {
    l.bind(EGifCloseFile, "EGifCloseFile");
    l.bind(EGifGCBToExtension, "EGifGCBToExtension");
    l.bind(EGifOpen, "EGifOpen");
    l.bind(EGifPutExtension, "EGifPutExtension");
    l.bind(EGifPutExtensionBlock, "EGifPutExtensionBlock");
    l.bind(EGifPutExtensionLeader, "EGifPutExtensionLeader");
    l.bind(EGifPutExtensionTrailer, "EGifPutExtensionTrailer");
    l.bind(EGifPutImageDesc, "EGifPutImageDesc");
    l.bind(EGifPutLine, "EGifPutLine");
    l.bind(EGifPutScreenDesc, "EGifPutScreenDesc");
    l.bind(EGifSetGifVersion, "EGifSetGifVersion");
    l.bind(GifErrorString, "GifErrorString");
    l.bind(GifFreeMapObject, "GifFreeMapObject");
    l.bind(GifMakeMapObject, "GifMakeMapObject");
    l.bind(GifQuantizeBuffer, "GifQuantizeBuffer");
  }
};

const PngApi& libpng() { return vq9::shared_library<PngApi>(); }
const GifApi& giflib() { return vq9::shared_library<GifApi>(); }

// libpng reports errors through a callback that must not return: the message
// is kept and control goes back to the setjmp point of the calling function,
// which frees libpng's state and throws. Everything that must survive the
// jump lives behind a pointer fixed before setjmp.
struct PngState {
  // A fixed array, so recording an error needs no allocation even when the error is lack of
  // memory. Longer messages are cut to 255 characters.
  char message[256] = "";
  Bytes out;       // encoder output
  // A view, not a copy: the caller's bytes have to stay alive until decoding ends.
  BytesView in;    // decoder input
  size_t pos = 0;  // decoder position
  Frame frame;     // decoder result
  // One pointer per image row, into the pixel buffer of the frame being coded. Kept here rather
  // than in a local so that a jump cannot skip its destructor.
  std::vector<png_bytep> rows;
};

[[noreturn]] void png_fail(png_structp png, png_const_charp msg) {
  auto* st = static_cast<PngState*>(libpng().png_get_error_ptr(png));
  // Copied before the jump, because the text may live in a stack buffer of libpng that the jump
  // discards. The "%s" format keeps percent signs in the message from being interpreted.
  std::snprintf(st->message, sizeof st->message, "%s", msg ? msg : "unknown error");
  libpng().png_longjmp(png, 1);
  std::abort();  // png_longjmp does not return; the pointer's type cannot say so
}

// Drops warnings. Passing a null handler instead would make libpng print them to stderr.
void png_quiet(png_structp, png_const_charp) {}

// What the header's png_jmpbuf macro expands to, through the loaded table.
jmp_buf& png_jump_buffer(const PngApi& lib, png_structp png) {
  // Returns just the buffer; setjmp itself has to run in the encoder or decoder, because a jump
  // into a function that has already returned is undefined.
  return *lib.png_set_longjmp_fn(png, longjmp, sizeof(jmp_buf));
}

// Appends to PngState::out. A C++ exception must not unwind through libpng's C frames, so a failed
// append is turned into a libpng error.
void png_write_cb(png_structp png, png_bytep data, size_t n) {
  auto* st = static_cast<PngState*>(libpng().png_get_io_ptr(png));
  bool ok = true;
  try {
    st->out.append(reinterpret_cast<const char*>(data), n);
  } catch (...) {
    ok = false;
  }
  // Raised after the catch block has ended: a longjmp from inside it would leave the caught
  // exception unfinished.
  if (!ok) libpng().png_error(png, "out of memory");
}

// Nothing to flush, as the output is a memory buffer.
void png_flush_cb(png_structp) {}

void png_read_cb(png_structp png, png_bytep data, size_t n) {
  auto* st = static_cast<PngState*>(libpng().png_get_io_ptr(png));
  // pos does not pass the end of the input, so the subtraction cannot wrap. png_error does not
  // return, so the copy below runs just when n bytes are left.
  if (n > st->in.size() - st->pos) libpng().png_error(png, "truncated PNG data");
  std::memcpy(data, st->in.data() + st->pos, n);
  st->pos += n;
}

}  // namespace

// Writes 8-bit, non-interlaced PNG whose colour type follows from the channel count. The shape is
// checked before libpng is set up, so those failures have nothing to release.
Bytes _png_encode(const Frame& f) {
  int color_type;
  switch (f.C) {
    case 1:
      color_type = PNG_COLOR_TYPE_GRAY;
      break;
    case 2:
      color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
      break;
    case 3:
      color_type = PNG_COLOR_TYPE_RGB;
      break;
    case 4:
      color_type = PNG_COLOR_TYPE_RGB_ALPHA;
      break;
    default:
      throw std::invalid_argument("cannot encode a frame of " + std::to_string(f.C) + " channels as PNG");
  }
  if (f.H == 0 || f.W == 0)
    throw std::invalid_argument("cannot encode an empty frame (" + std::to_string(f.W) + "x" + std::to_string(f.H) +
                                ") as PNG");
  if (f.H > PNG_UINT_31_MAX || f.W > PNG_UINT_31_MAX) throw std::invalid_argument("frame too large for PNG");
  // The row pointers below are computed from H, W and C alone; a shorter px would make libpng read
  // past its end.
  if (f.px.size() != Frame::sample_count(f.H, f.W, f.C))
    throw std::invalid_argument("frame samples do not match its shape");

  const PngApi& lib = libpng();
  auto st = std::make_unique<PngState>();
  st->rows.resize(f.H);
  // size_t{y} widens the offset, which would wrap in 32 bits for large frames. The const_cast is
  // there because libpng's row type is not const; encoding just reads the rows.
  for (uint32_t y = 0; y < f.H; ++y) st->rows[y] = const_cast<png_bytep>(f.px.data() + size_t{y} * f.W * f.C);
  png_structp png = lib.png_create_write_struct(PNG_LIBPNG_VER_STRING, st.get(), png_fail, png_quiet);
  if (!png) throw std::bad_alloc();
  png_infop info = lib.png_create_info_struct(png);
  if (!info) {
    lib.png_destroy_write_struct(&png, nullptr);
    throw std::bad_alloc();
  }
  // setjmp returns 0 on the first pass and 1 after png_fail. By then libpng's frames are gone, so
  // throwing is allowed, and st still holds the message because the pointer was set before setjmp.
  if (setjmp(png_jump_buffer(lib, png))) {
    lib.png_destroy_write_struct(&png, &info);
    throw std::invalid_argument(std::string("cannot encode PNG frame: ") + st->message);
  }
  lib.png_set_write_fn(png, st.get(), png_write_cb, png_flush_cb);
  lib.png_set_IHDR(png, info, f.W, f.H, 8, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                   PNG_FILTER_TYPE_DEFAULT);
  lib.png_write_info(png, info);
  lib.png_write_image(png, st->rows.data());
  lib.png_write_end(png, nullptr);
  lib.png_destroy_write_struct(&png, &info);
  return std::move(st->out);
}

// Returns 8-bit samples in 1 to 4 channels: palettes become RGB or RGBA, and grey below 8 bits is
// widened. Input that libpng rejects, is cut short or exceeds the size limits throws
// std::invalid_argument.
Frame _png_decode(BytesView data) {
  const PngApi& lib = libpng();
  // The length test comes first because png_sig_cmp reads 8 bytes. They are not consumed: pos
  // stays 0 and libpng reads the signature again itself.
  if (data.size() < 8 || lib.png_sig_cmp(reinterpret_cast<png_const_bytep>(data.data()), 0, 8) != 0)
    throw std::invalid_argument("cannot decode PNG frame: not a PNG file");
  auto st = std::make_unique<PngState>();
  st->in = data;
  png_structp png = lib.png_create_read_struct(PNG_LIBPNG_VER_STRING, st.get(), png_fail, png_quiet);
  if (!png) throw std::bad_alloc();
  png_infop info = lib.png_create_info_struct(png);
  if (!info) {
    lib.png_destroy_read_struct(&png, nullptr, nullptr);
    throw std::bad_alloc();
  }
  if (setjmp(png_jump_buffer(lib, png))) {
    lib.png_destroy_read_struct(&png, &info, nullptr);
    throw std::invalid_argument(std::string("cannot decode PNG frame: ") + st->message);
  }
  lib.png_set_read_fn(png, st.get(), png_read_cb);
  // Caps width and height at 1048576 and a chunk's memory at 16 MiB. Both have to be set before
  // png_read_info, which parses the header and the chunks ahead of the image data.
  lib.png_set_user_limits(png, 1u << 20, 1u << 20);
  lib.png_set_chunk_malloc_max(png, 16u << 20);
  lib.png_read_info(png, info);
  // These locals change after setjmp, so their values are indeterminate after a jump; the error
  // branch above must not read them.
  png_uint_32 w = 0, h = 0;
  int depth = 0, color = 0, interlace = 0;
  lib.png_get_IHDR(png, info, &w, &h, &depth, &color, &interlace, nullptr, nullptr);
  if (depth > 8) lib.png_error(png, "16-bit samples are not supported");
  if (color == PNG_COLOR_TYPE_PALETTE) {
    lib.png_set_palette_to_rgb(png);
    // With a tRNS chunk the palette image gains an alpha channel and ends up with 4 channels,
    // otherwise with 3.
    if (lib.png_get_valid(png, info, PNG_INFO_tRNS)) lib.png_set_tRNS_to_alpha(png);
  } else if (color == PNG_COLOR_TYPE_GRAY && depth < 8) {
    lib.png_set_expand_gray_1_2_4_to_8(png);
  }
  // Lets png_read_image merge the passes of an interlaced file. Like the conversions above it must
  // precede png_read_update_info, which fixes the resulting row layout.
  lib.png_set_interlace_handling(png);
  lib.png_read_update_info(png, info);
  // Read after the update, so it counts the converted channels: a palette image reports 3 or 4
  // here, not 1.
  const png_byte channels = lib.png_get_channels(png, info);
  if (channels < 1 || channels > 4) lib.png_error(png, "unsupported channel layout");
  // Cannot overflow: the limits above allow at most 2^20 x 2^20 x 4 = 2^42. The check comes before
  // allocation, and its second part ties the permitted size to the input length, so a tiny file
  // cannot claim a huge image.
  const uint64_t samples = uint64_t{w} * h * channels;
  if (samples > MAX_DECODED_SAMPLES ||
      samples > vq9::declared_size_limit(data.size(), PNG_SAMPLES_PER_BYTE, PNG_BELIEVED_SAMPLES))
    lib.png_error(png, "image too large");
  // Rows are placed w * channels bytes apart in px; if libpng wrote more per row, it would run
  // into the next row or past the buffer.
  if (lib.png_get_rowbytes(png, info) != size_t{w} * channels) lib.png_error(png, "unexpected row layout");
  bool allocated = true;
  try {
    // Allocation failures are caught here and reported through png_error afterwards, so libpng's
    // state is released by the one error branch. No local with a destructor may be alive across a
    // libpng call, because a jump would skip it.
    st->frame = Frame(h, w, channels);
    st->rows.resize(h);
  } catch (...) {
    allocated = false;
  }
  if (!allocated) lib.png_error(png, "out of memory");
  // Set after the frame is in its final place, since the pointers refer to that px buffer.
  for (png_uint_32 y = 0; y < h; ++y) st->rows[y] = st->frame.px.data() + size_t{y} * w * channels;
  lib.png_read_image(png, st->rows.data());
  // Reads the chunks after the image data, so a file cut off behind its last row is still refused.
  lib.png_read_end(png, nullptr);
  lib.png_destroy_read_struct(&png, &info, nullptr);
  return std::move(st->frame);
}

// Plain average of all channels, alpha included, rounded down: 10, 20, 31 gives 61 / 3 = 20. A
// one-channel frame is returned as a copy.
Frame to_grey(const Frame& f) {
  if (f.C == 1) return f;
  if (f.C == 0) throw std::invalid_argument("frame without channels");
  Frame g(f.H, f.W, 1);
  const size_t n = size_t{f.H} * f.W;
  for (size_t i = 0; i < n; ++i) {
    unsigned sum = 0;
    const uint8_t* p = f.px.data() + i * f.C;
    for (uint32_t c = 0; c < f.C; ++c) sum += p[c];
    g.px[i] = static_cast<uint8_t>(sum / f.C);
  }
  return g;
}

namespace {

// The share of one source row or column that falls into one of the 8 cells; weight is the overlap
// in 1/8 pixel.
struct Span {
  uint32_t cell;
  uint64_t weight;
};

// Overlaps of every source position with the 8 cells along one axis of
// length n. In units of 1/8 pixel, position i covers [8i, 8i + 8) and cell k
// covers [k*n, (k+1)*n); every cell's weights sum to n * 8 ... n (exact).
std::vector<std::vector<Span>> axis_spans(uint64_t n) {
  // For n = 3, position 1 covers [8, 16) and the cells are 3 units wide, so it adds 1 to cell 2, 3
  // to cell 3, 3 to cell 4 and 1 to cell 5. The weights of one position sum to 8, those of one
  // cell to n. This works for enlarging as well as shrinking.
  std::vector<std::vector<Span>> spans(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t lo = 8 * i, hi = 8 * i + 8;
    // lo / n is the first cell that reaches past lo. It is below 8 because i < n, so the search
    // need not start at cell 0.
    for (uint32_t k = static_cast<uint32_t>(lo / n); k < 8; ++k) {
      const uint64_t clo = k * n, chi = (k + 1) * n;
      if (clo >= hi) break;
      const uint64_t a = std::max(lo, clo), b = std::min(hi, chi);
      if (b > a) spans[i].push_back({k, b - a});
    }
  }
  return spans;
}

}  // namespace

// Area-weighted mean in integer arithmetic, so the result does not depend on floating-point
// behaviour. Each row is first gathered into 8 column sums, which are then spread over the cell
// rows it overlaps.
std::array<uint8_t, 64> scale_8x8(const Frame& g) {
  if (g.C != 1) throw std::invalid_argument("the 8x8 scaling takes a grey frame");
  if (g.H == 0 || g.W == 0) throw std::invalid_argument("cannot compute the feature of an empty frame");
  const auto ys = axis_spans(g.H);
  const auto xs = axis_spans(g.W);
  using u128 = unsigned __int128;
  // A sum can reach 255 * H * W, which exceeds 64 bits for the largest 32-bit dimensions.
  std::array<u128, 64> cell{};
  for (uint32_t y = 0; y < g.H; ++y) {
    std::array<u128, 8> row{};
    const uint8_t* p = g.px.data() + size_t{y} * g.W;
    for (uint32_t x = 0; x < g.W; ++x)
      for (const Span& s : xs[x]) row[s.cell] += u128{s.weight} * p[x];
    for (const Span& s : ys[y])
      for (int k = 0; k < 8; ++k) cell[s.cell * 8 + k] += row[k] * s.weight;
  }
  // Each cell's weights sum to H * W (its area in 1/64 pixel units).
  const u128 den = u128{g.H} * g.W;
  std::array<uint8_t, 64> out{};
  for (int k = 0; k < 64; ++k) {
    // Rounds to nearest, ties to even. In a 16x16 frame den is 256 and a cell takes four pixels at
    // weight 64: pixels 2, 2, 3, 3 sum to 640, q = 2, r = 128, a tie that stays 2; pixels 3, 3, 4,
    // 4 give 896, q = 3, and the tie goes up to 4.
    u128 q = cell[k] / den;
    const u128 r = cell[k] % den;
    if (2 * r > den || (2 * r == den && (q & 1))) ++q;
    out[k] = static_cast<uint8_t>(q);
  }
  return out;
}

// Subtracting the mean makes the feature ignore overall brightness: one cell of 64 among zeros has
// mean 1 and yields 63 and -1. A uniform frame yields all zeros, which is what redact stores for
// its black frames.
std::array<uint16_t, FDIM> _feat(const Frame& f) {
  const std::array<uint8_t, 64> s = scale_8x8(to_grey(f));
  float sum = 0;  // at most 64 * 255: exact in binary32
  for (uint8_t v : s) sum += static_cast<float>(v);
  const float m = sum / 64.0f;
  std::array<uint16_t, FDIM> out{};
  for (size_t k = 0; k < FDIM; ++k) out[k] = to_binary16(static_cast<float>(s[k]) - m);
  return out;
}

namespace {

// UserData is the Bytes object given to EGifOpen. Returning 0 on a failed append reports a short
// write to giflib, as an exception must not cross its C code.
int gif_write_cb(GifFileType* gif, const GifByteType* data, int len) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  try {
    out->append(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  } catch (...) {
    return 0;
  }
  return len;
}

// Closes the handle when gif_encode leaves by an exception. The close error is dropped because
// another error is already on its way.
struct GifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    if (g) giflib().EGifCloseFile(g, &err);
  }
};

struct MapFree {
  void operator()(ColorMapObject* m) const { giflib().GifFreeMapObject(m); }
};

// The message may be null for a code giflib does not know.
[[noreturn]] void gif_fail(int code) {
  const char* msg = giflib().GifErrorString(code);
  throw std::runtime_error(std::string("cannot write GIF: ") + (msg ? msg : "unknown error"));
}

// Palette indices and colour map of one frame.
struct Indexed {
  std::vector<GifByteType> pixels;
  std::vector<GifColorType> colors;
};

// Picks one of three palettes: a 256-step grey ramp, the frame's exact colours, or a reduced set.
// The channel count must not be 0, which gif_encode checks beforehand.
Indexed index_frame(const Frame& f) {
  Indexed out;
  const size_t n = size_t{f.H} * f.W;
  out.pixels.resize(n);
  if (f.C <= 2) {
    out.colors.resize(256);
    for (int v = 0; v < 256; ++v) out.colors[v] = {GifByteType(v), GifByteType(v), GifByteType(v)};
    // In the ramp the index equals the grey value, so no lookup is needed. For two channels the
    // second one is skipped.
    for (size_t i = 0; i < n; ++i) out.pixels[i] = f.px[i * f.C];
    return out;
  }
  // Exact palette when the frame has at most 256 colours.
  std::unordered_map<uint32_t, uint8_t> seen;
  bool exact = true;
  for (size_t i = 0; i < n && exact; ++i) {
    const uint8_t* p = f.px.data() + i * f.C;
    // Packs the colour into one key: 255, 128, 0 becomes 0xFF8000. A fourth channel does not take
    // part, so pixels differing just in alpha share an entry.
    const uint32_t rgb = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    auto it = seen.find(rgb);
    if (it == seen.end()) {
      // A 257th colour does not fit a GIF palette, so the exact attempt is given up.
      if (seen.size() == 256) {
        exact = false;
        break;
      }
      // The size is taken before the insertion, so the new index, 0 to 255, is the position at
      // which the colour is appended to out.colors.
      it = seen.emplace(rgb, static_cast<uint8_t>(seen.size())).first;
      out.colors.push_back({p[0], p[1], p[2]});
    }
    out.pixels[i] = it->second;
  }
  if (exact) return out;
  // GifQuantizeBuffer takes the three colours as separate planes. It fills out.pixels anew,
  // replacing indices left by the abandoned exact attempt.
  std::vector<GifByteType> r(n), g(n), b(n);
  for (size_t i = 0; i < n; ++i) {
    r[i] = f.px[i * f.C];
    g[i] = f.px[i * f.C + 1];
    b[i] = f.px[i * f.C + 2];
  }
  // In: room for 256 entries; out: the number in use, to which the palette is cut afterwards.
  int size = 256;
  out.colors.assign(256, GifColorType{0, 0, 0});
  if (giflib().GifQuantizeBuffer(f.W, f.H, &size, r.data(), g.data(), b.data(), out.pixels.data(), out.colors.data()) ==
      GIF_ERROR)
    throw std::runtime_error("cannot write GIF: colour reduction failed");
  out.colors.resize(static_cast<size_t>(size));
  return out;
}

}  // namespace

// delay_cs is the display time per frame in hundredths of a second. All frames are checked before
// the first byte is written, and the screen takes the largest width and the largest height, which
// may come from different frames.
Bytes gif_encode(const std::vector<Frame>& frames, uint16_t delay_cs) {
  if (frames.empty()) throw std::invalid_argument("an animated GIF needs at least one frame");
  uint32_t sw = 0, sh = 0;
  for (const Frame& f : frames) {
    if (f.H == 0 || f.W == 0) throw std::invalid_argument("cannot write an empty frame to GIF");
    // GIF stores dimensions in 16 bits.
    if (f.H > 0xffff || f.W > 0xffff) throw std::invalid_argument("frame too large for GIF");
    if (f.C == 0 || f.px.size() != Frame::sample_count(f.H, f.W, f.C))
      throw std::invalid_argument("frame samples do not match its shape");
    sw = std::max(sw, f.W);
    sh = std::max(sh, f.H);
  }
  const GifApi& lib = giflib();
  // Declared before the handle so that it is destroyed after it: closing the handle may still
  // write into this buffer.
  Bytes out;
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(lib.EGifOpen(&out, gif_write_cb, &err));
  if (!gif) gif_fail(err);
  // Selects GIF89a, which the extensions below require. It has to come before the screen
  // descriptor, because the version is written with it.
  lib.EGifSetGifVersion(gif.get(), true);
  // No global colour map is given; each frame brings its own.
  if (lib.EGifPutScreenDesc(gif.get(), static_cast<int>(sw), static_cast<int>(sh), 8, 0, nullptr) == GIF_ERROR)
    gif_fail(gif->Error);
  // NETSCAPE2.0 application extension: sub-block 1, loop count 0 (forever).
  static const GifByteType app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
  static const GifByteType loop[] = {1, 0, 0};
  if (lib.EGifPutExtensionLeader(gif.get(), APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
      lib.EGifPutExtensionBlock(gif.get(), sizeof app, app) == GIF_ERROR ||
      lib.EGifPutExtensionBlock(gif.get(), sizeof loop, loop) == GIF_ERROR ||
      lib.EGifPutExtensionTrailer(gif.get()) == GIF_ERROR)
    gif_fail(gif->Error);
  for (const Frame& f : frames) {
    Indexed ix = index_frame(f);
    // GIF colour tables have a power-of-two size of at least 2, so 5 colours are padded with black
    // to 8 entries and a single colour to 2. No pixel refers to the padding.
    size_t entries = 2;
    while (entries < ix.colors.size()) entries *= 2;
    ix.colors.resize(entries, GifColorType{0, 0, 0});
    std::unique_ptr<ColorMapObject, MapFree> map(lib.GifMakeMapObject(static_cast<int>(entries), ix.colors.data()));
    if (!map) throw std::bad_alloc();
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.UserInputFlag = false;
    gcb.DelayTime = delay_cs;
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType ext[4];
    lib.EGifGCBToExtension(&gcb, ext);
    // The control block applies to the image that follows, so it has to be written before the
    // image descriptor.
    if (lib.EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, sizeof ext, ext) == GIF_ERROR) gif_fail(gif->Error);
    // Frames sit at the top left corner; one smaller than the screen does not paint the remaining
    // area.
    if (lib.EGifPutImageDesc(gif.get(), 0, 0, static_cast<int>(f.W), static_cast<int>(f.H), false, map.get()) ==
        GIF_ERROR)
      gif_fail(gif->Error);
    // The image is declared non-interlaced, so the rows go out from top to bottom.
    for (uint32_t y = 0; y < f.H; ++y)
      if (lib.EGifPutLine(gif.get(), ix.pixels.data() + size_t{y} * f.W, static_cast<int>(f.W)) == GIF_ERROR)
        gif_fail(gif->Error);
  }
  // Ownership is given up first, or the deleter would close the handle a second time. Closing
  // writes the GIF trailer, so out is complete just after it, and a failure here is reported
  // instead of dropped.
  GifFileType* raw = gif.release();
  if (lib.EGifCloseFile(raw, &err) == GIF_ERROR) gif_fail(err);
  return out;
}

}  // namespace reelhouse
