/*
 * Turns OpenStreetMap XML into per-field columns and back. Encoding takes the blocks, elements and
 * vocabularies produced by the inherited cut, then appends each block's opcode to one stream and
 * its fields to the columns of its kind. Decoding walks the opcodes in the same order, pulls the
 * next values from the matching columns and has cartograph rebuild the element text. Both
 * directions keep the same set of running values, so a field added, dropped or reordered within a
 * column on one side must change on the other too.
 */
#include "codecs/mapfold/mapfold.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "common/display.h"

namespace mapfold {

using cartograph::Element;
using cartograph::Member;
using cartograph::OP_NODE;
using cartograph::OP_REL;
using cartograph::OP_VERBATIM;
using cartograph::OP_WAY;
using cartograph::OsmRecord;

namespace {

// Column indexes, in stream order.
enum Col : size_t {
  // The enumerators index the column array, the cursors and kNames alike, so a new column goes in
  // at the same position here and in kNames, before kCols, which then gives the right count.
  kVerbatim,
  kNId,
  kNVer,
  kNTs,
  kNLat,
  kNLon,
  kNTagCnt,
  kNTagKey,
  kNTagVal,
  kWId,
  kWVer,
  kWTs,
  kWNdCnt,
  kWNdRef,
  kWTagCnt,
  kWTagKey,
  kWTagVal,
  kRId,
  kRVer,
  kRTs,
  kRMemCnt,
  kRMemType,
  kRMemRef,
  kRMemRole,
  kRTagCnt,
  kRTagKey,
  kRTagVal,
  kCols
};

// Entry c names column c. A name left out at the end would still compile and leave a null pointer
// there.
constexpr std::array<const char*, kCols> kNames = {
    "verbatim", "n_id",  "n_ver",    "n_ts",      "n_lat",    "n_lon",     "n_tagcnt", "n_tagkey", "n_tagval",
    "w_id",     "w_ver", "w_ts",     "w_ndcnt",   "w_ndref",  "w_tagcnt",  "w_tagkey", "w_tagval", "r_id",
    "r_ver",    "r_ts",  "r_memcnt", "r_memtype", "r_memref", "r_memrole", "r_tagcnt", "r_tagkey", "r_tagval"};

// A kind enters the statistics with its first block, so a kind that does not occur has no entry
// rather than a zero.
void count_kind(vq9::Json& stats, const char* kind) {
  if (stats.contains(kind))
    stats[kind] = stats[kind].get<int64_t>() + 1;
  else
    stats[kind] = 1;
}

}  // namespace

// Makes a single pass over the blocks after cut returns. The vocabularies written at the end must
// be the ones whose ids went into the columns.
vq9::EncodeResult ColumnarOSM::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  cartograph::CutInput in = cut(input_path, max_lines);
  Bytes opcodes;
  opcodes.reserve(in.blocks.size());
  std::array<Bytes, kCols> col;
  // One running value per delta-coded field, all starting at 0. Verbatim blocks and elements of
  // other kinds leave them alone, so a node after a way is still coded against the node before it.
  int64_t last_node_id = 0, last_node_ts = 0, last_lat = 0, last_lon = 0, last_way_id = 0, last_way_ts = 0, last_nd = 0,
          last_rel_id = 0, last_rel_ts = 0, last_mref = 0;
  vq9::Json stats = vq9::Json::object();
  // Writes the tag count, then a key id and a length-prefixed value for each tag. The dictionary
  // must hold each key already, since at() throws on an absent one.
  auto put_tags = [&](Col cnt, Col key, Col val, const Element& e) {
    keystone::append_varint(col[cnt], e.tag_count);
    for (uint32_t k = 0; k < e.tag_count; ++k) {
      const auto& [tk, tv] = in.tags[e.tag_begin + k];
      keystone::append_varint(col[key], _tag_key_dict.at(std::string(tk)));
      keystone::append_varint(col[val], tv.size());
      col[val].append(tv);
    }
  };
  // Writes the difference and moves the running value on. Ids 100, 103, 101 give 100, 3, -2.
  auto delta = [](Bytes& out, int64_t v, int64_t& last) {
    keystone::append_signed_varint(out, v - last);
    last = v;
  };
  for (const auto& b : in.blocks) {
    // Verbatim blocks get an opcode too; this stream alone records how the kinds interleave.
    opcodes += static_cast<char>(b.op);
    if (b.op == OP_VERBATIM) {
      keystone::append_varint(col[kVerbatim], b.text.size());
      col[kVerbatim].append(b.text);
      count_kind(stats, "verbatim");
      continue;
    }
    const Element& e = in.elements[b.element];
    if (e.op == OP_NODE) {
      delta(col[kNId], e.id, last_node_id);
      keystone::append_varint(col[kNVer], e.version);
      delta(col[kNTs], e.ts, last_node_ts);
      delta(col[kNLat], e.lat, last_lat);
      delta(col[kNLon], e.lon, last_lon);
      put_tags(kNTagCnt, kNTagKey, kNTagVal, e);
      count_kind(stats, "nodes");
    } else if (e.op == OP_WAY) {
      delta(col[kWId], e.id, last_way_id);
      keystone::append_varint(col[kWVer], e.version);
      delta(col[kWTs], e.ts, last_way_ts);
      keystone::append_varint(col[kWNdCnt], e.nd_count);
      // last_nd is not reset between ways: references 10, 12 in one way and 11, 15 in the next
      // give 10, 2, -1, 4.
      for (uint32_t k = 0; k < e.nd_count; ++k) delta(col[kWNdRef], in.nds[e.nd_begin + k], last_nd);
      put_tags(kWTagCnt, kWTagKey, kWTagVal, e);
      count_kind(stats, "ways");
    } else {
      // Whatever is neither node nor way is written as a relation here, so a new element kind
      // needs a branch of its own before this one.
      delta(col[kRId], e.id, last_rel_id);
      keystone::append_varint(col[kRVer], e.version);
      delta(col[kRTs], e.ts, last_rel_ts);
      keystone::append_varint(col[kRMemCnt], e.mem_count);
      for (uint32_t k = 0; k < e.mem_count; ++k) {
        const Member& m = in.members[e.mem_begin + k];
        keystone::append_varint(col[kRMemType], m.type);
        // Members of all types share one running value, so a way reference may be coded against a
        // node reference.
        delta(col[kRMemRef], m.ref, last_mref);
        keystone::append_varint(col[kRMemRole], _role_dict.at(std::string(m.role)));
      }
      put_tags(kRTagCnt, kRTagKey, kRTagVal, e);
      count_kind(stats, "relations");
    }
  }
  vq9::EncodeResult r;
  r.streams.set("meta", Bytes(1, in.trailing_nl ? '\x01' : '\x00'));
  r.streams.set("opcodes", std::move(opcodes));
  r.streams.set("tag_keys", keystone::encode_vocab(_tag_keys));
  r.streams.set("roles", keystone::encode_vocab(_roles));
  // Columns that stayed empty are set as well; decode asks for "verbatim" even when no block uses
  // it.
  for (size_t c = 0; c < kCols; ++c) r.streams.set(kNames[c], std::move(col[c]));
  r.stats = std::move(stats);
  r.data = std::move(*in.raw);
  return r;
}

// Replays the opcodes, reusing one record for all elements. Each branch must refill the fields its
// kind uses before append_element, or values of an earlier element would show through.
Bytes ColumnarOSM::decode(const StreamMap& streams) {
  using cartograph::detail::add_checked;
  using cartograph::detail::Cursor;
  return cartograph::detail::refusing([&] {
    BytesView meta = cartograph::detail::need(streams, "meta");
    if (meta.empty()) throw vq9::VQ9Error("empty meta stream");
    // Only the first byte counts, and any value but 1 means no final line feed.
    const bool trailing_nl = meta[0] == 1;
    BytesView opcodes = cartograph::detail::need(streams, "opcodes");
    const auto tag_keys = cartograph::detail::vocab_of(streams, "tag_keys");
    const auto roles = cartograph::detail::vocab_of(streams, "roles");
    std::array<Cursor, kCols> cur;
    cur[kVerbatim].bind("verbatim", cartograph::detail::need(streams, "verbatim"));
    // The per-kind streams are looked up when the first element of their kind needs them.
    auto col = [&](Col c) -> Cursor& {
      // Binding happens once per column, so the cursor keeps its place from one element to the
      // next.
      if (!cur[c].bound()) cur[c].bind(kNames[c], cartograph::detail::need(streams, kNames[c]));
      return cur[c];
    };
    int64_t last_node_id = 0, last_node_ts = 0, last_lat = 0, last_lon = 0, last_way_id = 0, last_way_ts = 0,
            last_nd = 0, last_rel_id = 0, last_rel_ts = 0, last_mref = 0;
    Bytes out;
    OsmRecord rec;
    std::string id_text, ver_text, ts_text, lat_text, lon_text;
    auto get_tags = [&](Col cnt, Col key, Col val) {
      rec.tags.clear();
      uint64_t n = col(cnt).u();
      for (uint64_t k = 0; k < n; ++k) {
        uint64_t kid = col(key).u();
        // Checked before the vocabulary is indexed, as the id comes straight from the stream.
        if (kid >= tag_keys.size()) throw vq9::VQ9Error("tag key id out of range");
        Cursor& v = col(val);
        // The inner read takes the length and moves the cursor to the value's bytes, which the
        // outer one then takes from the same column.
        rec.tags.emplace_back(tag_keys[kid], v.text(v.u()));
      }
    };
    // Formats the three fields common to all kinds. The texts are declared outside the lambda so
    // that they outlast the call and are still there when append_element runs.
    auto head = [&](int64_t id, uint64_t version, int64_t ts) {
      id_text = std::to_string(id);
      ver_text = std::to_string(version);
      ts_text = cartograph::fmt_ts(ts);
      rec.id = id_text;
      rec.version = ver_text;
      rec.ts = ts_text;
    };
    for (size_t i = 0; i < opcodes.size(); ++i) {
      const auto op = static_cast<uint8_t>(opcodes[i]);
      // The line feed goes before each block except the first, so three blocks get two and the
      // final one is left to trailing_nl.
      if (i) out += '\n';
      if (op == OP_VERBATIM) {
        Cursor& vb = cur[kVerbatim];
        out.append(vb.text(vb.u()));
      } else if (op == OP_NODE) {
        // Undoes the encoder's delta: stored 100, 3, -2 give ids 100, 103, 101. The sum goes
        // through add_checked because a stream can hold differences that no encoder wrote.
        last_node_id = add_checked(last_node_id, col(kNId).s());
        uint64_t version = col(kNVer).u();
        last_node_ts = add_checked(last_node_ts, col(kNTs).s());
        last_lat = add_checked(last_lat, col(kNLat).s());
        last_lon = add_checked(last_lon, col(kNLon).s());
        get_tags(kNTagCnt, kNTagKey, kNTagVal);
        head(last_node_id, version, last_node_ts);
        lat_text = cartograph::fmt_coord(last_lat);
        lon_text = cartograph::fmt_coord(last_lon);
        rec.lat = lat_text;
        rec.lon = lon_text;
        cartograph::append_element(out, OP_NODE, rec);
      } else if (op == OP_WAY) {
        last_way_id = add_checked(last_way_id, col(kWId).s());
        uint64_t version = col(kWVer).u();
        last_way_ts = add_checked(last_way_ts, col(kWTs).s());
        uint64_t n = col(kWNdCnt).u();
        rec.nds.clear();
        for (uint64_t k = 0; k < n; ++k) {
          // Carries on from the last reference of the previous way, as in encode; resetting it per
          // way would shift the references of later ways.
          last_nd = add_checked(last_nd, col(kWNdRef).s());
          rec.nds.push_back(last_nd);
        }
        get_tags(kWTagCnt, kWTagKey, kWTagVal);
        head(last_way_id, version, last_way_ts);
        cartograph::append_element(out, OP_WAY, rec);
      } else if (op == OP_REL) {
        last_rel_id = add_checked(last_rel_id, col(kRId).s());
        uint64_t version = col(kRVer).u();
        last_rel_ts = add_checked(last_rel_ts, col(kRTs).s());
        uint64_t n = col(kRMemCnt).u();
        rec.members.clear();
        for (uint64_t k = 0; k < n; ++k) {
          std::string_view type = cartograph::member_type_name(col(kRMemType).u());
          last_mref = add_checked(last_mref, col(kRMemRef).s());
          uint64_t role = col(kRMemRole).u();
          // Same guard as for tag keys: a role id must lie below the vocabulary's size.
          if (role >= roles.size()) throw vq9::VQ9Error("role id out of range");
          rec.members.push_back({type, last_mref, roles[role]});
        }
        get_tags(kRTagCnt, kRTagKey, kRTagVal);
        head(last_rel_id, version, last_rel_ts);
        cartograph::append_element(out, OP_REL, rec);
      } else {
        throw vq9::VQ9Error("unknown opcode " + std::to_string(op));
      }
      // Tested after each block, so a stream describing huge output stops at the first block that
      // passes the limit instead of after the last.
      if (out.size() > limits.max_output) throw vq9::VQ9Error("decoded output exceeds decode ceiling");
    }
    if (trailing_nl) out += '\n';
    return out;
  });
}

}  // namespace mapfold
