#include "common/bounded_decode.h"

#include <lzma.h>
// Magicless frames (ZSTD_f_zstd1_magicless) are in the advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>

#include "common/compressor_libs.h"

namespace vq9 {

const char* compression_name(Compression format) {
  switch (format) {
    case Compression::kXz:
      return "xz";
    case Compression::kLzma2Raw:
      return "lzma2";
    case Compression::kZstd:
    case Compression::kZstdMagicless:
      return "zstd";
    case Compression::kZlib:
      return "zlib";
    case Compression::kBzip2:
      return "bzip2";
    case Compression::kBrotli:
      return "brotli";
  }
  return "unknown";
}

DecodeError::DecodeError(Compression format, DecodeFault fault, const std::string& detail)
    : VQ9Error(std::string(compression_name(format)) + ": " + detail,
               fault == DecodeFault::kOutOfMemory ? ErrorCode::kResourceExhausted : ErrorCode::kCorrupt),
      format_(format),
      fault_(fault),
      detail_(detail) {}

std::string DecodeError::kind() const {
  if (format_ != Compression::kXz && format_ != Compression::kLzma2Raw) return VQ9Error::kind();
  if (fault_ == DecodeFault::kTruncated) return "EOFError";
  if (fault_ == DecodeFault::kOutOfMemory) return "MemoryError";
  return "LZMAError";
}

namespace {

[[noreturn]] void fail(Compression format, DecodeFault fault, const std::string& detail) {
  throw DecodeError(format, fault, detail);
}

[[noreturn]] void truncated(Compression format) {
  fail(format, DecodeFault::kTruncated,
       format == Compression::kXz || format == Compression::kLzma2Raw
           ? "Compressed data ended before the end-of-stream marker was reached"
           : "input ended before the end of the stream");
}

// One library's decoder. step() decodes what it can from `in` into `out`,
// moving both on, and says whether a stream ended; it raises the library's
// failures. restart() readies it for a next stream after the end of one.
class Engine {
 public:
  explicit Engine(Compression format) : format_(format) {}
  virtual ~Engine() = default;
  virtual bool step(const uint8_t*& in, size_t& in_left, uint8_t*& out, size_t& out_left) = 0;
  virtual void restart() = 0;
  // True when the library reads streams one after another by itself.
  virtual bool reads_concatenated() const { return false; }
  Compression format() const { return format_; }

 protected:
  Compression format_;
};

// ---- xz and raw LZMA2 ------------------------------------------------------

class XzEngine : public Engine {
 public:
  XzEngine(Compression format, const DecodeOptions& o) : Engine(format), options_(o) { start(); }
  ~XzEngine() override { lzma_end(&strm_); }
  bool reads_concatenated() const override { return format_ == Compression::kXz && options_.concatenated; }

  bool step(const uint8_t*& in, size_t& in_left, uint8_t*& out, size_t& out_left) override {
    strm_.next_in = in;
    strm_.avail_in = in_left;
    strm_.next_out = out;
    strm_.avail_out = out_left;
    const lzma_ret r = lzma_code(&strm_, LZMA_FINISH);
    in = strm_.next_in;
    in_left = strm_.avail_in;
    out = strm_.next_out;
    out_left = strm_.avail_out;
    switch (r) {
      case LZMA_STREAM_END:
        return true;
      case LZMA_OK:
        return false;
      case LZMA_BUF_ERROR:
        // No progress was possible: with all input given and room left, the
        // input ended early.
        if (out_left != 0) truncated(format_);
        return false;
      case LZMA_MEM_ERROR:
        fail(format_, DecodeFault::kOutOfMemory, "Cannot allocate memory");
      case LZMA_MEMLIMIT_ERROR:
        fail(format_, DecodeFault::kMemoryLimit, "Memory usage limit was reached");
      case LZMA_FORMAT_ERROR:
        fail(format_, DecodeFault::kUnsupported, "Input format not supported by decoder");
      case LZMA_OPTIONS_ERROR:
        fail(format_, DecodeFault::kUnsupported, "Invalid or unsupported options");
      default:
        fail(format_, DecodeFault::kCorrupt, "Corrupt input data");
    }
  }

  void restart() override {
    lzma_end(&strm_);
    strm_ = LZMA_STREAM_INIT;
    start();
  }

 private:
  void start() {
    lzma_ret r;
    if (format_ == Compression::kLzma2Raw) {
      lzma_options_lzma opt;
      std::memset(&opt, 0, sizeof opt);
      if (lzma_lzma_preset(&opt, 6)) fail(format_, DecodeFault::kUnsupported, "Invalid or unsupported options");
      opt.dict_size = std::max<uint32_t>(options_.lzma2_dict_size, LZMA_DICT_SIZE_MIN);
      lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
      r = lzma_raw_decoder(&strm_, filters);
    } else {
      r = lzma_auto_decoder(&strm_, options_.xz_memlimit, options_.concatenated ? LZMA_CONCATENATED : 0);
    }
    if (r == LZMA_MEM_ERROR) fail(format_, DecodeFault::kOutOfMemory, "Cannot allocate memory");
    if (r != LZMA_OK) fail(format_, DecodeFault::kUnsupported, "Invalid or unsupported options");
  }

  DecodeOptions options_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
};

// ---- Zstandard ---------------------------------------------------------------

// Each thread keeps one decoding context for the many small frames of a
// table's blocks; a context that grew past this size (its window buffers)
// is released after use rather than held for good.
constexpr size_t kKeptZstdContext = size_t{16} << 20;

struct ZstdFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

class ZstdEngine : public Engine {
 public:
  explicit ZstdEngine(Compression format) : Engine(format) {
    // The thread's kept context, unless a decoder on this thread holds it.
    if (kept()) {
      dctx_ = kept().release();
      ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_and_parameters);
    } else {
      dctx_ = ZSTD_createDCtx();
    }
    if (!dctx_) fail(format_, DecodeFault::kOutOfMemory, "Cannot allocate memory");
    if (format_ == Compression::kZstdMagicless) ZSTD_DCtx_setParameter(dctx_, ZSTD_d_format, ZSTD_f_zstd1_magicless);
  }
  ~ZstdEngine() override {
    if (!kept() && ZSTD_sizeof_DCtx(dctx_) <= kKeptZstdContext)
      kept().reset(dctx_);
    else
      ZSTD_freeDCtx(dctx_);
  }

  bool step(const uint8_t*& in, size_t& in_left, uint8_t*& out, size_t& out_left) override {
    ZSTD_inBuffer ib{in, in_left, 0};
    ZSTD_outBuffer ob{out, out_left, 0};
    const size_t r = ZSTD_decompressStream(dctx_, &ob, &ib);
    if (ZSTD_isError(r)) {
      if (ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation)
        fail(format_, DecodeFault::kOutOfMemory, ZSTD_getErrorName(r));
      fail(format_, DecodeFault::kCorrupt, ZSTD_getErrorName(r));
    }
    in += ib.pos;
    in_left -= ib.pos;
    out += ob.pos;
    out_left -= ob.pos;
    // A frame ends when the decoder has flushed all of it.
    if (r == 0) return true;
    // All input taken and room left, yet the frame goes on: cut short.
    if (in_left == 0 && out_left != 0) truncated(format_);
    return false;
  }

  // The context starts a new frame by itself after the end of one.
  void restart() override {}

  // The whole input into a buffer of the size its output must have, in one
  // call: frames that do not record their size are decoded straight into
  // the buffer instead of through the stream decoder's window.
  void decode_into(BytesView data, char* out, size_t size) {
    const size_t r = ZSTD_decompressDCtx(dctx_, out, size, data.data(), data.size());
    if (ZSTD_isError(r)) {
      switch (ZSTD_getErrorCode(r)) {
        case ZSTD_error_memory_allocation:
          fail(format_, DecodeFault::kOutOfMemory, ZSTD_getErrorName(r));
        case ZSTD_error_dstSize_tooSmall:
          fail(format_, DecodeFault::kSizeMismatch, "size mismatch");
        case ZSTD_error_srcSize_wrong:
          truncated(format_);
        default:
          fail(format_, DecodeFault::kCorrupt, ZSTD_getErrorName(r));
      }
    }
    if (r != size) fail(format_, DecodeFault::kSizeMismatch, "size mismatch");
  }

 private:
  static std::unique_ptr<ZSTD_DCtx, ZstdFree>& kept() {
    thread_local std::unique_ptr<ZSTD_DCtx, ZstdFree> context;
    return context;
  }

  ZSTD_DCtx* dctx_ = nullptr;
};

// ---- zlib ----------------------------------------------------------------------

class ZlibEngine : public Engine {
 public:
  ZlibEngine() : Engine(Compression::kZlib), z_(zlib()) { start(); }
  ~ZlibEngine() override { z_.inflateEnd(&strm_); }

  bool step(const uint8_t*& in, size_t& in_left, uint8_t*& out, size_t& out_left) override {
    const uInt give_in = static_cast<uInt>(std::min<size_t>(in_left, std::numeric_limits<uInt>::max()));
    const uInt give_out = static_cast<uInt>(std::min<size_t>(out_left, std::numeric_limits<uInt>::max()));
    strm_.next_in = const_cast<Bytef*>(in);
    strm_.avail_in = give_in;
    strm_.next_out = out;
    strm_.avail_out = give_out;
    const int r = z_.inflate(&strm_, Z_NO_FLUSH);
    in += give_in - strm_.avail_in;
    in_left -= give_in - strm_.avail_in;
    out += give_out - strm_.avail_out;
    out_left -= give_out - strm_.avail_out;
    if (r == Z_STREAM_END) return true;
    if (r == Z_OK) return false;
    if (r == Z_BUF_ERROR) {
      if (in_left == 0 && out_left != 0) truncated(format_);
      return false;
    }
    if (r == Z_MEM_ERROR) fail(format_, DecodeFault::kOutOfMemory, "Cannot allocate memory");
    fail(format_, DecodeFault::kCorrupt, strm_.msg ? strm_.msg : "invalid data");
  }

  void restart() override {
    z_.inflateEnd(&strm_);
    start();
  }

 private:
  void start() {
    std::memset(&strm_, 0, sizeof strm_);
    const int r = z_.inflate_init(&strm_);
    if (r == Z_MEM_ERROR) fail(format_, DecodeFault::kOutOfMemory, "Cannot allocate memory");
    if (r != Z_OK) fail(format_, DecodeFault::kUnsupported, "zlib initialisation failed");
  }

  const ZlibApi& z_;
  z_stream strm_;
};

// ---- bzip2 -------------------------------------------------------------------

class Bzip2Engine : public Engine {
 public:
  Bzip2Engine() : Engine(Compression::kBzip2), bz_(bzip2()) { start(); }
  ~Bzip2Engine() override { bz_.BZ2_bzDecompressEnd(&strm_); }

  bool step(const uint8_t*& in, size_t& in_left, uint8_t*& out, size_t& out_left) override {
    const unsigned give_in = static_cast<unsigned>(std::min<size_t>(in_left, std::numeric_limits<unsigned>::max()));
    const unsigned give_out = static_cast<unsigned>(std::min<size_t>(out_left, std::numeric_limits<unsigned>::max()));
    strm_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
    strm_.avail_in = give_in;
    strm_.next_out = reinterpret_cast<char*>(out);
    strm_.avail_out = give_out;
    const int r = bz_.BZ2_bzDecompress(&strm_);
    in += give_in - strm_.avail_in;
    in_left -= give_in - strm_.avail_in;
    out += give_out - strm_.avail_out;
    out_left -= give_out - strm_.avail_out;
    if (r == BZ_STREAM_END) return true;
    if (r == BZ_OK) {
      // bzip2 says nothing of input that ends early: no input left and room
      // for output means the stream cannot go on.
      if (in_left == 0 && out_left != 0) truncated(format_);
      return false;
    }
    if (r == BZ_MEM_ERROR) fail(format_, DecodeFault::kOutOfMemory, "Cannot allocate memory");
    fail(format_, DecodeFault::kCorrupt, "invalid data");
  }

  void restart() override {
    bz_.BZ2_bzDecompressEnd(&strm_);
    start();
  }

 private:
  void start() {
    std::memset(&strm_, 0, sizeof strm_);
    const int r = bz_.BZ2_bzDecompressInit(&strm_, 0, 0);
    if (r == BZ_MEM_ERROR) fail(format_, DecodeFault::kOutOfMemory, "Cannot allocate memory");
    if (r != BZ_OK) fail(format_, DecodeFault::kUnsupported, "bzip2 initialisation failed");
  }

  const Bzip2Api& bz_;
  bz_stream strm_;
};

// ---- Brotli ------------------------------------------------------------------

class BrotliEngine : public Engine {
 public:
  BrotliEngine() : Engine(Compression::kBrotli), dec_(brotli_dec()) { start(); }
  ~BrotliEngine() override { dec_.BrotliDecoderDestroyInstance(state_); }

  bool step(const uint8_t*& in, size_t& in_left, uint8_t*& out, size_t& out_left) override {
    const BrotliDecoderResult r = dec_.BrotliDecoderDecompressStream(state_, &in_left, &in, &out_left, &out, nullptr);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return true;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return false;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) truncated(format_);
    fail(format_, DecodeFault::kCorrupt, "invalid data");
  }

  void restart() override {
    dec_.BrotliDecoderDestroyInstance(state_);
    start();
  }

 private:
  void start() {
    state_ = dec_.BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state_) fail(format_, DecodeFault::kOutOfMemory, "Cannot allocate memory");
  }

  const BrotliDecApi& dec_;
  BrotliDecoderState* state_ = nullptr;
};

std::unique_ptr<Engine> make_engine(Compression format, const DecodeOptions& options) {
  switch (format) {
    case Compression::kXz:
    case Compression::kLzma2Raw:
      return std::make_unique<XzEngine>(format, options);
    case Compression::kZstd:
    case Compression::kZstdMagicless:
      return std::make_unique<ZstdEngine>(format);
    case Compression::kZlib:
      return std::make_unique<ZlibEngine>();
    case Compression::kBzip2:
      return std::make_unique<Bzip2Engine>();
    case Compression::kBrotli:
      return std::make_unique<BrotliEngine>();
  }
  fail(format, DecodeFault::kUnsupported, "unknown format");
}

// Runs the engine over the whole input. `room(wrote)` is called whenever the
// space given last is full (`wrote` bytes were written into it; 0 at the
// first call) and returns the next space, empty when no more may be
// written. Returns how much of the last space was written.
template <class Room>
size_t drive(Engine& engine, BytesView data, const DecodeOptions& options, Room&& room) {
  const Compression format = engine.format();
  const uint8_t* in = reinterpret_cast<const uint8_t*>(data.data());
  size_t in_left = data.size();
  uint8_t* out = nullptr;
  size_t out_left = 0, given = 0;
  for (;;) {
    if (out_left == 0) {
      std::tie(out, given) = room(given);
      out_left = given;
      if (out_left == 0) fail(format, DecodeFault::kOverCap, "output exceeds its limit");
    }
    const size_t in_before = in_left, out_before = out_left;
    if (engine.step(in, in_left, out, out_left)) {
      if (in_left == 0) return given - out_left;
      // A next stream, unless the library reads them itself (it ends only
      // with the input) or the step that ended made no progress at all.
      const bool progressed = in_left != in_before || out_left != out_before;
      if (options.concatenated && !engine.reads_concatenated() && progressed) {
        engine.restart();
        continue;
      }
      if (options.allow_trailing) return given - out_left;
      fail(format, DecodeFault::kTrailing, "bytes after the end of the stream");
    }
    // A step that neither reads nor writes, with room to write, will never
    // get further.
    if (in_left == in_before && out_left == out_before && out_left != 0) truncated(format);
  }
}

// One byte past the cap: the most a decoder is given room for, so that
// output beyond the cap is seen. An all-ones cap means no limit.
uint64_t room_limit(uint64_t cap) { return cap == std::numeric_limits<uint64_t>::max() ? cap : cap + 1; }

// The first size of a whole-output buffer: the declared size (one byte
// over, so the decoder meets the end of the stream without a regrowth),
// trusted up to 64 MiB; past that, and without a declaration, the buffer
// grows as it fills.
constexpr uint64_t kFirstBufferMax = uint64_t{64} << 20;
constexpr uint64_t kFirstBufferGuess = uint64_t{1} << 16;

void refuse_declared_over_cap(Compression format, BytesView data, const DecodeOptions& options) {
  if (options.concatenated) return;
  const std::optional<uint64_t> declared = declared_decoded_size(format, data);
  if (declared && *declared > options.cap) fail(format, DecodeFault::kOverCap, "declared size exceeds its limit");
}

}  // namespace

Bytes bounded_decode(Compression format, BytesView data, const DecodeOptions& options) {
  refuse_declared_over_cap(format, data, options);
  std::unique_ptr<Engine> engine = make_engine(format, options);
  const uint64_t limit = room_limit(options.cap);
  const std::optional<uint64_t> declared = declared_decoded_size(format, data);
  uint64_t first = declared ? std::min<uint64_t>(*declared + 1, kFirstBufferMax)
                            : std::clamp<uint64_t>(uint64_t{data.size()} * 4, kFirstBufferGuess, kFirstBufferMax);
  first = std::min(first, limit);
  Bytes out;
  size_t produced = 0;
  const size_t last = drive(*engine, data, options, [&](size_t wrote) -> std::pair<uint8_t*, size_t> {
    produced += wrote;
    if (out.empty()) {
      out.resize(static_cast<size_t>(first));
    } else {
      if (out.size() >= limit) return {nullptr, 0};
      // Doubling, never past the limit.
      const uint64_t next = std::min<uint64_t>(std::max<uint64_t>(uint64_t{out.size()} * 2, kFirstBufferGuess), limit);
      out.resize(static_cast<size_t>(next));
    }
    return {reinterpret_cast<uint8_t*>(out.data()) + produced, out.size() - produced};
  });
  produced += last;
  if (produced > options.cap) fail(format, DecodeFault::kOverCap, "output exceeds its limit");
  out.resize(produced);
  return out;
}

void bounded_decode_to(Compression format, BytesView data, const DecodeOptions& options,
                       const std::function<void(Bytes&&)>& emit, size_t piece) {
  refuse_declared_over_cap(format, data, options);
  std::unique_ptr<Engine> engine = make_engine(format, options);
  const uint64_t limit = room_limit(options.cap);
  piece = std::max<size_t>(piece, 1);
  Bytes out;
  uint64_t total = 0;  // bytes in pieces handed out
  const size_t last = drive(*engine, data, options, [&](size_t wrote) -> std::pair<uint8_t*, size_t> {
    if (!out.empty()) {
      out.resize(wrote);
      total += wrote;
      if (total > options.cap) fail(format, DecodeFault::kOverCap, "output exceeds its limit");
      emit(std::move(out));
      out.clear();  // keeps whatever buffer emit left behind
    }
    if (total >= limit) return {nullptr, 0};
    out.resize(static_cast<size_t>(std::min<uint64_t>(piece, limit - total)));
    return {reinterpret_cast<uint8_t*>(out.data()), out.size()};
  });
  total += last;
  if (total > options.cap) fail(format, DecodeFault::kOverCap, "output exceeds its limit");
  out.resize(last);
  if (last) emit(std::move(out));
}

void bounded_decode_into(Compression format, BytesView data, char* out, size_t size, const DecodeOptions& options) {
  if (format == Compression::kZstd || format == Compression::kZstdMagicless) {
    ZstdEngine(format).decode_into(data, out, size);
    return;
  }
  std::unique_ptr<Engine> engine = make_engine(format, options);
  // One byte of room past the buffer shows output beyond it.
  char probe = 0;
  int calls = 0;
  size_t written = 0;
  try {
    const size_t last = drive(*engine, data, options, [&](size_t wrote) -> std::pair<uint8_t*, size_t> {
      written += wrote;
      ++calls;
      if (calls == 1 && size != 0) return {reinterpret_cast<uint8_t*>(out), size};
      if (written == size && calls <= 2) return {reinterpret_cast<uint8_t*>(&probe), 1};
      return {nullptr, 0};
    });
    written += last;
  } catch (const DecodeError& e) {
    if (e.fault() == DecodeFault::kOverCap || e.fault() == DecodeFault::kTrailing)
      fail(format, DecodeFault::kSizeMismatch, "size mismatch");
    throw;
  }
  if (written != size) fail(format, DecodeFault::kSizeMismatch, "size mismatch");
}

std::optional<uint64_t> declared_decoded_size(Compression format, BytesView data) {
  if (format == Compression::kZstd) {
    const unsigned long long n = ZSTD_getFrameContentSize(data.data(), data.size());
    if (n == ZSTD_CONTENTSIZE_ERROR || n == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
    return n;
  }
  if (format != Compression::kXz) return std::nullopt;
  static constexpr unsigned char kMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
  if (data.size() < 2 * LZMA_STREAM_HEADER_SIZE || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0)
    return std::nullopt;
  const auto* end = reinterpret_cast<const uint8_t*>(data.data()) + data.size();
  lzma_stream_flags footer;
  if (lzma_stream_footer_decode(&footer, end - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) return std::nullopt;
  if (footer.backward_size > data.size() - 2 * LZMA_STREAM_HEADER_SIZE) return std::nullopt;
  const size_t index_size = static_cast<size_t>(footer.backward_size);
  lzma_index* index = nullptr;
  uint64_t memlimit = 1u << 20;
  size_t in_pos = 0;
  if (lzma_index_buffer_decode(&index, &memlimit, nullptr, end - LZMA_STREAM_HEADER_SIZE - index_size, &in_pos,
                               index_size) != LZMA_OK)
    return std::nullopt;
  const uint64_t size = lzma_index_uncompressed_size(index);
  lzma_index_end(index, nullptr);
  return size;
}

}  // namespace vq9
