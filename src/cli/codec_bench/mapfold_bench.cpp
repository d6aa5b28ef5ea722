// The benchmark blob and the stand-alone benchmark of the columnar OSM codec.
#include <algorithm>
#include <chrono>

#include "codecs/mapfold/mapfold.h"
#include "common/display.h"

namespace mapfold {

// Takes the names from the map itself, so whatever set of columns the codec produced is written in
// map order. The entries go through cartograph's writer, which is why cartograph's reader can
// unpack them below; its ASCII rule for names applies here too.
cartograph::Serialized serialize(const StreamMap& streams, int preset) {
  std::vector<std::string> names;
  for (const auto& [name, data] : streams) names.push_back(name);
  return cartograph::detail::serialize_names(streams, names, preset);
}

StreamMap deserialize(BytesView blob, uint64_t max_stream) { return cartograph::deserialize(blob, max_stream); }

// A separate codec object does the decoding, so everything it needs has to come from the blob.
// Size and verdict are returned even when out is null and no report is written.
cartograph::RunResult run(const std::string& input_path, int preset, std::optional<int64_t> max_lines,
                          std::optional<int64_t> pbf_size, std::ostream* out) {
  using Clock = std::chrono::steady_clock;
  ColumnarOSM codec;
  auto t0 = Clock::now();
  vq9::EncodeResult enc = codec.encode(input_path, max_lines);
  cartograph::Serialized ser = serialize(enc.streams, preset);
  ColumnarOSM fresh;
  Bytes decoded = fresh.decode(deserialize(ser.blob));
  bool lossless = decoded == enc.data;
  // One figure for the whole round trip, from encoding to comparison, taken before any report
  // output.
  double dt = std::chrono::duration<double>(Clock::now() - t0).count();

  if (out) {
    using namespace cartograph::detail;
    std::ostream& o = *out;
    const uint64_t blob = ser.blob.size();
    o << "\n=== Columnar OSM v2: " << base_name(input_path) << " (" << scope_text(max_lines) << ") ===\n";
    o << "Original (scope):    " << count_w(static_cast<int64_t>(enc.data.size()), 14) << " bytes\n";
    o << "Counts: " << vq9::repr_json(enc.stats) << "\n";
    o << "\nStreams (lzma), grouped:\n";
    // A vector rather than a map, so groups stay in the order they are first met and ties in the
    // sort below keep that order.
    std::vector<std::pair<std::string, uint64_t>> groups;
    for (const auto& s : ser.sizes) {
      // The group is the name up to its first underscore. Streams a_x with 10 bytes, b with 5 and
      // a_y with 7 give a = 17 and b = 5. For a name without an underscore, find returns npos and
      // substr keeps it whole.
      std::string g = s.name.substr(0, s.name.find('_'));
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == g; });
      if (it == groups.end())
        groups.emplace_back(g, s.payload);
      else
        it->second += s.payload;
    }
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [g, total] : groups)
      o << "  " << name12(g) << " " << count_w(static_cast<int64_t>(total), 12) << "\n";
    o << "\nVQ-9 v2 lossless:    " << count_w(static_cast<int64_t>(blob), 14) << " bytes  (" << mb(blob) << " MB)\n";
    // Skips a size of 0 as well as a missing one, since it is a divisor in the comparison.
    if (pbf_size && *pbf_size != 0) {
      const auto pbf = *pbf_size;
      o << "PBF baseline:        " << count_w(pbf, 14) << " bytes  (" << mb(static_cast<uint64_t>(pbf)) << " MB)\n";
      if (static_cast<int64_t>(blob) < pbf)
        o << "  VQ-9 v2 beats PBF by " << dec1((static_cast<double>(pbf) / static_cast<double>(blob) - 1) * 100)
          << "%\n";
      else
        o << "  PBF beats VQ-9 v2 by " << dec1((static_cast<double>(blob) / static_cast<double>(pbf) - 1) * 100)
          << "%\n";
    }
    o << "\nLOSSLESS (byte-for-byte): " << (lossless ? "True" : "False") << "\n";
    o << "time: " << dec1(dt) << "s\n";
    if (!lossless) {
      size_t i = first_diff(enc.data, decoded);
      // No differing byte within the common length means one output is a prefix of the other, so
      // only the lengths are printed.
      if (i != std::string::npos) {
        o << "  first diff @ " << i << ": orig " << excerpt(enc.data, i) << "\n";
        o << "               dec  " << excerpt(decoded, i) << "\n";
      }
      o << "  len original=" << enc.data.size() << " decoded=" << decoded.size() << "\n";
    }
  }
  return {lossless, ser.blob.size()};
}

int main_entry(int argc, char** argv, std::ostream& out, std::ostream& err) {
  return cartograph::detail::bench_main(argc, argv, out, err, &run);
}

}  // namespace mapfold
