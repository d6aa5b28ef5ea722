// The benchmark blob of the delimited-table codec and its round-trip run.
#include <lzma.h>

#include <memory>
#include <stdexcept>

#include "codecs/keystone/keystone.h"
#include "codecs/tabula/tabula.h"
#include "common/bounded_decode.h"
#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/utf8.h"
#include "common/xz_dictionary.h"
#include "common/xz_encode.h"

namespace tabula {

namespace {

// The preset's options with the dictionary fitted to the payload (as the
// pipeline's xz back-end does): the same format, within a few bytes of the
// full preset's size, without setting up tables for 64 MiB on every small
// stream.
Bytes xz_compress(BytesView data, int preset) {
  lzma_options_lzma opt = vq9::xz_preset_options(preset);
  opt.dict_size = vq9::fitted_xz_dictionary(opt.dict_size, data.size());
  return vq9::xz_encode(data, opt);
}

// One whole xz stream, nothing after it, at most `max_out` bytes of output.
Bytes xz_decompress(BytesView data, uint64_t max_out) {
  // Faults come out as VQ9Error, the type deserialize lets through untouched. Data after the
  // stream is told apart from other damage, whose message carries the decoder's own detail.
  vq9::DecodeOptions options;
  options.cap = max_out;
  try {
    return vq9::bounded_decode(vq9::Compression::kXz, data, options);
  } catch (const vq9::DecodeError& e) {
    if (e.fault() == vq9::DecodeFault::kOverCap) throw vq9::VQ9Error("xz output exceeds decode ceiling");
    if (e.fault() == vq9::DecodeFault::kTrailing) throw vq9::VQ9Error("corrupt xz payload (data after the stream)");
    throw vq9::VQ9Error("corrupt xz payload (" + e.detail() + ")");
  }
}

}  // namespace

// Packs the streams in map order, each name and payload preceded by its length in bytes. Names are
// checked as UTF-8 before anything of the entry is written, as deserialize makes the same check on
// the way back.
Serialized serialize(const StreamMap& streams, int preset) {
  Serialized out;
  keystone::append_varint(out.blob, streams.size());
  for (const auto& [name, data] : streams) {
    vq9::check_utf8(name);
    Bytes payload = xz_compress(data, preset);
    keystone::append_varint(out.blob, name.size());
    out.blob += name;
    keystone::append_varint(out.blob, payload.size());
    out.blob += payload;
    out.sizes.push_back({name, {data.size(), payload.size()}});
  }
  return out;
}

// Gives callers one exception type for a bad blob: a VQ9Error is passed on as it is, and a
// std::invalid_argument raised by a helper is rewrapped with its message.
StreamMap deserialize(BytesView blob, uint64_t max_out) {
  try {
    auto [count, p] = keystone::decode_varint(blob, 0);
    // Each entry needs at least two length varints, so an honest count cannot exceed the number of
    // bytes. A 10-byte blob that claims 1000 streams is refused here, before the loop starts.
    if (count > blob.size()) throw vq9::VQ9Error("stream count exceeds input size");
    StreamMap out;
    for (uint64_t i = 0; i < count; ++i) {
      auto [nlen, q] = keystone::decode_varint(blob, p);
      // Subtracting q from the size, instead of adding nlen to q, keeps a huge length from
      // wrapping around and passing. The payload length is tested the same way, and both tests
      // must precede the narrowing cast to size_t.
      if (nlen > blob.size() - q) throw vq9::VQ9Error("stream name out of range");
      BytesView name = blob.substr(q, static_cast<size_t>(nlen));
      vq9::check_utf8(name);
      p = q + static_cast<size_t>(nlen);
      auto [plen, r] = keystone::decode_varint(blob, p);
      if (plen > blob.size() - r) throw vq9::VQ9Error("stream payload out of range");
      out.set(std::string(name), xz_decompress(blob.substr(r, static_cast<size_t>(plen)), max_out));
      p = r + static_cast<size_t>(plen);
    }
    return out;
  } catch (const vq9::VQ9Error&) {
    throw;
  } catch (const std::invalid_argument& e) {
    throw vq9::VQ9Error(e.what());
  }
}

// Sends the input through encode, serialize, deserialize and decode, with a second codec object
// for decoding. It prints nothing itself; the caller gets the verdict, the sizes and a ready-made
// summary line.
RunResult run(const std::string& input_path, const std::string& delimiter, int preset, std::optional<int64_t> max_lines,
              bool quote_aware) {
  ColumnarDelimited codec(delimiter, quote_aware);
  vq9::EncodeResult enc = codec.encode(input_path, max_lines);
  Serialized ser = serialize(enc.streams, preset);
  ColumnarDelimited fresh(delimiter);
  Bytes decoded = fresh.decode(deserialize(ser.blob));

  RunResult res;
  res.ok = decoded == enc.data;
  res.blob_size = ser.blob.size();
  res.xz_size = xz_size(enc.data, preset);
  auto num = [](uint64_t n) { return vq9::with_thousands(static_cast<int64_t>(n)); };
  // The ratio is plain xz size over blob size, so 300 against 150 reads 2.00x and a value above 1
  // means the blob is smaller. The blob holds at least its count varint, even without streams, so
  // the divisor is not zero.
  res.line = vq9::base_name(input_path) + ": orig=" + num(enc.data.size()) + " VQ-9=" + num(res.blob_size) +
             " LZMA=" + num(res.xz_size) + " (" +
             vq9::fixed(static_cast<double>(res.xz_size) / static_cast<double>(res.blob_size), 2) +
             "x) lossless=" + (res.ok ? "True" : "False") + " qa=" + (quote_aware ? "True" : "False") + " " +
             vq9::repr_json(enc.stats);
  return res;
}

}  // namespace tabula
