// The OSM benchmark blob and the first-generation benchmark report.
#include <lzma.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "cli/codec_bench/bench_support.h"
#include "codecs/cartograph/cartograph.h"
#include "codecs/cartograph/cartograph_text.h"
#include "common/bounded_decode.h"
#include "common/display.h"
#include "common/settings.h"

namespace cartograph {

namespace detail {

// Encodes in a single call into a buffer of the worst-case size and trims it to what was written.
// The preset is checked before the cast to uint32_t, because a negative value would otherwise turn
// into a huge one whose high bits liblzma reads as flags.
Bytes xz_payload(BytesView data, int preset) {
  if (preset < 0 || preset > 9) throw std::invalid_argument("Invalid compression preset: " + std::to_string(preset));
  Bytes out(lzma_stream_buffer_bound(data.size()), '\0');
  size_t out_pos = 0;
  lzma_ret r = lzma_easy_buffer_encode(static_cast<uint32_t>(preset), LZMA_CHECK_CRC64, nullptr,
                                       reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                       reinterpret_cast<uint8_t*>(out.data()), &out_pos, out.size());
  // Running out of memory keeps its own exception type; every other failure becomes a
  // runtime_error that carries the numeric liblzma code.
  if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
  if (r != LZMA_OK) throw std::runtime_error("xz compression failed (" + std::to_string(r) + ")");
  out.resize(out_pos);
  return out;
}

// Turns each DecodeError into a VQ9Error. Exceeding max_out and running out of input have messages
// of their own, and the remaining faults share the "corrupt" one. Other exception types pass
// through unchanged.
Bytes xz_unpayload(BytesView payload, uint64_t max_out) {
  vq9::DecodeOptions options;
  options.cap = max_out;
  options.concatenated = true;
  try {
    return vq9::bounded_decode(vq9::Compression::kXz, payload, options);
  } catch (const vq9::DecodeError& e) {
    if (e.fault() == vq9::DecodeFault::kOverCap) throw vq9::VQ9Error("xz payload exceeds decode ceiling");
    if (e.fault() == vq9::DecodeFault::kTruncated) throw vq9::VQ9Error("truncated xz payload");
    throw vq9::VQ9Error("corrupt xz payload");
  }
}

// The order of names is the order of the entries in the blob and of the rows in sizes. The count
// goes first because deserialize reads exactly that many entries. The ASCII check mirrors the one
// in deserialize, so a name that could not be read back is refused before its data is compressed.
Serialized serialize_names(const StreamMap& streams, const std::vector<std::string>& names, int preset) {
  Serialized s;
  keystone::append_varint(s.blob, names.size());
  for (const auto& name : names) {
    const Bytes& data = streams.at(name);
    for (unsigned char c : name)
      if (c >= 0x80) throw std::invalid_argument("stream name is not ASCII: " + vq9::repr_str(name));
    Bytes payload = xz_payload(data, preset);
    s.sizes.push_back({name, data.size(), payload.size()});
    codec_bench::append_blob_entry(s.blob, name, payload);
  }
  return s;
}

std::string count_w(int64_t n, size_t w) { return vq9::rjust(vq9::with_thousands(n), w); }

// Pads for the report's first column: "relations" (9 characters) gets 3 spaces. A longer name is
// kept whole and pushes its row to the right, and the size test keeps the unsigned subtraction
// from wrapping.
std::string name12(std::string_view s) {
  std::string out(s);
  // Code points, not bytes: stream names are ASCII, so bytes suffice.
  if (out.size() < 12) out.append(12 - out.size(), ' ');
  return out;
}

// Divides by 1024 * 1024, so 1572864 bytes read as 1.50.
std::string mb(uint64_t n) { return vq9::fixed(static_cast<double>(n) / 1048576.0, 2); }

std::string dec1(double x) { return vq9::fixed(x, 1); }

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A limit of 0 reads the same as no limit, which fits bench_main, where 0 is turned into no limit
// before the run.
std::string scope_text(std::optional<int64_t> max_lines) {
  if (max_lines && *max_lines != 0) return "first " + vq9::with_thousands(*max_lines) + " lines";
  return "full file";
}

// Compares only the common length. If one input is a prefix of the other, as with "abc" and
// "abcd", the result is npos although they differ, so callers must handle npos and report the
// lengths as well.
size_t first_diff(BytesView a, BytesView b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return i;
  return std::string::npos;
}

// Shows up to 40 bytes before i and 40 from i on: i = 100 gives bytes 60 to 139, and i = 10 starts
// at 0 instead of wrapping below zero. The from < to test covers an i far past the end, where
// substr would throw.
std::string excerpt(BytesView s, size_t i) {
  size_t from = i >= 40 ? i - 40 : 0;
  size_t to = std::min(s.size(), i + 40);
  return vq9::repr_bytes(from < to ? s.substr(from, to - from) : BytesView());
}

std::optional<int64_t> parse_int_arg(std::string_view s) {
  return codec_bench::parse_stripped_int(text::strip(s));
}

}  // namespace detail

// The fixed list, not the map, decides what is written and in which order. A stream under a name
// outside this list does not reach the blob, so a new stream of the codec has to be added here
// too.
Serialized serialize(const StreamMap& streams, int preset) {
  static const std::vector<std::string> kNames = {"meta",  "opcodes", "tag_keys",  "roles",
                                                  "nodes", "ways",    "relations", "verbatim"};
  return detail::serialize_names(streams, kNames, preset);
}

// Walks the entries with pos on the next unread byte. max_stream limits each stream by itself, not
// their sum, and bytes after the last entry are not looked at.
StreamMap deserialize(BytesView blob, uint64_t max_stream) {
  return detail::refusing([&] {
    StreamMap out;
    auto [count, pos] = keystone::decode_varint(blob, 0);
    for (uint64_t k = 0; k < count; ++k) {
      auto [name_len, p1] = keystone::decode_varint(blob, pos);
      // The length is compared with what remains rather than added to p1, since a huge 64-bit
      // length could wrap the sum and pass. With 10 bytes and p1 = 8, a length of 5 exceeds the 2
      // left and is refused.
      if (name_len > blob.size() - p1) throw vq9::VQ9Error("truncated blob");
      std::string name(blob.substr(p1, static_cast<size_t>(name_len)));
      for (unsigned char c : name)
        if (c >= 0x80) throw vq9::VQ9Error("stream name is not ASCII");
      pos = p1 + static_cast<size_t>(name_len);
      auto [payload_len, p2] = keystone::decode_varint(blob, pos);
      if (payload_len > blob.size() - p2) throw vq9::VQ9Error("truncated blob");
      out.set(std::move(name), detail::xz_unpayload(blob.substr(p2, static_cast<size_t>(payload_len)), max_stream));
      pos = p2 + static_cast<size_t>(payload_len);
    }
    return out;
  });
}

// Encodes, packs, unpacks and decodes in memory, then compares with the bytes the codec says it
// encoded, so a line limit does not count as a loss. The report is written only when out is set;
// the result is the same either way.
RunResult run(const std::string& input_path, int preset, std::optional<int64_t> max_lines,
              std::optional<int64_t> pbf_size, std::ostream* out) {
  using Clock = std::chrono::steady_clock;
  auto secs = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
  Cartograph codec;
  auto t0 = Clock::now();
  vq9::EncodeResult enc = codec.encode(input_path, max_lines);
  auto t_enc = Clock::now();
  Serialized ser = serialize(enc.streams, preset);
  auto t_ser = Clock::now();
  Bytes decoded = codec.decode(deserialize(ser.blob));
  bool lossless = decoded == enc.data;
  // Taken after the comparison, so the "+decode/verify" time covers unpacking, decoding and
  // comparing.
  auto t_dec = Clock::now();

  if (out) {
    using namespace detail;
    std::ostream& o = *out;
    const uint64_t blob = ser.blob.size();
    o << "\n=== Cartograph: " << base_name(input_path) << " (" << scope_text(max_lines) << ") ===\n";
    o << "Original (scope):    " << count_w(static_cast<int64_t>(enc.data.size()), 14) << " bytes\n";
    o << "Counts: " << vq9::repr_json(enc.stats) << "\n";
    o << "\nStreams (raw -> lzma):\n";
    for (const auto& s : ser.sizes)
      o << "  " << name12(s.name) << " " << count_w(static_cast<int64_t>(s.raw), 14) << " -> "
        << count_w(static_cast<int64_t>(s.payload), 12) << "\n";
    o << "\nVQ-9 lossless:       " << count_w(static_cast<int64_t>(blob), 14) << " bytes  (" << mb(blob) << " MB)\n";
    // A size of 0 counts as not given, which also keeps it from being the divisor below.
    if (pbf_size && *pbf_size != 0) {
      const auto pbf = *pbf_size;
      o << "PBF baseline:        " << count_w(pbf, 14) << " bytes  (" << mb(static_cast<uint64_t>(pbf)) << " MB)\n";
      // The percentage is relative to the smaller size: a PBF of 120 bytes against a blob of 100
      // gives (120 / 100 - 1) * 100 = 20.0%. Equal sizes take the else branch and show 0.0%.
      if (static_cast<int64_t>(blob) < pbf)
        o << "  VQ-9 beats PBF by " << dec1((static_cast<double>(pbf) / static_cast<double>(blob) - 1) * 100) << "%\n";
      else
        o << "  PBF beats VQ-9 by " << dec1((static_cast<double>(blob) / static_cast<double>(pbf) - 1) * 100) << "%\n";
    }
    o << "\nLOSSLESS (byte-for-byte): " << (lossless ? "True" : "False") << "\n";
    o << "timings: encode " << dec1(secs(t0, t_enc)) << "s, +serialize " << dec1(secs(t_enc, t_ser))
      << "s, +decode/verify " << dec1(secs(t_ser, t_dec)) << "s\n";
    if (!lossless) {
      size_t i = first_diff(enc.data, decoded);
      // Without a differing byte the two outputs differ in length only, and the line with both
      // lengths below tells the whole story.
      if (i != std::string::npos) {
        o << "  first diff at byte " << i << ":\n";
        o << "    orig: " << excerpt(enc.data, i) << "\n";
        o << "    dec : " << excerpt(decoded, i) << "\n";
      }
      o << "  len original=" << enc.data.size() << " decoded=" << decoded.size() << "\n";
    }
  }
  return {lossless, ser.blob.size()};
}

namespace detail {

// Shared program entry of the two benchmark programs.
int bench_main(int argc, char** argv, std::ostream& out, std::ostream& err, RunFn run_fn) {
  std::string input = argc > 1 ? argv[1] : "data_sets/luxembourg.osm";
  std::optional<int64_t> args[3];
  // Slots 0, 1 and 2 hold argv[2] to argv[4]: preset, line limit and PBF size. A missing argument
  // leaves its slot empty, whereas one that does not parse ends the program with status 1 before
  // any work is done.
  for (int k = 0; k < 3; ++k) {
    if (argc > k + 2) {
      args[k] = parse_int_arg(argv[k + 2]);
      if (!args[k]) {
        err << "ValueError: invalid literal for int() with base 10: " << vq9::repr_str(argv[k + 2]) << "\n";
        return 1;
      }
    }
  }
  const int64_t preset = args[0].value_or(vq9::DEFAULT_PRESET);
  std::optional<int64_t> max_lines = args[1];
  if (max_lines && *max_lines == 0) max_lines.reset();
  // The callback reduces the result to its lossless flag, and the exit status is whatever
  // finish_run returns. Taking run_fn as a parameter lets another codec with the same signature
  // reuse this argument handling.
  return codec_bench::finish_run(
      preset, out, err, [&](int p) { return run_fn(input, p, max_lines, args[2], &out).lossless; });
}

}  // namespace detail

int main_entry(int argc, char** argv, std::ostream& out, std::ostream& err) {
  return detail::bench_main(argc, argv, out, err, &run);
}

}  // namespace cartograph
