// The benchmark blob and the stand-alone benchmark of the generic log codec.
#include <algorithm>
#include <stdexcept>

#include "cli/codec_bench/bench_support.h"
#include "codecs/keystone/keystone.h"
#include "codecs/keystone/keystone_records.h"
#include "codecs/linetide/linetide.h"
#include "common/display.h"
#include "common/files.h"
#include "common/settings.h"
#include "common/utf8.h"

namespace linetide {

namespace detail {

// Strips spaces and the characters from tab to carriage return (codes 9 to 13) at both ends, so
// "\t42\n" is parsed as "42". Blanks inside the text are left for the parser to judge, and an
// all-blank argument reaches it as an empty view.
std::optional<int64_t> parse_int_arg(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return codec_bench::parse_stripped_int(s);
}

std::string count_w(uint64_t n, size_t width) {
  return vq9::rjust(vq9::with_thousands(static_cast<int64_t>(n)), width);
}

// An empty input would make this a division by zero, so it reads "n/a". Otherwise 250 of 1000
// gives 25.00%.
std::string percent(uint64_t n, uint64_t whole) {
  if (whole == 0) return "n/a";
  return vq9::fixed(static_cast<double>(n) / static_cast<double>(whole) * 100, 2) + "%";
}

// Writes the stream count, then for each stream the name length in bytes, the name, the payload
// length and the payload. The pairs only borrow their data, so the pointers must stay valid for
// the whole call. Changing this order means changing deserialize_blob with it.
Serialized serialize_streams(const std::vector<std::pair<std::string, const Bytes*>>& streams, int preset) {
  Serialized s;
  keystone::append_varint(s.blob, streams.size());
  for (const auto& [name, data] : streams) {
    Bytes payload = keystone::compress_stream(*data, preset);
    s.sizes.push_back({name, data->size(), payload.size()});
    keystone::append_varint(s.blob, name.size());
    s.blob += name;
    keystone::append_varint(s.blob, payload.size());
    s.blob += payload;
  }
  return s;
}

// Reads back what serialize_streams wrote. The flag picks the rule for names: plain ASCII, with
// std::invalid_argument on failure, or the UTF-8 check. max_stream applies to each stream
// separately.
StreamMap deserialize_blob(BytesView blob, uint64_t max_stream, bool ascii_names) {
  // A length past the end takes what remains, as a read of the rest would.
  auto take = [&](size_t& pos, uint64_t len) {
    // Comparing with the remaining size avoids a sum that could overflow. In a blob of 20 bytes
    // with pos at 15, a length of 100 yields the last 5 bytes and leaves pos at 20, so pos never
    // passes the end here.
    size_t n = len > blob.size() - pos ? blob.size() - pos : static_cast<size_t>(len);
    BytesView out = blob.substr(pos, n);
    pos += n;
    return out;
  };
  StreamMap out;
  auto [count, pos] = keystone::decode_varint(blob, 0);
  for (uint64_t k = 0; k < count; ++k) {
    auto [name_len, p1] = keystone::decode_varint(blob, pos);
    // take advances pos through its reference, so pos must first be moved past the varint just
    // read.
    pos = p1;
    std::string name(take(pos, name_len));
    if (ascii_names) {
      for (unsigned char c : name)
        if (c >= 0x80) throw std::invalid_argument("stream name is not ASCII: " + vq9::repr_bytes(name));
    } else {
      vq9::check_utf8(name);
    }
    auto [payload_len, p2] = keystone::decode_varint(blob, pos);
    pos = p2;
    out.set(std::move(name), keystone::xz_decompress(take(pos, payload_len), max_stream));
  }
  return out;
}

}  // namespace detail

// Collects pointers into the caller's map instead of copying the stream data; the map outlives the
// call, which keeps them valid. Blob order is the map's iteration order.
Serialized serialize(const StreamMap& streams, int preset) {
  std::vector<std::pair<std::string, const Bytes*>> chosen;
  for (const auto& [name, data] : streams) chosen.emplace_back(name, &data);
  return detail::serialize_streams(chosen, preset);
}

StreamMap deserialize(BytesView blob, uint64_t max_stream) { return detail::deserialize_blob(blob, max_stream, false); }

// Decodes with a second codec object, so the round trip cannot lean on state left over from
// encoding. The whole input is also compressed as one stream at the same preset, to give the
// baseline for the blob.
RunResult run(const std::string& input_path, int preset, std::optional<int64_t> max_lines, vq9::Sink& sink) {
  vq9::SinkStream out(sink);
  using detail::count_w;
  using detail::percent;
  Linetide codec;
  vq9::EncodeResult enc = codec.encode(input_path, max_lines);
  Serialized ser = serialize(enc.streams, preset);
  Bytes decoded = Linetide().decode(deserialize(ser.blob));
  RunResult r;
  r.lossless = decoded == enc.data;
  r.blob_size = ser.blob.size();
  r.lzma_size = keystone::compress_stream(enc.data, preset).size();

  const uint64_t raw = enc.data.size();
  out << "\n=== Generic log: " << vq9::base_name(input_path) << " ===\n";
  out << "Original: " << vq9::with_thousands(static_cast<int64_t>(raw)) << "  | " << vq9::repr_json(enc.stats) << "\n";
  // Sorts a copy by payload, largest first, so that ser.sizes stays in blob order. The stable sort
  // keeps streams of equal payload in that order, which makes the report repeatable.
  std::vector<BlobSize> by_payload = ser.sizes;
  std::stable_sort(by_payload.begin(), by_payload.end(),
                   [](const BlobSize& a, const BlobSize& b) { return a.payload > b.payload; });
  for (const BlobSize& s : by_payload) {
    std::string name = s.name;
    if (name.size() < 10) name.append(10 - name.size(), ' ');
    out << "  " << name << " " << count_w(s.raw, 12) << " -> " << count_w(s.payload, 10) << "\n";
  }
  out << "VQ-9 generic-log: " << vq9::with_thousands(static_cast<int64_t>(r.blob_size)) << "  ("
      << percent(r.blob_size, raw) << ")\n";
  out << "plain LZMA:       " << vq9::with_thousands(static_cast<int64_t>(r.lzma_size)) << "  ("
      << percent(r.lzma_size, raw) << ")\n";
  out << "LOSSLESS: " << (r.lossless ? "True" : "False") << "\n";
  return r;
}

// Only the input is required. Arguments are parsed before run_fn is called, so a bad number ends
// with status 1 and no partial report.
int main_entry(int argc, char** argv, std::ostream& out, std::ostream& err, RunFn run_fn) {
  if (argc < 2) {
    err << "usage: linetide INPUT [PRESET [MAX_LINES]]\n";
    return 1;
  }
  std::optional<int64_t> args[2];
  for (int k = 0; k < 2 && argc > k + 2; ++k) {
    args[k] = detail::parse_int_arg(argv[k + 2]);
    if (!args[k]) {
      err << "error: invalid literal for int() with base 10: " << vq9::repr_str(argv[k + 2]) << "\n";
      return 1;
    }
  }
  const int64_t preset = args[0].value_or(vq9::DEFAULT_PRESET);
  std::optional<int64_t> max_lines = args[1];
  // An empty optional does not compare equal to 0, so this changes only an explicit 0, which then
  // means no limit.
  if (max_lines == 0) max_lines.reset();
  // The sink is local to the callback and only has to live for the one call of run_fn that writes
  // to it.
  return codec_bench::finish_run(preset, out, err, [&](int p) {
    vq9::StreamSink sink(out, err);
    return run_fn(argv[1], p, max_lines, sink).lossless;
  });
}

}  // namespace linetide
