// The benchmark blob variant and the stand-alone benchmark of the sshd codec.
#include <algorithm>
#include <stdexcept>

#include "codecs/authtrail/authtrail.h"
#include "codecs/keystone/keystone_records.h"
#include "codecs/linetide/linetide.h"
#include "common/display.h"
#include "cli/codec_bench/bench_support.h"
#include "common/files.h"
#include "common/settings.h"

namespace authtrail {

namespace {

// A count that is missing or not an integer is reported as 0, so a gap in the statistics cannot
// stop the report.
int64_t stat_count(const vq9::Json& stats, const char* key) {
  auto it = stats.find(key);
  return it != stats.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// "3.88% of original", or "n/a" for an empty file.
std::string of_original(uint64_t n, uint64_t size) {
  return size == 0 ? "n/a" : linetide::detail::percent(n, size) + " of original";
}

}  // namespace

// Walks STREAM_NAMES and not the map, so that list fixes which streams enter the blob and in what
// order; a stream outside it is left out. The chosen entries point into `streams` and copy no
// payload, so the map must stay unchanged until serialize_streams returns.
Serialized serialize(const StreamMap& streams, int preset) {
  std::vector<std::pair<std::string, const Bytes*>> chosen;
  for (std::string_view name : STREAM_NAMES) chosen.emplace_back(std::string(name), &streams.at(name));
  linetide::Serialized s = linetide::detail::serialize_streams(chosen, preset);
  Serialized out{std::move(s.blob), {}};
  for (const auto& b : s.sizes) out.sizes.push_back({b.name, b.raw, b.payload});
  return out;
}

StreamMap deserialize(BytesView blob, uint64_t max_stream) {
  return linetide::detail::deserialize_blob(blob, max_stream, true);
}

// All the work, including the decode, is done before the first line is printed. A failed round
// trip does not throw: it is printed, and returned in r.lossless, from which main_entry's exit
// status follows.
RunResult run(const std::string& input_path, const std::string& template_csv, int preset, vq9::Sink& sink) {
  vq9::SinkStream out(sink);
  using linetide::detail::count_w;
  Authtrail codec(template_csv);
  vq9::EncodeResult enc = codec.encode(input_path);
  const Bytes& input = enc.data;  // the whole file: no line limit
  Serialized ser = serialize(enc.streams, preset);
  // A fresh codec proves that the blob alone rebuilds the file.
  Bytes decoded = Authtrail().decode(deserialize(ser.blob));
  RunResult r;
  r.lossless = decoded == input;
  r.blob_size = ser.blob.size();
  // The rival figure compresses the whole input as one stream at the same preset as the blob.
  r.lzma_size = keystone::compress_stream(input, preset).size();

  const uint64_t size = input.size();
  out << "\n=== Authtrail: " << vq9::base_name(input_path) << " ===\n";
  out << "Original:            " << count_w(size, 12) << " bytes\n";
  out << "Lines: " << vq9::with_thousands(stat_count(enc.stats, "lines"))
      << " | templated: " << vq9::with_thousands(stat_count(enc.stats, "templated"))
      << " | structured-raw: " << vq9::with_thousands(stat_count(enc.stats, "structured_raw"))
      << " | verbatim: " << vq9::with_thousands(stat_count(enc.stats, "verbatim")) << "\n";
  out << "\nPer-stream (raw -> lzma):\n";
  for (const BlobSize& s : ser.sizes) {
    std::string name = s.name;
    if (name.size() < 14) name.append(14 - name.size(), ' ');
    out << "  " << name << " " << count_w(s.raw, 12) << " -> " << count_w(s.payload, 10) << "\n";
  }
  out << "\nVQ-9 lossless:       " << count_w(r.blob_size, 12) << " bytes  (" << of_original(r.blob_size, size)
      << ")\n";
  out << "plain LZMA (preset" << preset << "): " << count_w(r.lzma_size, 12) << " bytes  ("
      << of_original(r.lzma_size, size) << ")\n";
  const double blob = static_cast<double>(r.blob_size), lzma = static_cast<double>(r.lzma_size);
  // The margin is relative to the winner's size: a blob of 800 against 1,000 wins by 25.0%, and
  // the reverse gives LZMA 25.0%. Equal sizes fall to the LZMA branch with 0.0%.
  if (r.blob_size < r.lzma_size)
    out << "Winner: VQ-9 WINS by " << vq9::fixed((lzma / blob - 1) * 100, 1) << "%\n";
  else
    out << "Winner: LZMA WINS by " << vq9::fixed((blob / lzma - 1) * 100, 1) << "%\n";
  out << "\nLOSSLESS (byte-for-byte): " << (r.lossless ? "True" : "False") << "\n";
  if (!r.lossless) print_first_diff(out, input, decoded);
  return r;
}

// When one side is a prefix of the other, the loop finds no difference and only the lengths tell
// them apart: "abc" against "abcd" compares 3 bytes and prints just 3 and 4.
void print_first_diff(std::ostream& out, BytesView input, BytesView decoded) {
  const size_t n = std::min(input.size(), decoded.size());
  for (size_t i = 0; i < n; ++i) {
    if (input[i] != decoded[i]) {
      out << "  first diff at byte " << i << ": orig=" << vq9::repr_bytes(input.substr(i, 40))
          << " dec=" << vq9::repr_bytes(decoded.substr(i, 40)) << "\n";
      break;
    }
  }
  out << "  len original=" << input.size() << " decoded=" << decoded.size() << "\n";
}

// Takes the input path, template path and preset by position, each with a default. The work goes
// through run_fn, so this function needs only the `lossless` flag of its result.
int main_entry(int argc, char** argv, std::ostream& out, std::ostream& err, RunFn run_fn) {
  const std::string input = argc > 1 ? argv[1] : "data_sets/SSH.log";
  const std::string templates = argc > 2 ? argv[2] : "data_sets/OpenSSH_2k.log_templates.csv";
  int64_t preset = vq9::DEFAULT_PRESET;
  if (argc > 3) {
    // Only the number's form is judged here; its range is left to finish_run, which checks 0 to 9
    // before narrowing to int. So "x" fails here and 12 fails there, both with status 1.
    auto p = linetide::detail::parse_int_arg(argv[3]);
    if (!p) {
      err << "error: invalid literal for int() with base 10: " << vq9::repr_str(argv[3]) << "\n";
      return 1;
    }
    preset = *p;
  }
  // Exceptions derived from std::exception that leave the lambda become an "error:" line and
  // status 1; otherwise the flag selects 0 or 2.
  return codec_bench::finish_run(preset, out, err, [&](int p) {
    vq9::StreamSink sink(out, err);
    return run_fn(input, templates, p, sink).lossless;
  });
}

}  // namespace authtrail
