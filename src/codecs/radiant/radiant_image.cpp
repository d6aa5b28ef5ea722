/*
 * Packs unsigned pixel samples into JPEG 2000 or JPEG-LS codestreams without loss and unpacks them
 * again, through OpenJPEG and CharLS loaded at run time. The two halves mirror each other: a table
 * of function pointers, owning handles for library objects, then an availability test, an encoder
 * and a decoder. Encoders shrink the declared precision to what the samples need and answer with
 * nothing on failure; decoders compare the header with the caller's Shape before decoding and
 * throw on any mismatch. Samples pass through sample_at and put_sample, so byte order and sample
 * width are settled in one place.
 */
#include "codecs/radiant/radiant_image.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/errors.h"
#include "common/shared_library.h"

#if VQ9_HAVE_OPENJP2
#include <openjpeg.h>
#endif
#if VQ9_HAVE_CHARLS
#include <charls/charls.h>
#endif

namespace radiant::image {

namespace {

using vq9::VQ9Error;

// `i` counts samples, not bytes. The cast to unsigned char keeps bytes above 0x7F from being
// sign-extended; the bytes 34 12 give 0x1234 whatever the byte order of the host.
uint32_t sample_at(BytesView pixels, size_t i, uint32_t bps) {
  const auto* p = reinterpret_cast<const unsigned char*>(pixels.data());
  return bps == 2 ? uint32_t{p[2 * i]} | uint32_t{p[2 * i + 1]} << 8 : uint32_t{p[i]};
}

// The inverse of sample_at. With one byte per sample the high bits of `v` are dropped, so callers
// must pass a value that fits; the decoders ensure this by limiting the precision they accept.
void put_sample(Bytes& out, size_t i, uint32_t v, uint32_t bps) {
  if (bps == 2) {
    out[2 * i] = static_cast<char>(v & 0xFF);
    out[2 * i + 1] = static_cast<char>(v >> 8);
  } else {
    out[i] = static_cast<char>(v);
  }
}

// Bits needed by the largest sample (at least `floor_bits`): a codestream of
// that precision still holds every sample exactly.
uint32_t precision(BytesView pixels, const Shape& shape, uint32_t floor_bits) {
  const size_t n = pixels.size() / shape.bytes_per_sample;
  uint32_t top = 0;
  // OR-ing the samples is enough, as the result has the same highest set bit as the largest of
  // them: 5 and 8 give 13, which needs 4 bits, just like 8.
  for (size_t i = 0; i < n; ++i) top |= sample_at(pixels, i, shape.bytes_per_sample);
  uint32_t bits = 0;
  while (top >> bits) ++bits;
  // An all-zero image needs 0 bits by the loop above, which is no valid precision, so the floor
  // takes over.
  return std::max(bits, floor_bits);
}

// Both codestream kinds end with the marker FF D9 (EOI, EOC). A stream cut
// before it is refused here: CharLS spends seconds on such a stream before
// it gives up, whatever the image size.
bool ends_with_marker(BytesView codestream) {
  // The size test must come first: for a shorter input the start passed to substr would wrap
  // around to a huge offset.
  return codestream.size() >= 2 && codestream.substr(codestream.size() - 2) == "\xff\xd9";
}

// Precondition of both encoders. Once it holds, every sample index below width * height *
// components lies inside `pixels`, so the loops that follow need no bounds checks.
bool shape_ok(BytesView pixels, const Shape& shape) {
  return shape.width && shape.height && shape.components &&
         (shape.bytes_per_sample == 1 || shape.bytes_per_sample == 2) && pixels.size() == shape.byte_size();
}

}  // namespace

#if VQ9_HAVE_OPENJP2

namespace {

// OpenJPEG, loaded when an image is first coded as JPEG 2000.
struct OpenJpegApi {
  static constexpr const char* soname = VQ9_SONAME_OPENJP2;
  static constexpr const char* user = "JPEG 2000 coding of DICOM images";
  // decltype takes each signature from the library's own header without creating a link-time
  // reference to the function. The leading `::` picks the library's declaration, not the member of
  // the same name.
  decltype(&::opj_create_compress) opj_create_compress = nullptr;
  decltype(&::opj_create_decompress) opj_create_decompress = nullptr;
  decltype(&::opj_decode) opj_decode = nullptr;
  decltype(&::opj_destroy_codec) opj_destroy_codec = nullptr;
  decltype(&::opj_encode) opj_encode = nullptr;
  decltype(&::opj_end_compress) opj_end_compress = nullptr;
  decltype(&::opj_end_decompress) opj_end_decompress = nullptr;
  decltype(&::opj_image_create) opj_image_create = nullptr;
  decltype(&::opj_image_destroy) opj_image_destroy = nullptr;
  decltype(&::opj_read_header) opj_read_header = nullptr;
  decltype(&::opj_set_default_decoder_parameters) opj_set_default_decoder_parameters = nullptr;
  decltype(&::opj_set_default_encoder_parameters) opj_set_default_encoder_parameters = nullptr;
  decltype(&::opj_set_error_handler) opj_set_error_handler = nullptr;
  decltype(&::opj_set_info_handler) opj_set_info_handler = nullptr;
  decltype(&::opj_set_warning_handler) opj_set_warning_handler = nullptr;
  decltype(&::opj_setup_decoder) opj_setup_decoder = nullptr;
  decltype(&::opj_setup_encoder) opj_setup_encoder = nullptr;
  decltype(&::opj_start_compress) opj_start_compress = nullptr;
  decltype(&::opj_stream_create) opj_stream_create = nullptr;
  decltype(&::opj_stream_destroy) opj_stream_destroy = nullptr;
  decltype(&::opj_stream_set_read_function) opj_stream_set_read_function = nullptr;
  decltype(&::opj_stream_set_seek_function) opj_stream_set_seek_function = nullptr;
  decltype(&::opj_stream_set_skip_function) opj_stream_set_skip_function = nullptr;
  decltype(&::opj_stream_set_user_data) opj_stream_set_user_data = nullptr;
  decltype(&::opj_stream_set_user_data_length) opj_stream_set_user_data_length = nullptr;
  decltype(&::opj_stream_set_write_function) opj_stream_set_write_function = nullptr;

  // Each pointer declared above needs its line here; one left out would stay null and crash at its
  // first call.
  void bind(vq9::LibraryLoader& l) {
    l.bind(opj_create_compress, "opj_create_compress");
    l.bind(opj_create_decompress, "opj_create_decompress");
    l.bind(opj_decode, "opj_decode");
    l.bind(opj_destroy_codec, "opj_destroy_codec");
    l.bind(opj_encode, "opj_encode");
    l.bind(opj_end_compress, "opj_end_compress");
    l.bind(opj_end_decompress, "opj_end_decompress");
    l.bind(opj_image_create, "opj_image_create");
    l.bind(opj_image_destroy, "opj_image_destroy");
    l.bind(opj_read_header, "opj_read_header");
    l.bind(opj_set_default_decoder_parameters, "opj_set_default_decoder_parameters");
    l.bind(opj_set_default_encoder_parameters, "opj_set_default_encoder_parameters");
    l.bind(opj_set_error_handler, "opj_set_error_handler");
    l.bind(opj_set_info_handler, "opj_set_info_handler");
    l.bind(opj_set_warning_handler, "opj_set_warning_handler");
    l.bind(opj_setup_decoder, "opj_setup_decoder");
    l.bind(opj_setup_encoder, "opj_setup_encoder");
    l.bind(opj_start_compress, "opj_start_compress");
    l.bind(opj_stream_create, "opj_stream_create");
    l.bind(opj_stream_destroy, "opj_stream_destroy");
    l.bind(opj_stream_set_read_function, "opj_stream_set_read_function");
    l.bind(opj_stream_set_seek_function, "opj_stream_set_seek_function");
    l.bind(opj_stream_set_skip_function, "opj_stream_set_skip_function");
    l.bind(opj_stream_set_user_data, "opj_stream_set_user_data");
    l.bind(opj_stream_set_user_data_length, "opj_stream_set_user_data_length");
    l.bind(opj_stream_set_write_function, "opj_stream_set_write_function");
  }
};

// Where the library is not installed this throws, so j2k_encode asks j2k_available() first, while
// j2k_decode lets the exception reach its caller.
const OpenJpegApi& openjpeg() { return vq9::shared_library<OpenJpegApi>(); }

// Takes the library's messages and drops them.
void quiet(const char*, void*) {}

// Growing target of the encoder's output stream. `pos` may move back to patch bytes already
// written, so the length of the result is data.size(), not `pos`.
struct OutBuffer {
  Bytes data;
  size_t pos = 0;
};

// Overwrites from `pos` and grows the buffer only when the write runs past its end: with 100 bytes
// held and `pos` at 90, writing 20 bytes makes it 110.
OPJ_SIZE_T out_write(void* buf, OPJ_SIZE_T n, void* user) {
  auto* o = static_cast<OutBuffer*>(user);
  if (o->pos + n > o->data.size()) o->data.resize(o->pos + n);
  std::memcpy(o->data.data() + o->pos, buf, n);
  o->pos += n;
  return n;
}
// Moves relative to `pos`. A step back beyond the start is refused with -1, and a step past the
// end fills the gap with zero bytes, so `pos` stays within the data.
OPJ_OFF_T out_skip(OPJ_OFF_T n, void* user) {
  auto* o = static_cast<OutBuffer*>(user);
  if (n < 0 && static_cast<size_t>(-n) > o->pos) return -1;
  // For a negative `n` the unsigned addition wraps round to the intended smaller position; the
  // test above has ruled out going below zero.
  o->pos += n;
  if (o->pos > o->data.size()) o->data.resize(o->pos);
  return n;
}
// Absolute counterpart of out_skip, also extending the buffer with zeros when the target lies past
// its end.
OPJ_BOOL out_seek(OPJ_OFF_T n, void* user) {
  auto* o = static_cast<OutBuffer*>(user);
  if (n < 0) return OPJ_FALSE;
  o->pos = static_cast<size_t>(n);
  if (o->pos > o->data.size()) o->data.resize(o->pos);
  return OPJ_TRUE;
}

// Read cursor over the caller's codestream, which it does not own. The three callbacks below keep
// `pos` at or below data.size(), so the subtractions of the two cannot wrap.
struct InBuffer {
  BytesView data;
  size_t pos = 0;
};

OPJ_SIZE_T in_read(void* buf, OPJ_SIZE_T n, void* user) {
  auto* in = static_cast<InBuffer*>(user);
  size_t left = in->data.size() - in->pos;
  // OpenJPEG takes (OPJ_SIZE_T)-1 as the end of the stream; a count of 0 would not say that.
  if (left == 0) return static_cast<OPJ_SIZE_T>(-1);
  n = std::min<size_t>(n, left);
  std::memcpy(buf, in->data.data() + in->pos, n);
  in->pos += n;
  return n;
}
OPJ_OFF_T in_skip(OPJ_OFF_T n, void* user) {
  auto* in = static_cast<InBuffer*>(user);
  if (n < 0) {
    if (static_cast<size_t>(-n) > in->pos) return -1;
    in->pos -= static_cast<size_t>(-n);
    return n;
  }
  // A forward step is clipped to the data and the distance really moved is returned: with 10 bytes
  // left, a skip of 25 moves 10.
  size_t step = std::min<size_t>(static_cast<size_t>(n), in->data.size() - in->pos);
  in->pos += step;
  return static_cast<OPJ_OFF_T>(step);
}
OPJ_BOOL in_seek(OPJ_OFF_T n, void* user) {
  auto* in = static_cast<InBuffer*>(user);
  // Seeking exactly to the end is allowed. Unlike out_seek, a target beyond it fails, since input
  // cannot be extended.
  if (n < 0 || static_cast<size_t>(n) > in->data.size()) return OPJ_FALSE;
  in->pos = static_cast<size_t>(n);
  return OPJ_TRUE;
}

// The deleters go through the function table, as the destroy functions are not linked either.
// unique_ptr does not call them for a null handle, so early returns and throws need no cleanup
// code.
struct CodecDel {
  void operator()(opj_codec_t* c) const { openjpeg().opj_destroy_codec(c); }
};
struct StreamDel {
  void operator()(opj_stream_t* s) const { openjpeg().opj_stream_destroy(s); }
};
struct ImageDel {
  void operator()(opj_image_t* i) const { openjpeg().opj_image_destroy(i); }
};
using CodecPtr = std::unique_ptr<opj_codec_t, CodecDel>;
using StreamPtr = std::unique_ptr<opj_stream_t, StreamDel>;
using ImagePtr = std::unique_ptr<opj_image_t, ImageDel>;

// Called right after a codec is created, so that messages from its setup are dropped too. Failures
// still show in the return values, which the callers test.
void silence(opj_codec_t* c) {
  openjpeg().opj_set_info_handler(c, quiet, nullptr);
  openjpeg().opj_set_warning_handler(c, quiet, nullptr);
  openjpeg().opj_set_error_handler(c, quiet, nullptr);
}

}  // namespace

bool j2k_available() { return vq9::shared_library_loaded<OpenJpegApi>(); }

// Copies the interleaved samples into one plane per component, then runs OpenJPEG with reversible
// settings into a memory buffer. Any failure gives nothing, never a partial codestream.
std::optional<Bytes> j2k_encode(BytesView pixels, const Shape& shape) {
  if (!shape_ok(pixels, shape) || !j2k_available()) return std::nullopt;
  const OpenJpegApi& lib = openjpeg();
  const uint32_t prec = precision(pixels, shape, 1);
  std::vector<opj_image_cmptparm_t> params(shape.components);
  for (auto& p : params) {
    std::memset(&p, 0, sizeof p);
    // A step of 1 both ways means no subsampling: each component has a sample for every pixel.
    p.dx = p.dy = 1;
    p.w = shape.width;
    p.h = shape.height;
    p.prec = prec;
    p.sgnd = 0;
  }
  // Allocates the component planes filled below. Only three components are declared as RGB; other
  // counts, such as 2 or 4, go in as grey.
  ImagePtr img(
      lib.opj_image_create(shape.components, params.data(), shape.components == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY));
  if (!img) return std::nullopt;
  // The image area starts at the origin and covers the full size. j2k_decode demands exactly these
  // corners.
  img->x0 = img->y0 = 0;
  img->x1 = shape.width;
  img->y1 = shape.height;
  const size_t pixels_n = size_t{shape.width} * shape.height;
  // Splits pixels into planes: with 3 components, pixel 2 and component 1 read sample 2 * 3 + 1 =
  // 7.
  for (size_t i = 0; i < pixels_n; ++i)
    for (uint32_t c = 0; c < shape.components; ++c)
      img->comps[c].data[i] =
          static_cast<OPJ_INT32>(sample_at(pixels, i * shape.components + c, shape.bytes_per_sample));

  opj_cparameters_t cp;
  lib.opj_set_default_encoder_parameters(&cp);
  cp.tcp_numlayers = 1;
  cp.tcp_rates[0] = 0;  // lossless
  // Allocates by rate, which makes the 0 in tcp_rates take effect.
  cp.cp_disto_alloc = 1;
  // Selects the reversible integer wavelet; the irreversible one would round samples and lose
  // exactness.
  cp.irreversible = 0;
  // The multiple component transform is defined for three components, so other counts are coded
  // independently.
  cp.tcp_mct = shape.components == 3 ? 1 : 0;
  // Every resolution level needs at least one sample per side.
  uint32_t side = std::min(shape.width, shape.height);
  // Starts at one resolution and adds one while the halved shorter side is not zero, up to 6. A
  // side of 5 gives 5 >> 1 = 2, 5 >> 2 = 1 and 5 >> 3 = 0, hence 3 levels; a side of 1 stays at 1.
  int levels = 1;
  while (levels < 6 && (side >> levels) > 0) ++levels;
  cp.numresolution = levels;

  // A bare codestream rather than a JP2 file, so no boxes surround it and j2k_decode must open the
  // same kind.
  CodecPtr codec(lib.opj_create_compress(OPJ_CODEC_J2K));
  if (!codec) return std::nullopt;
  silence(codec.get());
  if (!lib.opj_setup_encoder(codec.get(), &cp, img.get())) return std::nullopt;
  // Declared before the stream that points to it, so on an early return the stream is destroyed
  // first.
  OutBuffer out;
  StreamPtr stream(lib.opj_stream_create(1 << 20, OPJ_FALSE));
  if (!stream) return std::nullopt;
  lib.opj_stream_set_user_data(stream.get(), &out, nullptr);
  lib.opj_stream_set_write_function(stream.get(), out_write);
  lib.opj_stream_set_skip_function(stream.get(), out_skip);
  lib.opj_stream_set_seek_function(stream.get(), out_seek);
  // The three calls must run in this order. The last one writes the end marker that
  // ends_with_marker looks for.
  if (!lib.opj_start_compress(codec.get(), img.get(), stream.get())) return std::nullopt;
  if (!lib.opj_encode(codec.get(), stream.get())) return std::nullopt;
  if (!lib.opj_end_compress(codec.get(), stream.get())) return std::nullopt;
  // The stream still refers to `out`, so it is released before the buffer is moved away.
  stream.reset();
  return std::move(out.data);
}

// Reads the header, compares it with `shape`, and only then decodes the planes and interleaves
// them again. Each failure becomes an exception, and the owning handles free the library's objects
// on the way out.
Bytes j2k_decode(BytesView codestream, const Shape& shape) {
  if (!shape.width || !shape.height || !shape.components) throw VQ9Error("dicom: pixel size mismatch");
  if (!ends_with_marker(codestream)) throw VQ9Error("dicom: corrupt JPEG 2000 codestream");
  const OpenJpegApi& lib = openjpeg();
  CodecPtr codec(lib.opj_create_decompress(OPJ_CODEC_J2K));
  if (!codec) throw VQ9Error("dicom: JPEG 2000 decoder failed to start");
  silence(codec.get());
  opj_dparameters_t dp;
  lib.opj_set_default_decoder_parameters(&dp);
  if (!lib.opj_setup_decoder(codec.get(), &dp)) throw VQ9Error("dicom: JPEG 2000 decoder failed to start");
  InBuffer in{codestream, 0};
  StreamPtr stream(lib.opj_stream_create(1 << 16, OPJ_TRUE));
  if (!stream) throw VQ9Error("dicom: JPEG 2000 decoder failed to start");
  lib.opj_stream_set_user_data(stream.get(), &in, nullptr);
  // The callbacks alone do not tell OpenJPEG where the input ends; the length lets it work out how
  // many bytes remain.
  lib.opj_stream_set_user_data_length(stream.get(), codestream.size());
  lib.opj_stream_set_read_function(stream.get(), in_read);
  lib.opj_stream_set_skip_function(stream.get(), in_skip);
  lib.opj_stream_set_seek_function(stream.get(), in_seek);
  opj_image_t* raw_img = nullptr;
  if (!lib.opj_read_header(stream.get(), codec.get(), &raw_img)) throw VQ9Error("dicom: corrupt JPEG 2000 codestream");
  // The header call allocates the image, so ownership is taken at once, before any of the checks
  // below can throw.
  ImagePtr img(raw_img);
  const uint32_t max_prec = 8 * shape.bytes_per_sample;
  bool match = img->x0 == 0 && img->y0 == 0 && img->x1 == shape.width && img->y1 == shape.height &&
               img->numcomps == shape.components;
  for (uint32_t c = 0; match && c < img->numcomps; ++c) {
    const opj_image_comp_t& comp = img->comps[c];
    // The precision limit makes each sample fit its output slot: 12 bits pass with two bytes per
    // sample and are refused with one. No subsampling and no sign are what j2k_encode writes.
    match = comp.dx == 1 && comp.dy == 1 && comp.sgnd == 0 && comp.prec >= 1 && comp.prec <= max_prec;
  }
  if (!match) throw VQ9Error("dicom: pixel size mismatch");
  if (!lib.opj_decode(codec.get(), stream.get(), img.get()) || !lib.opj_end_decompress(codec.get(), stream.get()))
    throw VQ9Error("dicom: corrupt JPEG 2000 codestream");
  const size_t pixels_n = size_t{shape.width} * shape.height;
  // The planes are checked again after decoding, because the copy loop indexes them by the size in
  // `shape`; a missing or smaller plane would be read out of bounds.
  for (uint32_t c = 0; c < img->numcomps; ++c) {
    const opj_image_comp_t& comp = img->comps[c];
    if (!comp.data || comp.w != shape.width || comp.h != shape.height) throw VQ9Error("dicom: pixel size mismatch");
  }
  Bytes out(shape.byte_size(), '\0');
  for (size_t i = 0; i < pixels_n; ++i) {
    for (uint32_t c = 0; c < shape.components; ++c) {
      const opj_image_comp_t& comp = img->comps[c];
      OPJ_INT32 v = comp.data[i];
      // Refuses values outside the declared precision instead of truncating them: at 8 bits, 255
      // >> 8 is 0 and passes, while 256 >> 8 is 1 and throws.
      if (v < 0 || static_cast<uint32_t>(v) >> comp.prec) throw VQ9Error("dicom: corrupt JPEG 2000 codestream");
      put_sample(out, i * shape.components + c, static_cast<uint32_t>(v), shape.bytes_per_sample);
    }
  }
  return out;
}

#else

// Without OpenJPEG the same three functions remain, so callers need no conditional code of their
// own.
bool j2k_available() { return false; }
std::optional<Bytes> j2k_encode(BytesView, const Shape&) { return std::nullopt; }
Bytes j2k_decode(BytesView, const Shape&) { throw VQ9Error("dicom: this build has no JPEG 2000 decoder (OpenJPEG)"); }

#endif

#if VQ9_HAVE_CHARLS

namespace {

// CharLS, loaded when an image is first coded as JPEG-LS.
struct CharlsApi {
  static constexpr const char* soname = VQ9_SONAME_CHARLS;
  static constexpr const char* user = "JPEG-LS coding of DICOM images";
  // Same pattern as OpenJpegApi: types come from the header, and addresses are filled in by
  // bind().
  decltype(&::charls_jpegls_decoder_create) charls_jpegls_decoder_create = nullptr;
  decltype(&::charls_jpegls_decoder_decode_to_buffer) charls_jpegls_decoder_decode_to_buffer = nullptr;
  decltype(&::charls_jpegls_decoder_destroy) charls_jpegls_decoder_destroy = nullptr;
  decltype(&::charls_jpegls_decoder_get_destination_size) charls_jpegls_decoder_get_destination_size = nullptr;
  decltype(&::charls_jpegls_decoder_get_frame_info) charls_jpegls_decoder_get_frame_info = nullptr;
  decltype(&::charls_jpegls_decoder_get_interleave_mode) charls_jpegls_decoder_get_interleave_mode = nullptr;
  decltype(&::charls_jpegls_decoder_read_header) charls_jpegls_decoder_read_header = nullptr;
  decltype(&::charls_jpegls_decoder_set_source_buffer) charls_jpegls_decoder_set_source_buffer = nullptr;
  decltype(&::charls_jpegls_encoder_create) charls_jpegls_encoder_create = nullptr;
  decltype(&::charls_jpegls_encoder_destroy) charls_jpegls_encoder_destroy = nullptr;
  decltype(&::charls_jpegls_encoder_encode_from_buffer) charls_jpegls_encoder_encode_from_buffer = nullptr;
  decltype(&::charls_jpegls_encoder_get_bytes_written) charls_jpegls_encoder_get_bytes_written = nullptr;
  decltype(&::charls_jpegls_encoder_get_estimated_destination_size)
      charls_jpegls_encoder_get_estimated_destination_size = nullptr;
  decltype(&::charls_jpegls_encoder_set_destination_buffer) charls_jpegls_encoder_set_destination_buffer = nullptr;
  decltype(&::charls_jpegls_encoder_set_frame_info) charls_jpegls_encoder_set_frame_info = nullptr;
  decltype(&::charls_jpegls_encoder_set_interleave_mode) charls_jpegls_encoder_set_interleave_mode = nullptr;
  decltype(&::charls_jpegls_encoder_set_near_lossless) charls_jpegls_encoder_set_near_lossless = nullptr;

  // Must stay in step with the pointers above, one line for each.
  void bind(vq9::LibraryLoader& l) {
    l.bind(charls_jpegls_decoder_create, "charls_jpegls_decoder_create");
    l.bind(charls_jpegls_decoder_decode_to_buffer, "charls_jpegls_decoder_decode_to_buffer");
    l.bind(charls_jpegls_decoder_destroy, "charls_jpegls_decoder_destroy");
    l.bind(charls_jpegls_decoder_get_destination_size, "charls_jpegls_decoder_get_destination_size");
    l.bind(charls_jpegls_decoder_get_frame_info, "charls_jpegls_decoder_get_frame_info");
    l.bind(charls_jpegls_decoder_get_interleave_mode, "charls_jpegls_decoder_get_interleave_mode");
    l.bind(charls_jpegls_decoder_read_header, "charls_jpegls_decoder_read_header");
    l.bind(charls_jpegls_decoder_set_source_buffer, "charls_jpegls_decoder_set_source_buffer");
    l.bind(charls_jpegls_encoder_create, "charls_jpegls_encoder_create");
    l.bind(charls_jpegls_encoder_destroy, "charls_jpegls_encoder_destroy");
    l.bind(charls_jpegls_encoder_encode_from_buffer, "charls_jpegls_encoder_encode_from_buffer");
    l.bind(charls_jpegls_encoder_get_bytes_written, "charls_jpegls_encoder_get_bytes_written");
    l.bind(charls_jpegls_encoder_get_estimated_destination_size,
           "charls_jpegls_encoder_get_estimated_destination_size");
    l.bind(charls_jpegls_encoder_set_destination_buffer, "charls_jpegls_encoder_set_destination_buffer");
    l.bind(charls_jpegls_encoder_set_frame_info, "charls_jpegls_encoder_set_frame_info");
    l.bind(charls_jpegls_encoder_set_interleave_mode, "charls_jpegls_encoder_set_interleave_mode");
    l.bind(charls_jpegls_encoder_set_near_lossless, "charls_jpegls_encoder_set_near_lossless");
  }
};

const CharlsApi& charls() { return vq9::shared_library<CharlsApi>(); }

// As with OpenJPEG, these handles free the library's objects on each path out of the functions
// below.
struct EncoderDel {
  void operator()(charls_jpegls_encoder* e) const { charls().charls_jpegls_encoder_destroy(e); }
};
struct DecoderDel {
  void operator()(charls_jpegls_decoder* d) const { charls().charls_jpegls_decoder_destroy(d); }
};

}  // namespace

bool jls_available() { return vq9::shared_library_loaded<CharlsApi>(); }

// Repacks the samples to the width CharLS expects, sets up a lossless encoder and writes into a
// buffer of the estimated size. Each library call is checked, and the first failure gives nothing.
std::optional<Bytes> jls_encode(BytesView pixels, const Shape& shape) {
  if (!shape_ok(pixels, shape) || !jls_available()) return std::nullopt;
  const CharlsApi& lib = charls();
  // The JPEG-LS frame header stores width and height in 16 bits and the component count in 8. The
  // limits also keep the narrowing casts below exact.
  if (shape.width > 65535 || shape.height > 65535 || shape.components > 255) return std::nullopt;
  // JPEG-LS starts at 2 bits per sample, so an image holding just 0 and 1 is still declared with
  // 2.
  const uint32_t bits = precision(pixels, shape, 2);
  // CharLS reads one byte per sample up to 8 bits, two native bytes above.
  const size_t n = pixels.size() / shape.bytes_per_sample;
  std::vector<uint8_t> narrow;
  std::vector<uint16_t> wide;
  const void* src;
  size_t src_size;
  // The needed precision decides here, not the width in `shape`: a two-byte image whose largest
  // sample is 200 needs 8 bits and is passed as single bytes.
  if (bits <= 8) {
    narrow.resize(n);
    for (size_t i = 0; i < n; ++i) narrow[i] = static_cast<uint8_t>(sample_at(pixels, i, shape.bytes_per_sample));
    src = narrow.data();
    src_size = narrow.size();
  } else {
    wide.resize(n);
    for (size_t i = 0; i < n; ++i) wide[i] = static_cast<uint16_t>(sample_at(pixels, i, shape.bytes_per_sample));
    src = wide.data();
    // The size is in bytes, while the vector counts 16-bit elements.
    src_size = wide.size() * 2;
  }
  std::unique_ptr<charls_jpegls_encoder, EncoderDel> enc(lib.charls_jpegls_encoder_create());
  if (!enc) return std::nullopt;
  charls_frame_info fi{shape.width, shape.height, static_cast<int32_t>(bits), static_cast<int32_t>(shape.components)};
  if (lib.charls_jpegls_encoder_set_frame_info(enc.get(), &fi) != charls::jpegls_errc::success) return std::nullopt;
  // A permitted error of 0 makes the coding lossless.
  if (lib.charls_jpegls_encoder_set_near_lossless(enc.get(), 0) != charls::jpegls_errc::success) return std::nullopt;
  // Sample interleaving matches the pixel layout of Shape; a single component has nothing to
  // interleave and must use `none`.
  if (lib.charls_jpegls_encoder_set_interleave_mode(
          enc.get(), shape.components > 1 ? charls::interleave_mode::sample : charls::interleave_mode::none) !=
      charls::jpegls_errc::success)
    return std::nullopt;
  // The estimate depends on the frame info, so it can be asked for only after that is set.
  size_t estimate = 0;
  if (lib.charls_jpegls_encoder_get_estimated_destination_size(enc.get(), &estimate) != charls::jpegls_errc::success)
    return std::nullopt;
  Bytes out(estimate, '\0');
  // The encoder keeps a pointer into `out`, which therefore must not be resized until encoding is
  // done.
  if (lib.charls_jpegls_encoder_set_destination_buffer(enc.get(), out.data(), out.size()) !=
      charls::jpegls_errc::success)
    return std::nullopt;
  // A stride of 0 lets CharLS derive the row length from the frame info.
  if (lib.charls_jpegls_encoder_encode_from_buffer(enc.get(), src, src_size, 0) != charls::jpegls_errc::success)
    return std::nullopt;
  size_t written = 0;
  if (lib.charls_jpegls_encoder_get_bytes_written(enc.get(), &written) != charls::jpegls_errc::success)
    return std::nullopt;
  // Cuts the buffer from the estimate to the bytes really written, so the result ends with the end
  // marker.
  out.resize(written);
  return out;
}

// Checks the header and the decoded size against `shape`, decodes into a buffer of the
// codestream's own sample width, then converts to the width the caller asked for.
Bytes jls_decode(BytesView codestream, const Shape& shape) {
  if (!ends_with_marker(codestream)) throw VQ9Error("dicom: corrupt JPEG-LS codestream");
  const CharlsApi& lib = charls();
  std::unique_ptr<charls_jpegls_decoder, DecoderDel> dec(lib.charls_jpegls_decoder_create());
  if (!dec) throw VQ9Error("dicom: JPEG-LS decoder failed to start");
  if (lib.charls_jpegls_decoder_set_source_buffer(dec.get(), codestream.data(), codestream.size()) !=
          charls::jpegls_errc::success ||
      lib.charls_jpegls_decoder_read_header(dec.get()) != charls::jpegls_errc::success)
    throw VQ9Error("dicom: corrupt JPEG-LS codestream");
  charls_frame_info fi{};
  if (lib.charls_jpegls_decoder_get_frame_info(dec.get(), &fi) != charls::jpegls_errc::success)
    throw VQ9Error("dicom: corrupt JPEG-LS codestream");
  charls_interleave_mode mode{};
  if (lib.charls_jpegls_decoder_get_interleave_mode(dec.get(), &mode) != charls::jpegls_errc::success)
    throw VQ9Error("dicom: corrupt JPEG-LS codestream");
  // Several components must be sample-interleaved, as jls_encode writes them; another mode would
  // deliver the samples in a different order. The upper precision limit ensures that put_sample
  // loses no bits.
  const bool match = fi.width == shape.width && fi.height == shape.height &&
                     fi.component_count == static_cast<int32_t>(shape.components) && fi.bits_per_sample >= 2 &&
                     fi.bits_per_sample <= static_cast<int32_t>(8 * shape.bytes_per_sample) &&
                     (shape.components == 1 || mode == charls::interleave_mode::sample);
  if (!match) throw VQ9Error("dicom: pixel size mismatch");
  const size_t n = size_t{shape.width} * shape.height * shape.components;
  // The unit follows the precision of the codestream, not `shape`: 8-bit data for a two-byte shape
  // is decoded as bytes and widened at the end.
  const size_t unit = fi.bits_per_sample <= 8 ? 1 : 2;
  size_t need = 0;
  // CharLS must want exactly the size of the buffer allocated below, otherwise decoding could run
  // past it or leave part of it unfilled.
  if (lib.charls_jpegls_decoder_get_destination_size(dec.get(), 0, &need) != charls::jpegls_errc::success ||
      need != n * unit)
    throw VQ9Error("dicom: pixel size mismatch");
  std::vector<uint8_t> narrow;
  std::vector<uint16_t> wide;
  void* dst;
  if (unit == 1) {
    narrow.resize(n);
    dst = narrow.data();
  } else {
    wide.resize(n);
    dst = wide.data();
  }
  if (lib.charls_jpegls_decoder_decode_to_buffer(dec.get(), dst, need, 0) != charls::jpegls_errc::success)
    throw VQ9Error("dicom: corrupt JPEG-LS codestream");
  Bytes out(shape.byte_size(), '\0');
  // With two bytes per sample, put_sample writes little-endian output whatever order the native
  // 16-bit values have.
  for (size_t i = 0; i < n; ++i) put_sample(out, i, unit == 1 ? narrow[i] : wide[i], shape.bytes_per_sample);
  return out;
}

#else

bool jls_available() { return false; }
std::optional<Bytes> jls_encode(BytesView, const Shape&) { return std::nullopt; }
Bytes jls_decode(BytesView, const Shape&) { throw VQ9Error("dicom: this build has no JPEG-LS decoder (CharLS)"); }

#endif

}  // namespace radiant::image
