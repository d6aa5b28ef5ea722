// The columnar OpenStreetMap XML codec (domain "osm", codec id 2). It cuts
// the text exactly as cartograph does (same blocks, same canonical-rebuild
// test, same vocabularies) and writes every field of the structured elements
// into a column of its own, delta-coded against the previous element of the
// same kind, so that xz sees long runs of similar values. Not streamable: the
// vocabularies are ranked over the whole file before the first value is
// written.
//
// Streams, always all 31, in this order (u = unsigned varint, s = zigzag
// varint; "delta" against the running value named, which starts at 0 and
// chains over all elements of a kind):
//   meta        one byte: 1 when the text ended with "\n", else 0
//   opcodes     one byte per block: 0 verbatim, 1 node, 2 way, 3 relation
//   tag_keys    vocabulary of tag keys (descending count, ties first-counted)
//   roles       vocabulary of member roles, ordered the same way
//   verbatim    per verbatim block: u(byte length), its lines joined by "\n"
//   n_id n_ver n_ts n_lat n_lon
//               per node: s(id delta), u(version), s(epoch-second delta),
//               s(latitude x 1e7 delta), s(longitude x 1e7 delta)
//   n_tagcnt n_tagkey n_tagval
//               per node u(tag count); per tag u(key id); per tag u(value
//               byte length) and the value bytes
//   w_id w_ver w_ts w_ndcnt w_ndref
//               per way: s(id delta), u(version), s(ts delta), u(node count);
//               per node reference s(delta against the previous reference
//               of any way)
//   w_tagcnt w_tagkey w_tagval    as for nodes
//   r_id r_ver r_ts r_memcnt r_memtype r_memref r_memrole
//               per relation: s(id delta), u(version), s(ts delta),
//               u(member count); per member u(type: 0 node, 1 way,
//               2 relation), s(delta against the previous member of any
//               relation), u(role id)
//   r_tagcnt r_tagkey r_tagval    as for nodes
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "codecs/cartograph/cartograph.h"
#include "common/settings.h"

namespace mapfold {

using cartograph::Bytes;
using cartograph::BytesView;
using cartograph::StreamMap;

// The domain and codec id the registry files this codec under.
inline constexpr const char* DOMAIN = "osm";
inline constexpr uint8_t CODEC_ID = 2;

// Reuses v1 parsing/reconstruction; columnar serialization.
class ColumnarOSM : public cartograph::Cartograph {
 public:
  ColumnarOSM() = default;

  vq9::EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  // Malformed streams are refused with vq9::VQ9Error. A per-kind stream is
  // needed only when an element of its kind is decoded.
  Bytes decode(const StreamMap& streams) override;
};

// The benchmark blob over every stream of the map, in the map's order.
cartograph::Serialized serialize(const StreamMap& streams, int preset = vq9::DEFAULT_PRESET);
StreamMap deserialize(BytesView blob, uint64_t max_stream = 17179869184ULL);

// Encodes, packs, unpacks, decodes with a fresh codec and prints the report.
cartograph::RunResult run(const std::string& input_path, int preset = vq9::DEFAULT_PRESET,
                          std::optional<int64_t> max_lines = std::nullopt,
                          std::optional<int64_t> pbf_size = std::nullopt, std::ostream* out = nullptr);

// The program entry; exit statuses as cartograph::main_entry.
int main_entry(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace mapfold
