// The shredding JSON-lines codec (domain "json"). A line that is a JSON object
// in the one compact form written by `canonical_line` (below) is shredded: its
// structure goes onto a byte tape, member names into a key vocabulary and
// every leaf's text into a column chosen by the leaf's path. A string leaf that
// a derivation rule rebuilds exactly from leaves stored before it (a URL made
// of a repository name, a login, an id) is not stored at all. Every other line
// is kept verbatim, so decoding always gives back the input byte for byte.
//
// Text model: input bytes are ISO-8859-1 text, one char per byte; lines are
// the pieces between line feeds and whether the input ended with one is kept.
//
// Compact form: no white space; members in line order, no member name twice
// in one object; strings escape only '"', '\\', \b \t \n \f \r and the other
// chars below 0x20 as \u00xx (lower-case hex), every other byte raw; integers
// as plain digits (any length, never "-0"); numbers with a fraction or an
// exponent as the shortest text that reads back as the same double ("1.0",
// "1e-05", "1e+16", "-0.0"); NaN, Infinity, -Infinity, true, false, null.
//
// Paths: the top object's path is empty; a member's is its parent's path, "/"
// and the decoded member name; an array element's is the array's path and
// "/*". Leaves with the same path text share one column.
//
// Streams, in this order (a "joined" stream has one 0x0A between entries and
// none after the last):
//   meta         varint line count n, then 1 if the text ended with "\n" else 0
//   flags        one byte per line: 1 structured, 0 verbatim
//   tape         the walks of the structured lines: per value a token byte
//                (T_LEAF, T_OBJECT, T_ARRAY, T_DERIVED) and one varint (column
//                id, member count, element count, rule index); an object's
//                members are each a varint key id followed by the value
//   keyvocab     key texts (quoted member names, as in the line) in id order, joined
//   rules        varint rule count; per rule varint literal count, per literal
//                varint length and bytes, varint source count, per source the
//                varint column id (0 when the source path never got a column)
//   value_index  varint column count, then each column blob's varint length
//   values       column blobs in id order separated by one 0x00; a blob is the
//                column's leaf texts joined
//   verbatim     the verbatim lines, joined
//
// A derived leaf's text is '"', L0, content(c1), L1, ..., content(cn), Ln,
// '"', where content(c) is `leaf_content` of the last text stored in column c
// (0x00 when none yet). Key and column ids, contents and rules never cross an
// `encode_lines` call, so each call (each frame of a framed file) stands alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"

namespace treeshred {

using vq9::Bytes;
using vq9::BytesView;
using vq9::StreamMap;

inline constexpr uint8_t T_LEAF = 0;
inline constexpr uint8_t T_OBJECT = 1;
inline constexpr uint8_t T_ARRAY = 2;
inline constexpr uint8_t T_DERIVED = 3;

// Deepest nesting either side follows. The encoder keeps a deeper line
// verbatim; the decoder refuses a deeper tape. Both walk with explicit stacks.
inline constexpr size_t MAX_DEPTH = 1000000;

// Largest output a decode builds (the back-end's decode ceiling, 16 GiB).
inline constexpr uint64_t MAX_DECODED_SIZE = 17179869184ULL;

// The hosts the derivation rules build URLs on (scheme and host, no final
// slash). They only decide which leaves derive: the rules travel in every
// container, so decoding never reads them.
struct BaseUrls {
  std::string api = "https://api.github.com";
  std::string avatars = "https://avatars.githubusercontent.com";
  std::string web = "https://github.com";
};

struct Rule {
  std::string target;                 // path of the leaf it rebuilds
  std::vector<std::string> literals;  // one more than sources
  std::vector<std::string> sources;   // paths whose contents go between the literals
};

// The fifteen rules, in index order, over the given hosts.
std::vector<Rule> make_rules(const BaseUrls& urls = {});

// The content a leaf text stands for in derivations: a quoted text without
// its quotes and with escapes resolved, any other text as it is. Total over
// any bytes, so damaged columns decode too: an escape this codec never writes
// (or \u above 00ff) stays as written, a missing closing quote is tolerated.
std::string leaf_content(std::string_view text);

// The compact text of a string: quotes and the escapes listed above.
std::string quote_text(std::string_view text);

// One line read as a token list, in line order. An object is OPEN (count),
// then per member KEY (key text with quotes) and its value, then CLOSE; an
// array is OPEN (count), its elements, CLOSE; a leaf is LEAF (its text).
struct Token {
  enum Kind : uint8_t { OBJECT, ARRAY, KEY, LEAF, CLOSE };
  Kind kind;
  uint64_t count;         // OBJECT, ARRAY: members or elements
  std::string_view text;  // KEY, LEAF: a view into the line
};

// True when the line is a JSON object that the compact writer reproduces byte
// for byte (so duplicate member names, white space, other escapes, "-0",
// "1E5", "1.50" all fail) and nests at most MAX_DEPTH levels; `tokens` then
// holds the line. On false `tokens` holds nothing useful.
bool canonical_line(std::string_view line, std::vector<Token>& tokens);

// True when `text` (a JSON number token) is the compact writer's form of the
// number it reads as.
bool canonical_number(std::string_view text);

class ShredDeriveJSON : public vq9::Codec {
 public:
  explicit ShredDeriveJSON(BaseUrls urls = {});

  vq9::EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  bool has_encode_lines() const override { return true; }
  // Lines must not hold a line feed (std::invalid_argument otherwise).
  vq9::LinesResult encode_lines(const std::vector<std::string>& lines, bool trailing_nl) override;
  // The same over borrowed lines; the caller guarantees they hold no line feed.
  vq9::LinesResult encode_line_views(const std::vector<std::string_view>& lines, bool trailing_nl);
  // Rebuilds the bytes from the streams alone (no encoder state, no rule
  // table of its own). Malformed streams raise std::out_of_range (a missing
  // stream, flags, verbatim lines, column texts or tape running out, an id
  // beyond its list, a length past the end of its stream, a rule with too few
  // literals) or std::invalid_argument (bad varints, a tape nested deeper than
  // MAX_DEPTH, output beyond `max_output`). Nothing partial is returned.
  Bytes decode(const StreamMap& streams) override;
  void decode_to(const StreamMap& streams, const std::function<void(Bytes&&)>& emit) override;

  // State of the last encode, readable until the next one.
  uint64_t derived_count() const { return derived_count_; }
  const std::vector<std::string>& key_list() const { return key_list_; }
  size_t column_count() const { return columns_.size(); }

  const std::vector<Rule>& rules() const { return rules_; }

  // The largest output `decode` builds; lower it to bound work on untrusted
  // streams (a derived leaf can repeat long literals many times).
  uint64_t max_output = MAX_DECODED_SIZE;

 private:
  // Hands the output to `emit` whenever it reaches `piece` bytes at a line
  // end, and what remains (possibly nothing) at the end: once in all for an
  // unbounded piece.
  void decode_pieces(const StreamMap& streams, size_t piece, const std::function<void(Bytes&&)>& emit);

  struct Column {
    Bytes blob;             // texts joined by 0x0A
    uint64_t count = 0;     // texts stored
    size_t last_start = 0;  // where the last text starts in blob (when count > 0)
  };
  struct PathNode {
    int32_t column = -1;  // column id, once requested
    int32_t rule = -1;    // rule targeting this path
  };

  void reset();
  uint32_t key_id(std::string_view key_text);
  uint32_t segment_id(std::string_view segment);
  uint32_t path_child(uint32_t parent, uint32_t segment);
  uint32_t intern_path(std::string_view path);
  uint32_t member_path(uint32_t parent, uint32_t key);
  uint32_t col_id(uint32_t path);
  void emit_leaf(uint32_t path, std::string_view text, Bytes& tape);
  void walk(const std::vector<Token>& tokens, Bytes& tape);

  BaseUrls urls_;
  std::vector<Rule> rules_;

  // Per-call state.
  std::vector<std::string> key_list_;
  std::vector<Column> columns_;
  uint64_t derived_count_ = 0;
  struct Impl;
  // Hash tables live behind a pointer so this header stays light.
  std::shared_ptr<Impl> impl_;
  std::vector<PathNode> paths_;
  std::vector<std::vector<uint32_t>> rule_sources_;  // path nodes per rule
  std::vector<uint32_t> rule_target_;                // path node per rule
};

}  // namespace treeshred
