// Cutting an OSM XML text into blocks (shared by both OSM codecs) and the
// first-generation row-wise codec.
#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "codecs/cartograph/cartograph.h"
#include "codecs/cartograph/cartograph_text.h"
#include "common/files.h"
#include "common/utf8.h"

namespace cartograph {

// ------------------------------------------------------------------ counter

void Counter::add(std::string_view key) {
  // index_ maps a key to its slot in entries_, which keeps keys in the order they were first
  // added. ranked() relies on that order to break ties.
  auto it = index_.find(std::string(key));
  if (it != index_.end()) {
    ++entries_[it->second].second;
    return;
  }
  index_.emplace(std::string(key), entries_.size());
  entries_.emplace_back(std::string(key), 1);
}

uint64_t Counter::count(std::string_view key) const {
  auto it = index_.find(std::string(key));
  return it == index_.end() ? 0 : entries_[it->second].second;
}

// Sorts pointers into entries_ by falling count. The stable sort leaves equal counts in first-seen
// order, so the same input gives the same ids: adding a, b, b, c yields b, a, c.
std::vector<std::string> Counter::ranked() const {
  std::vector<const std::pair<std::string, uint64_t>*> order;
  order.reserve(entries_.size());
  for (const auto& e : entries_) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->second > b->second; });
  std::vector<std::string> out;
  out.reserve(order.size());
  for (auto* e : order) out.push_back(e->first);
  return out;
}

// ------------------------------------------------------------------ helpers

namespace detail {

// Deltas read from a stream can push a running value past 64 bits, and plain signed overflow is
// undefined behaviour, so the sum is tested and refused instead.
int64_t add_checked(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) throw vq9::VQ9Error("value out of range");
  return r;
}

uint64_t Cursor::u() {
  if (!bound_) throw vq9::VQ9Error("missing stream " + std::string(name_));
  auto [v, next] = keystone::decode_varint(data_, pos_);
  pos_ = next;
  return v;
}

int64_t Cursor::s() { return keystone::unzigzag(u()); }

// Comparing with the bytes left, not with pos_ + len, keeps a huge length from wrapping round. The
// UTF-8 check runs on each piece, so a length that cuts a character in half is caught too. The
// result points into the stream data, which must outlive it.
std::string_view Cursor::text(uint64_t len) {
  if (len > data_.size() - pos_) throw vq9::VQ9Error("truncated stream " + std::string(name_));
  std::string_view t = data_.substr(pos_, static_cast<size_t>(len));
  pos_ += static_cast<size_t>(len);
  vq9::check_utf8(t);
  return t;
}

BytesView need(const StreamMap& streams, std::string_view name) {
  const Bytes* b = streams.find(name);
  if (!b) throw vq9::VQ9Error("missing stream " + std::string(name));
  return *b;
}

std::vector<std::string> vocab_of(const StreamMap& streams, std::string_view name) {
  return refusing([&] { return decode_vocab(need(streams, name)); });
}

}  // namespace detail

namespace {

constexpr int64_t kLimit = int64_t{1} << 62;  // ids, references, coordinates: deltas stay inside 64 bits

// Both bounds are exclusive. The widest gap between two accepted values is (2^62 - 1) + (2^62 - 1)
// = 2^63 - 2, which still fits a signed 64-bit delta.
bool in_range(int64_t v) { return v > -kLimit && v < kLimit; }

// "-"? digits, the whole text, inside the delta-safe range.
std::optional<int64_t> read_id(std::string_view s) {
  int64_t v;
  if (s.empty() || s[0] == '+') return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters leave p short of the end and are refused. Leading zeros do pass: "007"
  // reads as 7, and the text comparison in structure() is what rejects it.
  if (ec != std::errc() || p != s.data() + s.size() || !in_range(v)) return std::nullopt;
  return v;
}

// Versions are written as plain varints, not as deltas, so the whole unsigned 64-bit range is
// allowed and in_range is not applied.
std::optional<uint64_t> read_version(std::string_view s) {
  uint64_t v;
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The element in numeric form when the canonical text of those numbers is
// exactly the block; nothing otherwise. `scratch` is reused across calls.
bool structure(std::string_view block_text, const std::vector<std::string_view>& lines, CutInput& in,
               std::string& scratch) {
  // Every canonical element starts "  <": a cheap test before parsing.
  if (!lines[0].starts_with("  <")) return false;
  auto parsed = parse_block(lines);
  if (!parsed) return false;
  OsmRecord& rec = parsed->rec;
  if (!rec.id || !rec.version || !rec.ts) return false;
  Element e;
  e.op = parsed->op;
  auto id = read_id(*rec.id);
  auto version = read_version(*rec.version);
  auto ts = try_parse_ts(*rec.ts);
  if (!id || !version || !ts) return false;
  e.id = *id;
  e.version = *version;
  e.ts = *ts;
  std::string id_text = std::to_string(e.id), ver_text = std::to_string(e.version), ts_text = fmt_ts(e.ts);
  std::string lat_text, lon_text;
  if (e.op == OP_NODE) {
    if (!rec.lat || !rec.lon) return false;
    auto lat = try_quant(*rec.lat), lon = try_quant(*rec.lon);
    if (!lat || !lon || !in_range(*lat) || !in_range(*lon)) return false;
    e.lat = *lat;
    e.lon = *lon;
    lat_text = fmt_coord(e.lat);
    lon_text = fmt_coord(e.lon);
    rec.lat = lat_text;
    rec.lon = lon_text;
  }
  for (const auto& [k, v] : rec.tags)
    if (has_nul(k)) return false;  // a vocabulary entry ends at its first NUL
  for (int64_t ref : rec.nds)
    if (!in_range(ref)) return false;
  for (const auto& m : rec.members)
    if (!in_range(m.ref) || has_nul(m.role)) return false;
  // The parsed attributes are replaced by their printed form, so the comparison below also tests
  // how the numbers were spelled: version "01" reads as 1, prints as "1", and the block is
  // refused.
  rec.id = id_text;
  rec.version = ver_text;
  rec.ts = ts_text;
  scratch.clear();
  // decode builds its output with the same append_element, so equality here means the numbers
  // reproduce the block byte for byte. A block laid out in another way ends in a mismatch and
  // costs only compression. Nothing is added to `in` before this point, so a refusal leaves it
  // unchanged.
  append_element(scratch, e.op, rec);
  if (scratch != block_text) return false;

  e.tag_begin = static_cast<uint32_t>(in.tags.size());
  e.tag_count = static_cast<uint32_t>(rec.tags.size());
  for (const auto& t : rec.tags) in.tags.push_back(t);
  e.nd_begin = static_cast<uint32_t>(in.nds.size());
  e.nd_count = static_cast<uint32_t>(rec.nds.size());
  in.nds.insert(in.nds.end(), rec.nds.begin(), rec.nds.end());
  e.mem_begin = static_cast<uint32_t>(in.members.size());
  e.mem_count = static_cast<uint32_t>(rec.members.size());
  for (const auto& m : rec.members) in.members.push_back({*member_type_code(m.type), m.ref, m.role});
  in.elements.push_back(e);
  return true;
}

}  // namespace

// Splits the file into blocks that give the text back when joined with line feeds, apart from a
// final one kept in trailing_nl. It also rebuilds the key and role tables that encode looks up.
CutInput Cartograph::cut(const std::string& input_path, std::optional<int64_t> max_lines) {
  CutInput in;
  // The text sits behind a pointer, so moving `in` does not move the buffer, and views into it
  // stay valid.
  in.raw = std::make_unique<Bytes>(vq9::read_file(input_path));
  vq9::check_utf8(*in.raw);

  // Line starts and ends (offsets into raw).
  std::vector<std::pair<size_t, size_t>> lines;
  {
    const Bytes& t = *in.raw;
    // What follows the last line feed becomes a line even when empty: "a\nb\n" first gives "a",
    // "b" and "", and the last is dropped below in favour of trailing_nl. An empty file gives one
    // empty line, hence one empty verbatim block.
    size_t start = 0;
    for (;;) {
      size_t nl = t.find('\n', start);
      if (nl == Bytes::npos) {
        lines.emplace_back(start, t.size());
        break;
      }
      lines.emplace_back(start, nl);
      start = nl + 1;
    }
    in.trailing_nl = !t.empty() && t.back() == '\n';
    if (in.trailing_nl) lines.pop_back();
  }
  if (max_lines) {
    // A slice bound: negative counts from the end.
    const auto n = static_cast<int64_t>(lines.size());
    // With 10 lines, -3 keeps 7, -12 keeps none, and 20 keeps all 10 and leaves the text alone.
    int64_t k = *max_lines < 0 ? std::max<int64_t>(n + *max_lines, 0) : std::min<int64_t>(*max_lines, n);
    if (k < n) {
      // The end offset of the last kept line leaves out its line feed. One is put back if the full
      // text ended with one, so that the shortened text agrees with trailing_nl.
      Bytes kept = k > 0 ? in.raw->substr(0, lines[static_cast<size_t>(k - 1)].second) : Bytes();
      if (in.trailing_nl) kept += '\n';
      lines.resize(static_cast<size_t>(k));
      *in.raw = std::move(kept);  // the kept lines are a prefix: their offsets stay valid
    }
  }

  // Must come after the shortening above, which replaces the contents this view points to.
  const std::string_view t = *in.raw;
  auto line_at = [&](size_t i) { return t.substr(lines[i].first, lines[i].second - lines[i].first); };
  const size_t n = lines.size();
  std::vector<std::string_view> blk;
  std::string scratch;
  size_t i = 0;
  while (i < n) {
    std::string_view line = line_at(i);
    std::string_view s = text::lstrip(line);
    // Lines outside an element, such as the XML header, become one-line verbatim blocks. The
    // prefix test is loose: a tag like <nodes> gets through and is left to structure() to judge.
    if (!(s.starts_with("<node") || s.starts_with("<way") || s.starts_with("<relation"))) {
      in.blocks.push_back({OP_VERBATIM, line, 0});
      ++i;
      continue;
    }
    const size_t first = i;
    blk.assign(1, line);
    ++i;
    // A start tag ending in "/>" is complete on its line. Otherwise the name up to the first space
    // or '>' gives the end tag to look for, so <way id="1"> looks for </way>. If none is found,
    // the block runs to the last line.
    if (!text::rstrip(s).ends_with("/>")) {
      std::string_view name = s.substr(1);
      name = name.substr(0, name.find(' '));
      name = name.substr(0, name.find('>'));
      std::string closing = "</" + std::string(name) + ">";
      while (i < n) {
        std::string_view l = line_at(i);
        blk.push_back(l);
        ++i;
        if (text::lstrip(l).starts_with(closing)) break;
      }
    }
    // Covers the line feeds between the block's lines but not the one after it, which decode puts
    // back between blocks.
    std::string_view block_text = t.substr(lines[first].first, lines[i - 1].second - lines[first].first);
    if (structure(block_text, blk, in, scratch)) {
      const Element& e = in.elements.back();
      // Only structured elements are counted, since verbatim blocks look nothing up in the tables.
      for (uint32_t k = 0; k < e.tag_count; ++k) tag_key_counter.add(in.tags[e.tag_begin + k].first);
      for (uint32_t k = 0; k < e.mem_count; ++k) role_counter.add(in.members[e.mem_begin + k].role);
      in.blocks.push_back({e.op, block_text, static_cast<uint32_t>(in.elements.size() - 1)});
    } else {
      in.blocks.push_back({OP_VERBATIM, block_text, 0});
    }
  }

  // An id is the position in the ranking, so frequent keys get small ids and short varints; ids
  // below 128 take one byte.
  _tag_keys = tag_key_counter.ranked();
  _tag_key_dict.clear();
  for (size_t k = 0; k < _tag_keys.size(); ++k) _tag_key_dict.emplace(_tag_keys[k], k);
  _roles = role_counter.ranked();
  _role_dict.clear();
  for (size_t k = 0; k < _roles.size(); ++k) _role_dict.emplace(_roles[k], k);
  return in;
}

namespace {

// Adds one block of `kind` to the stats, keeping first-occurrence order.
void count_kind(vq9::Json& stats, const char* kind) {
  if (stats.contains(kind))
    stats[kind] = stats[kind].get<int64_t>() + 1;
  else
    stats[kind] = 1;
}

uint64_t dict_at(const std::unordered_map<std::string, uint64_t>& d, std::string_view key) {
  return d.at(std::string(key));
}

}  // namespace

vq9::EncodeResult Cartograph::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  CutInput in = cut(input_path, max_lines);
  Bytes opcodes, nodes, ways, relations, verbatim;
  opcodes.reserve(in.blocks.size());
  // The delta predictors start at 0, with a set for each kind of element, so node ids 100, 103,
  // 101 are written as 100, 3, -2. last_nd and last_mref carry over from one element to the next.
  // decode must start and update its own copies in the same way.
  int64_t last_node_id = 0, last_node_ts = 0, last_way_id = 0, last_way_ts = 0, last_nd = 0, last_rel_id = 0,
          last_rel_ts = 0, last_mref = 0;
  vq9::Json stats = vq9::Json::object();
  // Tags go into the element's own stream as a count, then key id, value length and value bytes
  // for each tag. read_tags expects this order.
  auto put_tags = [&](Bytes& buf, const Element& e) {
    keystone::append_varint(buf, e.tag_count);
    for (uint32_t k = 0; k < e.tag_count; ++k) {
      const auto& [key, value] = in.tags[e.tag_begin + k];
      keystone::append_varint(buf, dict_at(_tag_key_dict, key));
      keystone::append_varint(buf, value.size());
      buf.append(value);
    }
  };
  for (const Block& b : in.blocks) {
    // The opcodes are the sole record of how the entries of the other streams interleave.
    opcodes += static_cast<char>(b.op);
    if (b.op == OP_VERBATIM) {
      keystone::append_varint(verbatim, b.text.size());
      verbatim.append(b.text);
      count_kind(stats, "verbatim");
      continue;
    }
    const Element& e = in.elements[b.element];
    if (e.op == OP_NODE) {
      keystone::append_signed_varint(nodes, e.id - last_node_id);
      last_node_id = e.id;
      keystone::append_varint(nodes, e.version);
      keystone::append_signed_varint(nodes, e.ts - last_node_ts);
      last_node_ts = e.ts;
      keystone::append_signed_varint(nodes, e.lat);
      keystone::append_signed_varint(nodes, e.lon);
      put_tags(nodes, e);
      count_kind(stats, "nodes");
    } else if (e.op == OP_WAY) {
      keystone::append_signed_varint(ways, e.id - last_way_id);
      last_way_id = e.id;
      keystone::append_varint(ways, e.version);
      keystone::append_signed_varint(ways, e.ts - last_way_ts);
      last_way_ts = e.ts;
      keystone::append_varint(ways, e.nd_count);
      for (uint32_t k = 0; k < e.nd_count; ++k) {
        int64_t ref = in.nds[e.nd_begin + k];
        keystone::append_signed_varint(ways, ref - last_nd);
        last_nd = ref;
      }
      put_tags(ways, e);
      count_kind(stats, "ways");
    } else {
      keystone::append_signed_varint(relations, e.id - last_rel_id);
      last_rel_id = e.id;
      keystone::append_varint(relations, e.version);
      keystone::append_signed_varint(relations, e.ts - last_rel_ts);
      last_rel_ts = e.ts;
      keystone::append_varint(relations, e.mem_count);
      for (uint32_t k = 0; k < e.mem_count; ++k) {
        const Member& m = in.members[e.mem_begin + k];
        keystone::append_varint(relations, m.type);
        keystone::append_signed_varint(relations, m.ref - last_mref);
        last_mref = m.ref;
        keystone::append_varint(relations, dict_at(_role_dict, m.role));
      }
      put_tags(relations, e);
      count_kind(stats, "relations");
    }
  }
  vq9::EncodeResult r;
  r.streams.set("meta", Bytes(1, in.trailing_nl ? '\x01' : '\x00'));
  // Streams are set even when empty, because decode throws for one that is absent.
  r.streams.set("opcodes", std::move(opcodes));
  r.streams.set("tag_keys", keystone::encode_vocab(_tag_keys));
  r.streams.set("roles", keystone::encode_vocab(_roles));
  r.streams.set("nodes", std::move(nodes));
  r.streams.set("ways", std::move(ways));
  r.streams.set("relations", std::move(relations));
  r.streams.set("verbatim", std::move(verbatim));
  r.stats = std::move(stats);
  // Moved out last: the block and tag text read above was cut from this buffer.
  r.data = std::move(*in.raw);
  return r;
}

namespace detail {

// Tags of one element: count, then per tag key id and value.
void read_tags(Cursor& cnt, Cursor& key, Cursor& val, const std::vector<std::string>& tag_keys, OsmRecord& rec) {
  // Separate cursors let counts, keys and values come from different streams. Cartograph::decode
  // passes the same cursor three times and so reads them interleaved, each value's length just
  // before its bytes.
  rec.tags.clear();
  uint64_t n = cnt.u();
  for (uint64_t k = 0; k < n; ++k) {
    uint64_t kid = key.u();
    if (kid >= tag_keys.size()) throw vq9::VQ9Error("tag key id out of range");
    rec.tags.emplace_back(tag_keys[kid], val.text(val.u()));
  }
}

}  // namespace detail

Bytes Cartograph::decode(const StreamMap& streams) {
  return detail::refusing([&] {
    using detail::add_checked;
    BytesView meta = detail::need(streams, "meta");
    if (meta.empty()) throw vq9::VQ9Error("empty meta stream");
    const bool trailing_nl = meta[0] == 1;
    BytesView opcodes = detail::need(streams, "opcodes");
    const auto tag_keys = detail::vocab_of(streams, "tag_keys");
    const auto roles = detail::vocab_of(streams, "roles");
    detail::Cursor nodes("nodes", detail::need(streams, "nodes"));
    detail::Cursor ways("ways", detail::need(streams, "ways"));
    detail::Cursor rels("relations", detail::need(streams, "relations"));
    detail::Cursor vb("verbatim", detail::need(streams, "verbatim"));
    int64_t last_node_id = 0, last_node_ts = 0, last_way_id = 0, last_way_ts = 0, last_nd = 0, last_rel_id = 0,
            last_rel_ts = 0, last_mref = 0;
    Bytes out;
    OsmRecord rec;
    std::string id_text, ver_text, ts_text, lat_text, lon_text;
    for (size_t i = 0; i < opcodes.size(); ++i) {
      const auto op = static_cast<uint8_t>(opcodes[i]);
      // Blocks were cut without their closing line feed, so one goes between blocks and none
      // before the first.
      if (i) out += '\n';
      if (op == OP_VERBATIM) {
        out.append(vb.text(vb.u()));
      } else if (op == OP_NODE) {
        last_node_id = add_checked(last_node_id, nodes.s());
        uint64_t version = nodes.u();
        last_node_ts = add_checked(last_node_ts, nodes.s());
        // The declarators are evaluated left to right, so lat is read before lon, as encode wrote
        // them.
        int64_t lat = nodes.s(), lon = nodes.s();
        detail::read_tags(nodes, nodes, nodes, tag_keys, rec);
        id_text = std::to_string(last_node_id);
        ver_text = std::to_string(version);
        ts_text = fmt_ts(last_node_ts);
        lat_text = fmt_coord(lat);
        lon_text = fmt_coord(lon);
        rec.id = id_text;
        rec.version = ver_text;
        rec.ts = ts_text;
        rec.lat = lat_text;
        rec.lon = lon_text;
        append_element(out, OP_NODE, rec);
      } else if (op == OP_WAY) {
        last_way_id = add_checked(last_way_id, ways.s());
        uint64_t version = ways.u();
        last_way_ts = add_checked(last_way_ts, ways.s());
        uint64_t n = ways.u();
        rec.nds.clear();
        for (uint64_t k = 0; k < n; ++k) {
          last_nd = add_checked(last_nd, ways.s());
          rec.nds.push_back(last_nd);
        }
        detail::read_tags(ways, ways, ways, tag_keys, rec);
        id_text = std::to_string(last_way_id);
        ver_text = std::to_string(version);
        ts_text = fmt_ts(last_way_ts);
        rec.id = id_text;
        rec.version = ver_text;
        rec.ts = ts_text;
        append_element(out, OP_WAY, rec);
      } else if (op == OP_REL) {
        last_rel_id = add_checked(last_rel_id, rels.s());
        uint64_t version = rels.u();
        last_rel_ts = add_checked(last_rel_ts, rels.s());
        uint64_t n = rels.u();
        rec.members.clear();
        for (uint64_t k = 0; k < n; ++k) {
          std::string_view type = member_type_name(rels.u());
          last_mref = add_checked(last_mref, rels.s());
          uint64_t role = rels.u();
          if (role >= roles.size()) throw vq9::VQ9Error("role id out of range");
          rec.members.push_back({type, last_mref, roles[role]});
        }
        detail::read_tags(rels, rels, rels, tag_keys, rec);
        id_text = std::to_string(last_rel_id);
        ver_text = std::to_string(version);
        ts_text = fmt_ts(last_rel_ts);
        rec.id = id_text;
        rec.version = ver_text;
        rec.ts = ts_text;
        append_element(out, OP_REL, rec);
      } else {
        throw vq9::VQ9Error("unknown opcode " + std::to_string(op));
      }
      // Checked after each block, so the output can pass the limit by at most one block before
      // decoding stops.
      if (out.size() > limits.max_output) throw vq9::VQ9Error("decoded output exceeds decode ceiling");
    }
    if (trailing_nl) out += '\n';
    return out;
  });
}

}  // namespace cartograph
