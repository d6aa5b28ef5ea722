/*
 * Splits JSON lines into a tape of structure, a key vocabulary and one column of leaf texts per
 * path, and keeps lines that are not in compact form verbatim. canonical_line decides which way a
 * line goes and yields its tokens; walk turns these into tape entries and hands the leaves to
 * emit_leaf. A leaf becomes a rule reference when the rule rebuilds its text from the latest
 * values of other columns, and otherwise joins its own column. Ids and latest values carry over
 * from line to line, so lines must be taken in order, after a reset.
 */
#include "codecs/treeshred/treeshred.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "codecs/authtrail/authtrail.h"
#include "codecs/keystone/keystone.h"
#include "common/display.h"
#include "common/files.h"

namespace treeshred {

namespace {

// Bytes a compact string holds without an escape: 0x20 and up except '"' and '\\'.
constexpr std::array<bool, 256> make_plain() {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up count as plain, so UTF-8 text passes byte by byte without being validated.
  for (int c = 0x20; c < 256; ++c) t[c] = c != '"' && c != '\\';
  return t;
}
constexpr auto kPlain = make_plain();

// Where char is signed, a byte such as 0xC3 would be a negative index without the cast.
inline bool plain(char c) { return kPlain[static_cast<unsigned char>(c)]; }
inline bool digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The char a one-letter escape stands for, or -1.
int simple_escape(char e) {
  switch (e) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return -1;
  }
}

// A compact string starting at line[pos] ('"'); returns the position after
// its closing quote, or npos when it is not in compact form.
size_t scan_string(std::string_view line, size_t pos) {
  // The accepted form is the one quote_text writes, with one spelling for each content. That is
  // what lets distinct_keys compare texts instead of decoded names.
  const size_t n = line.size();
  ++pos;
  while (true) {
    while (pos < n && plain(line[pos])) ++pos;
    if (pos >= n) return std::string_view::npos;
    char c = line[pos];
    if (c == '"') return pos + 1;
    if (c != '\\' || pos + 1 >= n) return std::string_view::npos;  // a raw control char
    char e = line[pos + 1];
    if (e == '"' || e == '\\' || e == 'b' || e == 't' || e == 'n' || e == 'f' || e == 'r') {
      pos += 2;
      continue;
    }
    // Only chars below 0x20 without a short escape are written \u00xx.
    if (e != 'u' || n - pos < 6 || line[pos + 2] != '0' || line[pos + 3] != '0') return std::string_view::npos;
    char h = line[pos + 4], l = line[pos + 5];
    if ((h != '0' && h != '1') || !(digit(l) || (l >= 'a' && l <= 'f'))) return std::string_view::npos;
    int v = (h - '0') * 16 + hex_value(l);
    if (v == '\b' || v == '\t' || v == '\n' || v == '\f' || v == '\r') return std::string_view::npos;
    pos += 6;
  }
}

// A JSON number token at line[pos] (or -Infinity); returns the position after
// it, or npos when the grammar is broken.
size_t scan_number(std::string_view line, size_t pos) {
  // line[pos] must exist; canonical_number checks for empty text before calling.
  const size_t n = line.size();
  if (line[pos] == '-') {
    ++pos;
    if (line.substr(pos, 8) == "Infinity") return pos + 8;
  }
  if (pos >= n || !digit(line[pos])) return std::string_view::npos;
  // Nothing but a fraction or exponent may follow a leading zero. In 012 the scan stops after the
  // 0, and the caller then refuses the line at the 1.
  if (line[pos] == '0') {
    ++pos;
  } else {
    while (pos < n && digit(line[pos])) ++pos;
  }
  if (pos < n && line[pos] == '.') {
    ++pos;
    if (pos >= n || !digit(line[pos])) return std::string_view::npos;
    while (pos < n && digit(line[pos])) ++pos;
  }
  if (pos < n && (line[pos] == 'e' || line[pos] == 'E')) {
    ++pos;
    if (pos < n && (line[pos] == '+' || line[pos] == '-')) ++pos;
    if (pos >= n || !digit(line[pos])) return std::string_view::npos;
    while (pos < n && digit(line[pos])) ++pos;
  }
  return pos;
}

// True when the keys (quoted texts of one object) are all different. In
// compact form equal names have equal texts, so texts are compared.
bool distinct_keys(std::vector<std::string_view>& keys, size_t from) {
  // Only the keys from index from on belong to the object being closed; those before it belong to
  // objects still open around it.
  const size_t k = keys.size() - from;
  if (k < 2) return true;
  // Up to 16 keys are compared in pairs, at most 120 comparisons and no allocation. Larger objects
  // are sorted, as pairs would grow quadratically.
  if (k <= 16) {
    for (size_t i = from; i < keys.size(); ++i)
      for (size_t j = i + 1; j < keys.size(); ++j)
        if (keys[i] == keys[j]) return false;
    return true;
  }
  std::vector<std::string_view> sorted(keys.begin() + static_cast<std::ptrdiff_t>(from), keys.end());
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

// Together with std::equal_to<>, is_transparent lets find take a string_view, so looking up a
// known text builds no std::string.
struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TextIds = std::unordered_map<std::string, uint32_t, ViewHash, std::equal_to<>>;

constexpr uint32_t kElementKey = 0xFFFFFFFFu;  // stands for "*" in member_path

}  // namespace

// ---------------------------------------------------------------------------
// Texts

std::string leaf_content(std::string_view text) {
  // Numbers and words have no quotes or escapes, so their content is the text itself.
  if (text.empty() || text[0] != '"') return std::string(text);
  std::string_view body = text.substr(1);
  if (!body.empty() && body.back() == '"') body.remove_suffix(1);
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    size_t at = body.find('\\', i);
    if (at == std::string_view::npos) {
      out.append(body.substr(i));
      break;
    }
    out.append(body.substr(i, at - i));
    i = at;
    if (i + 1 >= body.size()) {
      out += '\\';
      break;
    }
    char e = body[i + 1];
    if (int s = simple_escape(e); s >= 0) {
      out += static_cast<char>(s);
      i += 2;
      continue;
    }
    if (e == 'u' && body.size() - i >= 6) {
      int v = 0;
      bool ok = true;
      for (size_t k = 2; k < 6; ++k) {
        int h = hex_value(body[i + k]);
        if (h < 0) ok = false;
        v = v * 16 + (h < 0 ? 0 : h);
      }
      if (ok && v <= 0xFF) {
        out += static_cast<char>(v);
        i += 6;
        continue;
      }
    }
    // Not an escape this codec writes: kept as it stands.
    out += '\\';
    // Only the backslash is consumed; the characters after it are copied as ordinary text in the
    // next round.
    ++i;
  }
  return out;
}

// leaf_content undoes this: taking the content of the result gives back the same bytes.
std::string quote_text(std::string_view text) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          // The high and low four bits give the two digits, so byte 0x1f is written as 1 and f.
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

bool canonical_number(std::string_view text) {
  if (text == "NaN" || text == "Infinity" || text == "-Infinity") return true;
  if (text.empty() || scan_number(text, 0) != text.size()) return false;
  // Integers are judged by their spelling and never pass through a double, so long ones keep all
  // their digits. -0 is refused because reading it as an integer loses the sign.
  if (text.find_first_of(".eE") == std::string_view::npos) return text != "-0";
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Out of range reads as 0 or an infinity, whose compact texts differ.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  // 1.50 reads as the same double as 1.5, but the shortest text has no final zero, so 1.50 is
  // refused.
  return vq9::shortest_float(v) == text;
}

bool canonical_line(std::string_view line, std::vector<Token>& tokens) {
  // After a false return tokens may hold the part of the line read so far, and the caller must not
  // use it.
  tokens.clear();
  const size_t n = line.size();
  // The outermost value must be an object. Spaces between tokens are not skipped anywhere below,
  // so a line that has them is refused.
  if (n == 0 || line[0] != '{') return false;

  struct Frame {
    size_t open;      // index of the OBJECT/ARRAY token
    size_t key_base;  // first of this object's keys in `keys`
    uint64_t count;
    bool object;
  };
  std::vector<Frame> stack;
  // One list serves all open objects. An inner object's keys are dropped when it closes, so the
  // keys of the object on top always run from its key_base to the end.
  std::vector<std::string_view> keys;
  size_t pos = 0;

  // Reads one value at pos; a container is opened and left on the stack.
  auto read_value = [&]() -> bool {
    if (pos >= n) return false;
    const char c = line[pos];
    if (c == '{' || c == '[') {
      // Nesting is kept on an explicit stack rather than by recursion, and MAX_DEPTH bounds it.
      if (stack.size() >= MAX_DEPTH) return false;
      bool object = c == '{';
      stack.push_back({tokens.size(), keys.size(), 0, object});
      // The count is unknown until the container closes and is filled in then through Frame::open;
      // walk needs it at the opening token.
      tokens.push_back({object ? Token::OBJECT : Token::ARRAY, 0, {}});
      ++pos;
      return true;
    }
    size_t end;
    if (c == '"') {
      end = scan_string(line, pos);
    } else if (c == '-' || digit(c)) {
      end = scan_number(line, pos);
      if (end != std::string_view::npos && !canonical_number(line.substr(pos, end - pos))) return false;
    } else {
      end = std::string_view::npos;
      for (std::string_view word : {"true", "false", "null", "NaN", "Infinity"}) {
        // Only the start is matched: in nullx the word null is taken, and the x then fails as
        // neither a comma nor a closing bracket.
        if (line.substr(pos, word.size()) == word) {
          end = pos + word.size();
          break;
        }
      }
    }
    if (end == std::string_view::npos) return false;
    tokens.push_back({Token::LEAF, 0, line.substr(pos, end - pos)});
    pos = end;
    return true;
  };
  // Reads `"name":` at pos.
  auto read_key = [&]() -> bool {
    if (pos >= n || line[pos] != '"') return false;
    size_t end = scan_string(line, pos);
    if (end == std::string_view::npos || end >= n || line[end] != ':') return false;
    std::string_view key = line.substr(pos, end - pos);
    keys.push_back(key);
    tokens.push_back({Token::KEY, 0, key});
    pos = end + 1;
    return true;
  };

  if (!read_value()) return false;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const char close = f.object ? '}' : ']';
    if (pos >= n) return false;
    // A frame on top is either just opened (count 0) or after a value.
    if (line[pos] == close) {
      if (f.object && !distinct_keys(keys, f.key_base)) return false;
      keys.resize(f.key_base);
      tokens[f.open].count = f.count;
      tokens.push_back({Token::CLOSE, 0, {}});
      ++pos;
      stack.pop_back();
      continue;
    }
    // Another member or element; all but the first after a comma.
    if (f.count > 0) {
      if (line[pos] != ',') return false;
      // A value must follow the comma. In [1,] the next read_value meets the bracket and refuses
      // the line, and read_key does the same for objects.
      ++pos;
    }
    ++f.count;
    if (f.object && !read_key()) return false;
    // Opening a container pushes onto the stack and may move its frames, so f must not be used
    // after this call.
    if (!read_value()) return false;
  }
  return pos == n;
}

// ---------------------------------------------------------------------------
// Rules

std::vector<Rule> make_rules(const BaseUrls& u) {
  // A rule has one literal more than it has sources, and the text is literal, source, literal and
  // so on; hence the empty strings at the end. {/number} is plain text, not a placeholder. No
  // target here is also a source, and it must stay so: a derived leaf adds nothing to its column,
  // so as a source it would supply an outdated value.
  const std::string repos = u.api + "/repos/";
  return {
      {"/repo/url", {repos, ""}, {"/repo/name"}},
      {"/actor/url", {u.api + "/users/", ""}, {"/actor/login"}},
      {"/actor/avatar_url", {u.avatars + "/u/", "?"}, {"/actor/id"}},
      {"/actor/display_login", {"", ""}, {"/actor/login"}},
      {"/org/url", {u.api + "/orgs/", ""}, {"/org/login"}},
      {"/org/avatar_url", {u.avatars + "/u/", "?"}, {"/org/id"}},
      {"/payload/commits/*/url", {repos, "/commits/", ""}, {"/repo/name", "/payload/commits/*/sha"}},
      {"/payload/pull_request/_links/self/href",
       {repos, "/pulls/", ""},
       {"/repo/name", "/payload/pull_request/number"}},
      {"/payload/pull_request/_links/html/href",
       {u.web + "/", "/pull/", ""},
       {"/repo/name", "/payload/pull_request/number"}},
      {"/payload/pull_request/_links/issue/href",
       {repos, "/issues/", ""},
       {"/repo/name", "/payload/pull_request/number"}},
      {"/payload/pull_request/_links/comments/href",
       {repos, "/issues/", "/comments"},
       {"/repo/name", "/payload/pull_request/number"}},
      {"/payload/pull_request/_links/review_comments/href",
       {repos, "/pulls/", "/comments"},
       {"/repo/name", "/payload/pull_request/number"}},
      {"/payload/pull_request/_links/review_comment/href", {repos, "/pulls/comments{/number}"}, {"/repo/name"}},
      {"/payload/pull_request/_links/commits/href",
       {repos, "/pulls/", "/commits"},
       {"/repo/name", "/payload/pull_request/number"}},
      {"/payload/pull_request/_links/statuses/href",
       {repos, "/statuses/", ""},
       {"/repo/name", "/payload/pull_request/head/sha"}},
  };
}

// ---------------------------------------------------------------------------
// Encoder

// Path texts are interned as chains of segments: a member name is cut at
// every "/" and each piece is one segment ("*" for array elements), so two
// chains are equal exactly when their path texts are, and a path never has
// to be spelled out (deep lines would make that quadratic).
struct ShredDeriveJSON::Impl {
  TextIds keys;
  TextIds segments;
  std::unordered_map<uint64_t, uint32_t> children;  // (path, segment) -> path
  // A shortcut over children: a key's name is decoded and cut only the first time it is met under
  // a given parent.
  std::unordered_map<uint64_t, uint32_t> members;   // (path, key id) -> path
  uint32_t star = 0;                                // segment id of "*"
};

// Members are initialised in the order of their declaration, so urls_ has to be declared before
// rules_, which is built from it.
ShredDeriveJSON::ShredDeriveJSON(BaseUrls urls) : urls_(std::move(urls)), rules_(make_rules(urls_)) {
  read_streams = {"meta", "flags", "tape", "keyvocab", "rules", "value_index", "values", "verbatim"};
}

void ShredDeriveJSON::reset() {
  key_list_.clear();
  columns_.clear();
  derived_count_ = 0;
  impl_ = std::make_shared<Impl>();
  // The empty path must be node 0 before anything is interned, since walk and intern_path both
  // start from 0.
  paths_.assign(1, PathNode{});  // the empty path
  impl_->star = segment_id("*");
  rule_target_.clear();
  rule_sources_.clear();
  for (size_t r = 0; r < rules_.size(); ++r) {
    uint32_t target = intern_path(rules_[r].target);
    rule_target_.push_back(target);
    // A path holds a single rule number, so of two rules with the same target the later would win.
    // The node is reached by index because interning can move paths_.
    paths_[target].rule = static_cast<int32_t>(r);
    std::vector<uint32_t> sources;
    for (const auto& s : rules_[r].sources) sources.push_back(intern_path(s));
    rule_sources_.push_back(std::move(sources));
  }
}

uint32_t ShredDeriveJSON::key_id(std::string_view key_text) {
  auto it = impl_->keys.find(key_text);
  if (it != impl_->keys.end()) return it->second;
  // The id is the key's position in key_list_, and so its line in the keyvocab stream; key_list_
  // and the map must grow together.
  auto id = static_cast<uint32_t>(key_list_.size());
  impl_->keys.emplace(std::string(key_text), id);
  key_list_.emplace_back(key_text);
  return id;
}

uint32_t ShredDeriveJSON::segment_id(std::string_view segment) {
  auto it = impl_->segments.find(segment);
  if (it != impl_->segments.end()) return it->second;
  auto id = static_cast<uint32_t>(impl_->segments.size());
  impl_->segments.emplace(std::string(segment), id);
  return id;
}

uint32_t ShredDeriveJSON::path_child(uint32_t parent, uint32_t segment) {
  // The parent fills the upper 32 bits and the segment the lower, so different pairs cannot
  // collide: parent 3 and segment 5 give 3 * 2^32 + 5.
  uint64_t k = (static_cast<uint64_t>(parent) << 32) | segment;
  auto [it, fresh] = impl_->children.try_emplace(k, static_cast<uint32_t>(paths_.size()));
  // The id just handed out was the old size of paths_, so exactly one node must be added to make
  // it a valid index.
  if (fresh) paths_.emplace_back();
  return it->second;
}

uint32_t ShredDeriveJSON::intern_path(std::string_view path) {
  // Path texts of rules start with "/": each piece after it is a segment.
  uint32_t node = 0;
  size_t i = 0;
  while (i < path.size()) {
    size_t next = path.find('/', i + 1);
    if (next == std::string_view::npos) next = path.size();
    // For /repo/url the first round has i = 0 and next = 5 and takes repo; the second has i = 5
    // and next = 9 and takes url.
    node = path_child(node, segment_id(path.substr(i + 1, next - i - 1)));
    i = next;
  }
  return node;
}

uint32_t ShredDeriveJSON::member_path(uint32_t parent, uint32_t key) {
  uint64_t k = (static_cast<uint64_t>(parent) << 32) | key;
  auto it = impl_->members.find(k);
  if (it != impl_->members.end()) return it->second;
  uint32_t node;
  // This test must precede the lookup below, since kElementKey is not an index into key_list_.
  if (key == kElementKey) {
    node = path_child(parent, impl_->star);
  } else {
    std::string name = leaf_content(key_list_[key]);
    node = parent;
    size_t i = 0;
    // The loop runs at least once, so an empty name still adds one empty segment and does not
    // share its parent's path. A key a/b leads to the same node as b inside a.
    while (true) {
      size_t slash = name.find('/', i);
      std::string_view piece =
          std::string_view(name).substr(i, slash == std::string::npos ? std::string::npos : slash - i);
      node = path_child(node, segment_id(piece));
      if (slash == std::string::npos) break;
      i = slash + 1;
    }
  }
  impl_->members.emplace(k, node);
  return node;
}

uint32_t ShredDeriveJSON::col_id(uint32_t path) {
  // A negative column means none yet. Columns are numbered at first use, and adding one can move
  // columns_, so references into it must be taken after the call.
  if (paths_[path].column < 0) {
    paths_[path].column = static_cast<int32_t>(columns_.size());
    columns_.emplace_back();
  }
  return static_cast<uint32_t>(paths_[path].column);
}

void ShredDeriveJSON::emit_leaf(uint32_t path, std::string_view text, Bytes& tape) {
  if (int32_t r = paths_[path].rule; r >= 0) {
    const Rule& rule = rules_[static_cast<size_t>(r)];
    const auto& sources = rule_sources_[static_cast<size_t>(r)];
    // Sources get their columns first, whether or not the rule then fits.
    std::vector<uint32_t> cols;
    cols.reserve(sources.size());
    for (uint32_t s : sources) cols.push_back(col_id(s));
    // Rules build only quoted texts, so a number, word or null at a target path goes straight to
    // its column.
    if (text.size() >= 2 && text.front() == '"') {
      std::string derived = "\"";
      for (size_t i = 0; i < cols.size(); ++i) {
        derived += rule.literals[i];
        const Column& c = columns_[cols[i]];
        // A source without a value adds a zero byte. Compact strings hold no raw control bytes, so
        // the comparison below then fails and the leaf is stored.
        if (c.count == 0)
          derived += '\0';
        else
          derived += leaf_content(std::string_view(c.blob).substr(c.last_start));
      }
      derived += rule.literals.back();
      derived += '"';
      // The exact bytes are compared, so a source value from an earlier line does no harm: either
      // it rebuilds this text or the leaf is stored. That happens, for example, when a commit's
      // url comes before its sha.
      if (derived == text) {
        tape += static_cast<char>(T_DERIVED);
        keystone::append_varint(tape, static_cast<uint64_t>(r));
        ++derived_count_;
        return;
      }
    }
  }
  uint32_t c = col_id(path);
  Column& col = columns_[c];
  // A line feed can separate the values because no accepted leaf text contains a raw one.
  if (col.count++ > 0) col.blob += '\n';
  // Marks where the newest value begins, for use by rules. After "bob" and "amy", quotes included,
  // it is 6: five bytes and the line feed.
  col.last_start = col.blob.size();
  col.blob.append(text);
  tape += static_cast<char>(T_LEAF);
  keystone::append_varint(tape, c);
}

void ShredDeriveJSON::walk(const std::vector<Token>& tokens, Bytes& tape) {
  struct Frame {
    uint32_t path;     // the container's own path
    uint32_t element;  // arrays: the path of their elements
    bool array;
  };
  std::vector<Frame> stack;
  // One variable is enough although objects nest: after an inner container closes, the next value
  // in an object comes after a new key, which sets it again.
  uint32_t member = 0;  // path of the value after the last key
  auto value_path = [&]() -> uint32_t {
    if (stack.empty()) return 0;
    return stack.back().array ? stack.back().element : member;
  };
  for (const Token& t : tokens) {
    switch (t.kind) {
      case Token::OBJECT:
      case Token::ARRAY: {
        bool array = t.kind == Token::ARRAY;
        tape += static_cast<char>(array ? T_ARRAY : T_OBJECT);
        keystone::append_varint(tape, t.count);
        uint32_t p = value_path();
        // All elements of an array share one path, looked up once here; an empty array creates
        // none.
        stack.push_back({p, array && t.count > 0 ? member_path(p, kElementKey) : 0, array});
        break;
      }
      case Token::KEY: {
        uint32_t k = key_id(t.text);
        // Keys carry no tag, as their place follows from the enclosing object: each member is a
        // key id and then a value.
        keystone::append_varint(tape, k);
        member = member_path(stack.back().path, k);
        break;
      }
      case Token::LEAF:
        emit_leaf(value_path(), t.text, tape);
        break;
      case Token::CLOSE:
        stack.pop_back();
        break;
    }
  }
}

vq9::EncodeResult ShredDeriveJSON::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  Bytes raw = vq9::read_file(input_path);
  authtrail::SplitText st = authtrail::split_text(raw);
  // The number of lines is taken before the limit cuts the list, to tell below whether any were
  // dropped.
  size_t all = st.lines.size();
  if (max_lines) authtrail::keep_first_lines(st.lines, *max_lines);
  vq9::LinesResult lr = encode_line_views(st.lines, st.trailing_nl);
  vq9::EncodeResult res;
  res.streams = std::move(lr.streams);
  res.stats = std::move(lr.stats);
  // The input is passed on unchanged only if every line was kept; otherwise data is joined from
  // the kept lines so that it covers the same lines as the streams.
  res.data = st.lines.size() == all ? std::move(raw) : authtrail::join_lines(st.lines, st.trailing_nl);
  return res;
}

vq9::LinesResult ShredDeriveJSON::encode_lines(const std::vector<std::string>& lines, bool trailing_nl) {
  std::vector<std::string_view> views;
  views.reserve(lines.size());
  for (const auto& l : lines) {
    // Verbatim lines are joined with line feeds, so a line holding one would read back as two.
    if (l.find('\n') != std::string::npos) throw std::invalid_argument("line holds a line feed");
    views.emplace_back(l);
  }
  return encode_line_views(views, trailing_nl);
}

vq9::LinesResult ShredDeriveJSON::encode_line_views(const std::vector<std::string_view>& lines, bool trailing_nl) {
  // Clears what an earlier call left behind; column and key numbers must start from 0 for each set
  // of streams.
  reset();
  Bytes flags, tape, verbatim;
  flags.reserve(lines.size());
  uint64_t n_struct = 0, n_verbatim = 0;
  std::vector<Token> tokens;
  for (std::string_view line : lines) {
    if (canonical_line(line, tokens)) {
      walk(tokens, tape);
      flags += '\x01';
      ++n_struct;
    } else {
      flags += '\x00';
      if (n_verbatim++) verbatim += '\n';
      verbatim.append(line);
    }
  }

  Bytes meta = keystone::encode_varint(lines.size());
  meta += trailing_nl ? '\x01' : '\x00';

  Bytes keyvocab;
  // Key texts are compact strings without raw line feeds, so the join can be split again without
  // loss.
  for (size_t i = 0; i < key_list_.size(); ++i) {
    if (i) keyvocab += '\n';
    keyvocab += key_list_[i];
  }

  Bytes rules;
  keystone::append_varint(rules, rules_.size());
  for (size_t r = 0; r < rules_.size(); ++r) {
    keystone::append_varint(rules, rules_[r].literals.size());
    for (const auto& lit : rules_[r].literals) {
      keystone::append_varint(rules, lit.size());
      rules += lit;
    }
    keystone::append_varint(rules, rule_sources_[r].size());
    // A source has no column only if no leaf ever reached the rule's target, as emit_leaf opens
    // the source columns first. The tape then never names the rule, and the 0 is mere filler.
    for (uint32_t s : rule_sources_[r]) keystone::append_varint(rules, std::max(paths_[s].column, 0));
  }

  Bytes value_index, values;
  keystone::append_varint(value_index, columns_.size());
  // Leaves room for one separator between neighbouring columns: blobs of 4, 0 and 6 bytes need 2 +
  // 10 = 12.
  size_t total = columns_.empty() ? 0 : columns_.size() - 1;
  for (const auto& c : columns_) total += c.blob.size();
  values.reserve(total);
  for (size_t i = 0; i < columns_.size(); ++i) {
    keystone::append_varint(value_index, columns_[i].blob.size());
    if (i) values += '\0';
    values += columns_[i].blob;
    Bytes().swap(columns_[i].blob);  // the blob now lives in "values"
  }

  vq9::LinesResult res;
  res.streams.set("meta", std::move(meta));
  res.streams.set("flags", std::move(flags));
  res.streams.set("tape", std::move(tape));
  res.streams.set("keyvocab", std::move(keyvocab));
  res.streams.set("rules", std::move(rules));
  res.streams.set("value_index", std::move(value_index));
  res.streams.set("values", std::move(values));
  res.streams.set("verbatim", std::move(verbatim));
  res.stats["lines"] = lines.size();
  res.stats["structured"] = n_struct;
  res.stats["verbatim"] = n_verbatim;
  // This includes columns opened only as rule sources, which may have received no value.
  res.stats["columns"] = columns_.size();
  res.stats["keys"] = key_list_.size();
  res.stats["derived"] = derived_count_;
  return res;
}

}  // namespace treeshred
