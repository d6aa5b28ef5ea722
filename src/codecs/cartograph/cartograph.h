// OpenStreetMap XML, first generation: the value primitives and the element
// model that both OSM codecs share, and the row-wise codec `Cartograph` kept
// for its benchmark (the columnar codec of the "osm" domain is mapfold's
// `ColumnarOSM`, which inherits the parsing and rebuilding from here).
//
// Text model: the input is strict UTF-8 (anything else makes encode fail);
// lines are the pieces between line feeds, a carriage return stays part of
// its line, and whether the text ended with a line feed is recorded.
//
// An element (a node, way or relation) is stored as numbers only when its
// lines are exactly the canonical text the decoder writes for those numbers:
//   <2 spaces><node id="I" version="V" timestamp="T" lat="LAT" lon="LON"/>
//   <2 spaces><way id="I" version="V" timestamp="T">   (then nd lines, tag lines)
//   <2 spaces><relation id="I" version="V" timestamp="T">   (member lines, tag lines)
//   <4 spaces><nd ref="R"/>, <member type="node|way|relation" ref="R" role="X"/>,
//   <tag k="K" v="X"/>, and the end line </node>, </way> or </relation> after
// two spaces. Ids and versions are plain decimal, timestamps are fmt_ts of
// their epoch second and coordinates fmt_coord of their value times 10^7, so
// a text in any other spelling (leading zeros, trailing coordinate zeros,
// lower-case t) is compared against what the decoder would write and goes
// verbatim when it differs. Every other line, and every element that does
// not rebuild exactly, is kept as text in input order.
//
// First-generation streams, in this order:
//   meta       one byte: 1 when the text ended with "\n", else 0
//   opcodes    one byte per block: 0 verbatim, 1 node, 2 way, 3 relation
//   tag_keys   vocabulary of tag keys (varint count, NUL-ended UTF-8 texts),
//              ordered by descending count, ties in first-counted order
//   roles      vocabulary of member roles, ordered the same way
//   nodes      per node: s(id delta) u(version) s(ts delta) s(lat) s(lon) tags
//   ways       per way: s(id delta) u(version) s(ts delta) u(n) n x s(ref delta) tags
//   relations  per relation: s(id delta) u(version) s(ts delta) u(n)
//              n x (u(type) s(ref delta) u(role id)) tags
//   verbatim   per verbatim block: u(byte length), its lines joined by "\n"
// where u is an unsigned varint, s a zigzag varint and "tags" is u(count),
// then per tag u(key id) u(value byte length) value bytes. Deltas run against
// the previous element of the same kind (way node references against the
// previous reference of any way, member references against the previous
// member of any relation), starting from 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codecs/keystone/keystone.h"
#include "common/bytes.h"
#include "common/codec.h"
#include "common/errors.h"
#include "common/settings.h"

namespace cartograph {

using vq9::Bytes;
using vq9::BytesView;
using vq9::StreamMap;

// ---------------------------------------------------------------- primitives

// The zigzag varint reader every codec shares.
using keystone::decode_signed_varint;

inline constexpr std::string_view EPOCH_FMT = "%Y-%m-%dT%H:%M:%SZ";

inline constexpr uint8_t OP_VERBATIM = 0;
inline constexpr uint8_t OP_NODE = 1;
inline constexpr uint8_t OP_WAY = 2;
inline constexpr uint8_t OP_REL = 3;

// Member type codes: "node" 0, "way" 1, "relation" 2.
std::optional<uint8_t> member_type_code(std::string_view type);
// The type text of a code; std::out_of_range for any other code.
std::string_view member_type_name(uint64_t code);

// The line patterns the element model matches (documentation of what the
// hand-written matchers accept; \d is ASCII 0-9 here, \w ASCII letters,
// digits and the underscore):
inline constexpr std::string_view ATTR_RE = R"re((\w+)="([^"]*)")re";
inline constexpr std::string_view TAG_RE = R"re(^    <tag k="([^"]*)" v="([^"]*)"/>$)re";
inline constexpr std::string_view ND_RE = R"re(^    <nd ref="(\d+)"/>$)re";
inline constexpr std::string_view MEMBER_RE =
    R"re(^    <member type="(node|way|relation)" ref="(\d+)" role="([^"]*)"/>$)re";

// Vocabulary reader: varint count, then that many NUL-ended entries, each
// strict UTF-8. std::invalid_argument on a short input or invalid UTF-8.
std::vector<std::string> decode_vocab(BytesView buf);

// "YYYY-M[M]-D[D]T[h]h:[m]m:[s]sZ" (T and Z in either case; year exactly four
// digits, the rest one or two) as UTC seconds since 1970-01-01T00:00:00Z.
// std::invalid_argument for any other form or a day or time that does not exist.
int64_t parse_ts(std::string_view ts);
// The canonical text "YYYY-MM-DDTHH:MM:SSZ"; std::invalid_argument outside
// the years 1 to 9999.
std::string fmt_ts(int64_t epoch);

// The coordinate text read as a double (optional sign, blanks around it,
// single underscores between digits, inf/nan words), times 1e7, rounded half
// to even. std::invalid_argument for text that is not a number, nan, or a
// value beyond 64 bits; std::overflow_error for an infinite value.
int64_t quant(std::string_view s);
// q / 1e7 written with seven decimals, trailing zeros and then a bare point
// removed ("49.6116", "0", "-0.0000001").
std::string fmt_coord(int64_t q);

// The same conversions without an error: nothing where they would throw.
std::optional<int64_t> try_parse_ts(std::string_view ts);
std::optional<int64_t> try_quant(std::string_view s);

// ------------------------------------------------------------- element model

struct OsmMember {
  std::string_view type;
  int64_t ref = 0;
  std::string_view role;
};

// One element's values. Texts are borrowed from the lines (or from the
// decoder's buffers) and are exactly as they stood between the quotes; an
// absent attribute is std::nullopt and is written as None.
struct OsmRecord {
  std::optional<std::string_view> id, version, ts, lat, lon;
  std::vector<std::pair<std::string_view, std::string_view>> tags;
  std::vector<int64_t> nds;        // ways
  std::vector<OsmMember> members;  // relations
};

struct ParsedBlock {
  uint8_t op = OP_VERBATIM;
  OsmRecord rec;
};

// Reads one element's lines: attributes of the first line (last one of a
// name wins), then the child lines between the first and the last (the last
// line of a multi-line block is the end line and is never examined). Nothing
// when the first line is no node, way or relation start, or a child line is
// not a tag (or nd in a way, member in a relation) line; a reference beyond
// 64 bits also gives nothing. `lines` must not be empty.
std::optional<ParsedBlock> parse_block(const std::vector<std::string_view>& lines);

// The canonical lines of a record (without line feeds).
std::vector<std::string> build_node(const OsmRecord& rec);
std::vector<std::string> build_way(const OsmRecord& rec);
std::vector<std::string> build_rel(const OsmRecord& rec);
// The builder that `op` names, or nothing for any other opcode.
std::optional<std::vector<std::string>> reconstruct(uint8_t op, const OsmRecord& rec);
// Appends the canonical lines of the element joined by "\n" (none after the last).
void append_element(std::string& out, uint8_t op, const OsmRecord& rec);

// ------------------------------------------------------- shared codec pieces

// An element in the numeric form the streams carry.
struct Element {
  uint8_t op = OP_VERBATIM;
  int64_t id = 0;
  uint64_t version = 0;
  int64_t ts = 0;
  int64_t lat = 0, lon = 0;
  uint32_t tag_begin = 0, tag_count = 0;
  uint32_t nd_begin = 0, nd_count = 0;
  uint32_t mem_begin = 0, mem_count = 0;
};

struct Member {
  uint8_t type = 0;
  int64_t ref = 0;
  std::string_view role;
};

// A block of the opcode stream: a verbatim run of lines (`text`, the lines
// joined by "\n") or a structured element (index into `elements`).
struct Block {
  uint8_t op = OP_VERBATIM;
  std::string_view text;
  uint32_t element = 0;
};

// The input cut into blocks. Every view points into `raw`, which must not
// move while they are used (it is heap-held for that reason).
struct CutInput {
  std::unique_ptr<Bytes> raw;
  bool trailing_nl = false;
  std::vector<Block> blocks;
  std::vector<Element> elements;
  std::vector<std::pair<std::string_view, std::string_view>> tags;
  std::vector<int64_t> nds;
  std::vector<Member> members;
};

// Occurrence counts that keep the order in which texts were first counted.
class Counter {
 public:
  void add(std::string_view key);
  // Keys by descending count, ties in first-counted order.
  std::vector<std::string> ranked() const;
  uint64_t count(std::string_view key) const;
  size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, uint64_t>> entries_;
  std::unordered_map<std::string, size_t> index_;
};

// Values that a decode writes, for reading streams it did not write.
struct DecodeLimits {
  uint64_t max_output = 17179869184ULL;  // bytes of decoded text
};

// ------------------------------------------------------------- the codec

class Cartograph : public vq9::Codec {
 public:
  Cartograph() = default;

  // Streams of the layout above; stats counts blocks per kind ("verbatim",
  // "nodes", "ways", "relations") in the order each kind first occurred.
  vq9::EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  // Malformed streams are refused with vq9::VQ9Error: a missing stream, a
  // value or length running past its stream, an id out of its vocabulary, an
  // unknown opcode or member type, invalid UTF-8, out-of-range values.
  Bytes decode(const StreamMap& streams) override;

  // Counts of every encode made on this object (never cleared).
  Counter tag_key_counter;
  Counter role_counter;
  // The vocabularies of the last encode.
  std::vector<std::string> _tag_keys;
  std::unordered_map<std::string, uint64_t> _tag_key_dict;
  std::vector<std::string> _roles;
  std::unordered_map<std::string, uint64_t> _role_dict;

  DecodeLimits limits;

 protected:
  // Reads the file, cuts it into blocks, stores structured elements that
  // rebuild exactly, counts their keys and roles and builds the vocabularies.
  CutInput cut(const std::string& input_path, std::optional<int64_t> max_lines);
};

// ---------------------------------------------------- benchmark blob and run

struct BlobSize {
  std::string name;
  uint64_t raw = 0;
  uint64_t payload = 0;
};

struct Serialized {
  Bytes blob;
  std::vector<BlobSize> sizes;
};

// Packs the eight first-generation streams, in their fixed order, each as one
// complete .xz stream: varint count, then per stream varint name length, the
// ASCII name, varint payload length, payload. std::out_of_range when the map
// lacks one of them.
Serialized serialize(const StreamMap& streams, int preset = vq9::DEFAULT_PRESET);
// Reads any blob of that layout; vq9::VQ9Error for a truncated or corrupt
// blob. Each stream is capped at `max_stream` bytes.
StreamMap deserialize(BytesView blob, uint64_t max_stream = 17179869184ULL);

struct RunResult {
  bool lossless = false;
  uint64_t blob_size = 0;
};

// Encodes, packs, unpacks and decodes the file and prints the benchmark and
// verification report to `out` (nothing is printed when a step fails).
RunResult run(const std::string& input_path, int preset = vq9::DEFAULT_PRESET,
              std::optional<int64_t> max_lines = std::nullopt, std::optional<int64_t> pbf_size = std::nullopt,
              std::ostream* out = nullptr);

// The program entry: [input_path [preset [max_lines [pbf_size]]]]. Returns 0
// when the round trip is exact, 2 on a mismatch, 1 on bad arguments or an
// error (reported on `err`).
int main_entry(int argc, char** argv, std::ostream& out, std::ostream& err);

// ------------------------------------------------ helpers shared with mapfold

namespace detail {

// Running sum that refuses to leave 64 bits (vq9::VQ9Error "value out of range").
int64_t add_checked(int64_t a, int64_t b);
// One named stream read front to back; every read past its end is refused.
class Cursor {
 public:
  Cursor() = default;
  Cursor(std::string_view name, BytesView data) : name_(name), data_(data), bound_(true) {}
  uint64_t u();
  int64_t s();
  // `len` bytes of strict UTF-8 text.
  std::string_view text(uint64_t len);
  bool bound() const { return bound_; }
  void bind(std::string_view name, BytesView data) {
    name_ = name;
    data_ = data;
    pos_ = 0;
    bound_ = true;
  }

 private:
  std::string_view name_;
  BytesView data_;
  size_t pos_ = 0;
  bool bound_ = false;
};
// The stream, or vq9::VQ9Error "missing stream <name>".
BytesView need(const StreamMap& streams, std::string_view name);
// Vocabulary of a stream, refusals as vq9::VQ9Error.
std::vector<std::string> vocab_of(const StreamMap& streams, std::string_view name);
// Runs `body`, turning the readers' invalid-value and lookup errors into
// vq9::VQ9Error with the same message.
template <typename F>
auto refusing(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const vq9::VQ9Error&) {
    throw;
  } catch (const std::invalid_argument& e) {
    throw vq9::VQ9Error(e.what());
  } catch (const std::out_of_range& e) {
    throw vq9::VQ9Error(e.what());
  }
}

// Report pieces (Python format forms).
std::string count_w(int64_t n, size_t w);  // thousands commas, right-aligned
std::string name12(std::string_view s);
std::string mb(uint64_t n);
std::string dec1(double x);
std::string base_name(const std::string& path);
std::string scope_text(std::optional<int64_t> max_lines);
size_t first_diff(BytesView a, BytesView b);  // npos when one is a prefix of the other
std::string excerpt(BytesView s, size_t i);   // repr of the 80 bytes around i

// xz of one payload (a complete .xz stream, CRC-64, the preset's filters).
Bytes xz_payload(BytesView data, int preset);
Bytes xz_unpayload(BytesView payload, uint64_t max_out);
// Shared blob layout over a chosen list of names.
Serialized serialize_names(const StreamMap& streams, const std::vector<std::string>& names, int preset);
// Argument parsing of the two programs (optional sign, blanks around).
std::optional<int64_t> parse_int_arg(std::string_view s);
// The program entry both benchmark programs share, over their own `run`.
using RunFn = RunResult (*)(const std::string&, int, std::optional<int64_t>, std::optional<int64_t>, std::ostream*);
int bench_main(int argc, char** argv, std::ostream& out, std::ostream& err, RunFn run_fn);

}  // namespace detail

}  // namespace cartograph
