/*
 * Measures how many bytes one input takes under the structure-aware encoding and under five
 * general-purpose compressors, then prints the sizes as a table. bench drives the run: it encodes
 * the input, packs the streams, decodes them again with a second codec, and only after an exact
 * match runs the compressors on the same raw bytes. The size functions here add up output lengths
 * and drop the output itself, so memory use does not grow with a compressor's result. Sorting and
 * the ratios are left to print_bench_report, which sees nothing but finished rows.
 */
#include "cli/bench.h"

#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "common/compressor_libs.h"
#include "common/display.h"
#include "common/files.h"
#include "common/xz_encode.h"
#include "vq9/registry.h"
#include "vq9/streamset.h"

namespace vq9 {

namespace {

// Output of the streaming encoders goes through this scratch buffer; only
// its length is counted.
constexpr size_t SCRATCH = 1 << 16;
// Input is fed in pieces so that lengths beyond 32 bits never reach the
// libraries' unsigned int counters.
constexpr size_t PIECE = 1 << 24;

// bench files its own row under this name and print_bench_report finds the baseline by comparing
// with it, so both must use the constant. With no matching row, each ratio in the last column
// would read "n/a".
const std::string VQ9_ROW = "VQ-9 (structure-aware)";

}  // namespace

uint64_t gzip_size(BytesView data, int level) {
  const ZlibApi& z = zlib();
  z_stream zs{};
  // Window bits 15 + 16: one gzip member with a 10-byte header (no name) and an 8-byte trailer.
  if (z.deflate_init2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("zlib initialisation failed");
  // Made only after a successful init, so deflateEnd runs on the normal return and on the throw
  // below, but not for a stream that never started.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, z.deflateEnd);
  std::vector<unsigned char> out(SCRATCH);
  uint64_t total = 0;
  size_t pos = 0;
  int flush;
  do {
    size_t take = std::min(PIECE, data.size() - pos);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
    zs.avail_in = static_cast<uInt>(take);
    pos += take;
    // Z_FINISH goes along with the last piece. An input of 40 MiB is fed as 16, 16 and 8 MiB, and
    // the third carries it. Empty input takes 0 bytes and finishes on the first turn, so the
    // member's header and trailer are still counted.
    flush = pos == data.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      int r = z.deflate(&zs, flush);
      // Only Z_STREAM_ERROR is fatal. When the previous call filled the buffer exactly, the next
      // may find nothing to do and return Z_BUF_ERROR, which adds 0 bytes and ends the inner loop.
      if (r == Z_STREAM_ERROR) throw std::runtime_error("zlib compression failed");
      total += out.size() - zs.avail_out;
    } while (zs.avail_out == 0);
  } while (flush != Z_FINISH);
  return total;
}

uint64_t bzip2_size(BytesView data, int block_size_100k) {
  const Bzip2Api& bz = bzip2();
  bz_stream bs{};
  if (bz.BZ2_bzCompressInit(&bs, block_size_100k, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2 initialisation failed");
  std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&bs, bz.BZ2_bzCompressEnd);
  std::vector<char> out(SCRATCH);
  uint64_t total = 0;
  size_t pos = 0;
  for (;;) {
    // New input is handed over only once the old piece is used up. After BZ_FINISH has been
    // requested avail_in must not be changed from outside, and it isn't: by then pos is at the end
    // and this branch stays closed.
    if (bs.avail_in == 0 && pos < data.size()) {
      size_t take = std::min(PIECE, data.size() - pos);
      bs.next_in = const_cast<char*>(data.data() + pos);
      bs.avail_in = static_cast<unsigned>(take);
      pos += take;
    }
    const int action = pos == data.size() ? BZ_FINISH : BZ_RUN;
    bs.next_out = out.data();
    bs.avail_out = static_cast<unsigned>(out.size());
    int r = bz.BZ2_bzCompress(&bs, action);
    // bzip2's error codes are negative; the positive ones report progress, and BZ_STREAM_END is
    // the one that ends the loop.
    if (r < 0) throw std::runtime_error("bzip2 compression failed (" + std::to_string(r) + ")");
    total += out.size() - bs.avail_out;
    if (r == BZ_STREAM_END) break;
  }
  return total;
}

uint64_t xz_size(BytesView data, int preset) {
  // Builds the exception for a failed xz run: the stage picks the message, and the library's code
  // is shown only when compression itself failed.
  auto fail = [](vq9::XzStage stage, lzma_ret r) {
    return std::make_exception_ptr(std::runtime_error(stage == vq9::XzStage::init
                                                          ? std::string("xz initialisation failed")
                                                          : "xz compression failed (" + std::to_string(r) + ")"));
  };
  return vq9::xz_encoded_size(data, vq9::xz_preset_options(preset), fail);
}

uint64_t zstd_size(BytesView data, int level) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) throw std::bad_alloc();
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 0);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 1);
  // The pledged size puts the content size in the frame header.
  ZSTD_CCtx_setPledgedSrcSize(cctx.get(), data.size());
  std::vector<char> out(ZSTD_CStreamOutSize());
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  uint64_t total = 0;
  // The whole input is offered with ZSTD_e_end from the first call, so repeated calls only drain
  // output. The return value is what is still to be flushed; 0 means that the frame is complete.
  for (;;) {
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    size_t left = ZSTD_compressStream2(cctx.get(), &ob, &in, ZSTD_e_end);
    if (ZSTD_isError(left))
      throw std::runtime_error(std::string("zstd compression failed: ") + ZSTD_getErrorName(left));
    total += ob.pos;
    if (left == 0) break;
  }
  return total;
}

uint64_t brotli_size(BytesView data, int quality, int lgwin) {
  const BrotliEncApi& enc = brotli_enc();
  std::unique_ptr<BrotliEncoderState, void (*)(BrotliEncoderState*)> st(
      enc.BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), enc.BrotliEncoderDestroyInstance);
  if (!st) throw std::bad_alloc();
  enc.BrotliEncoderSetParameter(st.get(), BROTLI_PARAM_QUALITY, static_cast<uint32_t>(quality));
  enc.BrotliEncoderSetParameter(st.get(), BROTLI_PARAM_LGWIN, static_cast<uint32_t>(lgwin));
  enc.BrotliEncoderSetParameter(st.get(), BROTLI_PARAM_MODE, BROTLI_MODE_GENERIC);
  size_t avail_in = data.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
  uint64_t total = 0;
  for (;;) {
    // With no output space offered, the encoder keeps its result in its own buffer, and the loop
    // below collects the lengths from there.
    size_t avail_out = 0;
    if (!enc.BrotliEncoderCompressStream(st.get(), BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out, nullptr,
                                         nullptr))
      throw std::runtime_error("brotli compression failed");
    size_t produced = 0;
    while (enc.BrotliEncoderHasMoreOutput(st.get())) {
      // produced is both a limit going in and a count coming out, and 0 means no limit. Without
      // this reset the previous count would cap the next take.
      produced = 0;
      enc.BrotliEncoderTakeOutput(st.get(), &produced);
      total += produced;
    }
    if (enc.BrotliEncoderIsFinished(st.get())) break;
  }
  return total;
}

// Every size is computed before the vector exists, so a compressor that throws leaves no partial
// table. The order here also decides how competitors of equal size are listed, since the report
// sorts stably.
std::vector<BenchRow> competitor_rows(BytesView raw) {
  // zstd and brotli are part of this build, so all five rows are present.
  return {
      {"gzip -9", gzip_size(raw, 9)},   {"bzip2 -9", bzip2_size(raw, 9)},         {"xz/lzma -9", xz_size(raw, 9)},
      {"zstd -19", zstd_size(raw, 19)}, {"brotli q11", brotli_size(raw, 11, 22)},
  };
}

void print_bench_report(Sink& out, const std::string& domain, const std::string& input_path,
                        std::optional<int64_t> max_lines, uint64_t n_raw, const std::vector<BenchRow>& rows) {
  std::string scope = max_lines ? with_thousands(*max_lines) + " lines" : "full";
  out.line("");
  out.line("=== VQ-9 bench: " + domain + " / " + base_name(input_path) + " (" + scope + ") ===");
  // The words "lossless verified: True" are fixed text and nothing is checked here; a caller must
  // have proved the round trip first, as bench does.
  out.line("original: " + with_thousands(static_cast<int64_t>(n_raw)) + " bytes   |   VQ-9 lossless verified: True");
  auto ljust = [](const std::string& s, size_t w) { return s.size() >= w ? s : s + std::string(w - s.size(), ' '); };
  out.line(ljust("method", 26) + " " + rjust("size", 14) + " " + rjust("ratio", 8) + " " + rjust("vs VQ-9", 9));
  out.line(std::string(62, '-'));

  uint64_t vq9_size = 0;
  for (const auto& r : rows)
    if (r.name == VQ9_ROW) vq9_size = r.size;
  std::vector<BenchRow> sorted = rows;
  std::stable_sort(sorted.begin(), sorted.end(), [](const BenchRow& a, const BenchRow& b) { return a.size < b.size; });
  // Both forms of the share are 9 characters wide, 7 plus "% " or two spaces, which fills the
  // 8-wide ratio column and the gap after it. A row of 250 bytes for an original of 1,000 shows
  // 25.00%.
  for (const auto& r : sorted) {
    // An empty input has no share; "n/a" stands in its place.
    std::string share =
        n_raw == 0 ? rjust("n/a", 7) + "  "
                   : rjust(fixed(static_cast<double>(r.size) / static_cast<double>(n_raw) * 100.0, 2), 7) + "% ";
    // The ratio is the row's size over the baseline's: 1,500 bytes against 1,000 gives "1.50x", so
    // values above 1 mean that the competitor is larger.
    std::string vs =
        r.name == VQ9_ROW
            ? "--"
            : (vq9_size == 0 ? "n/a" : fixed(static_cast<double>(r.size) / static_cast<double>(vq9_size), 2) + "x");
    out.line(ljust(r.name, 26) + " " + rjust(with_thousands(static_cast<int64_t>(r.size)), 14) + " " + share +
             rjust(vs, 9));
  }
  out.flush();
}

void bench(const std::string& domain, const std::string& input_path, const BenchOptions& options, Sink& sink) {
  auto codec = make_codec(domain, codec_options_of(options));
  EncodeResult enc = codec->encode(input_path, options.max_lines);
  // Every stream goes through xz here, stored streams included.
  Packed packed = pack(enc.streams, options.preset, B_XZ);

  // The checker is given the delimiter and no other option, so a match shows that the streams
  // carry whatever else decoding needs, templates included.
  auto checker = make_codec(domain, CodecOptions{.delimiter = options.delimiter});
  if (checker->decode(unpack(packed.bytes, 0)) != enc.data) throw BenchAssertion("VQ-9 not lossless -- aborting bench");

  // The check, the competitors and the "original" figure all use enc.data and not the file, so
  // every size refers to the same bytes.
  const BytesView raw = enc.data;
  // The smaller of the two containers the pipeline could write, each with its
  // own header (5 bytes structured, 6 bytes raw fallback), trailer excluded.
  const uint64_t structured = 5 + packed.bytes.size();
  // Costs a full xz run over the raw bytes. With 995 packed bytes and an xz size of 900, the
  // candidates are 1,000 and 906 and the row shows 906; it can never exceed xz at this preset by
  // more than 6 bytes.
  const uint64_t raw_fallback = 6 + xz_size(raw, options.preset);
  std::vector<BenchRow> rows;
  rows.push_back({VQ9_ROW, std::min(structured, raw_fallback)});
  for (auto& r : competitor_rows(raw)) rows.push_back(std::move(r));
  print_bench_report(sink, domain, input_path, options.max_lines, raw.size(), rows);
}

}  // namespace vq9
