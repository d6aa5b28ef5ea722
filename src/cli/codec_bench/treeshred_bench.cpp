/*
 * Measures how small the JSON codec's streams get under xz and proves by a round trip that no byte
 * is lost. Data flows from the encoder through serialize into one in-memory blob, then through
 * deserialize into a second codec object, whose output is compared with the input. The blob's
 * payloads and the plain xz baseline both come from xz_compress at one preset, which makes their
 * sizes comparable. Lengths that overrun the blob raise std::out_of_range, while xz failures raise
 * std::runtime_error with an "LZMAError" prefix.
 */
#include "cli/codec_bench/treeshred_bench.h"

#include <lzma.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "cli/codec_bench/bench_support.h"
#include "codecs/keystone/keystone.h"
#include "codecs/treeshred/treeshred.h"
#include "common/bounded_decode.h"
#include "common/display.h"
#include "common/files.h"
#include "common/xz_encode.h"

namespace treeshred {

using vq9::Bytes;
using vq9::BytesView;

namespace {

// 1 GiB (1,073,741,824 bytes) for the decoder's own memory. It is separate from the output cap,
// because a small payload can still ask for a large dictionary.
constexpr uint64_t kXzMemlimit = 1ULL << 30;

// Text already at or over the width is returned unshortened, and the test keeps the unsigned
// subtraction from wrapping.
std::string ljust(std::string_view text, size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string sep(uint64_t n) { return vq9::with_thousands(static_cast<int64_t>(n)); }

}  // namespace

Bytes xz_compress(BytesView data, int preset) {
  // Builds the exception for a failed encode. Only the stage decides the message; the liblzma code
  // is not reported.
  auto fail = [](vq9::XzStage stage, lzma_ret) {
    return std::make_exception_ptr(std::runtime_error(
        stage == vq9::XzStage::init ? "LZMAError: encoder initialisation failed" : "LZMAError: compression failed"));
  };
  return vq9::xz_encode(data, vq9::xz_preset_options(preset), fail);
}

Bytes xz_decompress(BytesView data, uint64_t max_out) {
  vq9::DecodeOptions options;
  options.cap = max_out;
  options.allow_trailing = true;
  options.xz_memlimit = kXzMemlimit;
  try {
    return vq9::bounded_decode(vq9::Compression::kXz, data, options);
  } catch (const vq9::DecodeError& e) {
    // Both memory faults share one message, while faults without a case of their own pass on the
    // decoder's detail.
    switch (e.fault()) {
      case vq9::DecodeFault::kOverCap:
        throw std::runtime_error("LZMAError: output exceeds decode ceiling");
      case vq9::DecodeFault::kOutOfMemory:
      case vq9::DecodeFault::kMemoryLimit:
        throw std::runtime_error("LZMAError: memory limit reached");
      default:
        throw std::runtime_error("LZMAError: " + e.detail());
    }
  }
}

Serialized serialize(const vq9::StreamMap& streams, int preset) {
  Serialized s;
  keystone::append_varint(s.blob, streams.size());
  for (const auto& [name, data] : streams) {
    Bytes payload = xz_compress(data, preset);
    s.sizes.push_back({name, data.size(), payload.size()});
    codec_bench::append_blob_entry(s.blob, name, payload);
  }
  return s;
}

// Reads entries in the order serialize wrote them. Exceptions are not translated here, so callers
// see the different types of the varint reader, the bounds checks and xz_decompress.
vq9::StreamMap deserialize(BytesView blob) {
  vq9::StreamMap out;
  auto [count, pos] = keystone::decode_varint(blob, 0);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t len;
    // The old pos is read as the argument before std::tie overwrites it with the position after
    // the varint. len serves for the name first and then for the payload, so the name has to be
    // copied out before the second read.
    std::tie(len, pos) = keystone::decode_varint(blob, pos);
    if (len > blob.size() - pos) throw std::out_of_range("stream name runs past the end of the blob");
    std::string name(blob.substr(pos, static_cast<size_t>(len)));
    pos += static_cast<size_t>(len);
    std::tie(len, pos) = keystone::decode_varint(blob, pos);
    // Tested against the remaining bytes so that no sum can overflow: at pos 90 of 100, a length
    // of 11 is refused and 10 just fits.
    if (len > blob.size() - pos) throw std::out_of_range("stream payload runs past the end of the blob");
    out.set(std::move(name), xz_decompress(blob.substr(pos, static_cast<size_t>(len)), MAX_DECODED_SIZE));
    pos += static_cast<size_t>(len);
  }
  return out;
}

// Uses separate objects for encoding and decoding, so the decoder has nothing but the unpacked
// streams to work from.
BenchResult run(const std::string& input_path, int preset, std::optional<int64_t> max_lines, std::ostream* report) {
  ShredDeriveJSON encoder;
  vq9::EncodeResult enc = encoder.encode(input_path, max_lines);
  Serialized ser = serialize(enc.streams, preset);
  ShredDeriveJSON decoder;
  Bytes decoded = decoder.decode(deserialize(ser.blob));

  BenchResult res;
  res.ok = decoded == enc.data;
  res.blob_len = ser.blob.size();
  res.xz_len = xz_compress(enc.data, preset).size();
  // The result is complete at this point; all that follows only formats it.
  if (!report) return res;

  std::ostream& o = *report;
  const uint64_t n = enc.data.size();
  const std::string scope =
      max_lines && *max_lines != 0 ? "first " + vq9::with_thousands(*max_lines) + " lines" : std::string("full file");
  // An empty input has no meaningful share of the original.
  auto share = [n](uint64_t part) {
    if (n == 0) return std::string("empty input");
    return vq9::fixed(100.0 * static_cast<double>(part) / static_cast<double>(n), 2) + "% of original";
  };
  const auto& st = enc.stats;
  o << "\n=== treeshred (shred+derive): " << vq9::base_name(input_path) << " (" << scope << ") ===\n";
  o << "Original (scope):    " << vq9::rjust(sep(n), 14) << " bytes\n";
  o << "Lines: " << sep(st["lines"].get<uint64_t>()) << " | structured: " << sep(st["structured"].get<uint64_t>())
    << " | verbatim: " << sep(st["verbatim"].get<uint64_t>()) << " | columns: " << st["columns"].get<uint64_t>()
    << " | derived leaves: " << sep(st["derived"].get<uint64_t>()) << "\n";
  o << "\nStreams (raw -> lzma):\n";
  // A copy is sorted, largest payload first, and streams of equal payload stay in blob order.
  std::vector<StreamSize> order = ser.sizes;
  std::stable_sort(order.begin(), order.end(),
                   [](const StreamSize& a, const StreamSize& b) { return a.payload > b.payload; });
  for (const auto& s : order)
    o << "  " << ljust(s.name, 14) << " " << vq9::rjust(sep(s.raw), 14) << " -> " << vq9::rjust(sep(s.payload), 12)
      << "\n";
  o << "\nVQ-9 v3 lossless:    " << vq9::rjust(sep(res.blob_len), 14) << " bytes  (" << share(res.blob_len) << ")\n";
  o << "plain LZMA (preset" << preset << "): " << vq9::rjust(sep(res.xz_len), 14) << " bytes  (" << share(res.xz_len)
    << ")\n";
  // Converted to double so that the ratios below are not cut off by integer division. With xz at
  // 150 and the blob at 100 the win is 50.0% and 1.50x; equal sizes fall to the LZMA branch with
  // 0.0%.
  const double blob = static_cast<double>(res.blob_len), xz = static_cast<double>(res.xz_len);
  if (res.blob_len < res.xz_len)
    o << "Winner: VQ-9 v3 WINS by " << vq9::fixed((xz / blob - 1) * 100, 1) << "%  (" << vq9::fixed(xz / blob, 2)
      << "x)\n";
  else
    o << "Winner: LZMA WINS by " << vq9::fixed((blob / xz - 1) * 100, 1) << "%\n";
  o << "\nLOSSLESS (byte-for-byte): " << (res.ok ? "True" : "False") << "\n";
  if (!res.ok) {
    const size_t common = std::min(enc.data.size(), decoded.size());
    size_t i = 0;
    while (i < common && enc.data[i] == decoded[i]) ++i;
    // Reaching the end of the common part means that one side is a prefix of the other, and then
    // only the lengths are worth showing.
    if (i < common) {
      // The window runs from 30 bytes before the difference to 30 from it on: i = 100 shows bytes
      // 70 to 129, i = 10 shows 0 to 39. substr shortens it at the end of the data, and from is at
      // most i, so it stays in range on both sides.
      size_t from = i >= 30 ? i - 30 : 0;
      o << "  first diff @ " << i << ": " << vq9::repr_bytes(BytesView(enc.data).substr(from, i + 30 - from)) << " vs "
        << vq9::repr_bytes(BytesView(decoded).substr(from, i + 30 - from)) << "\n";
    }
    o << "  len original=" << enc.data.size() << " decoded=" << decoded.size() << "\n";
  }
  o.flush();
  return res;
}

}  // namespace treeshred
