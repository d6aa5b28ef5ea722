// Fuzzes the queryable JSON decoders and the block query with stream sets
// they did not write.
//
// Input: one selector byte, then a payload. Selector bit 0 picks the codec
// (single template or multi-template). With bit 7 clear the payload is read
// as a stream set, decoded and (single template) parsed and queried with a
// range, a decimal range and an equality, through the in-memory blocks and
// through a block reader. With bit 7 set the payload is encoded as JSON-lines
// text, one byte of one stream is changed at a place derived from the
// payload, and the damaged streams are decoded and queried. Any
// std::exception is a clean refusal; a crash or sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "codecs/keyloom/keyloom.h"
#include "codecs/shapeloom/shapeloom.h"
#include "vq9/streamset.h"

namespace {

constexpr uint64_t kMaxOutput = uint64_t{64} << 20;

void query_all(keyloom::QueryableJSON& q, const vq9::StreamMap& streams) {
  const vq9::Bytes* meta = streams.find("meta");
  const vq9::Bytes* index = streams.find("index");
  if (!meta || !index) return;
  vq9::Json m = q.parse_meta(*meta);
  (void)q.parse_index(*index, m);
  (void)keyloom::QueryableJSON::field_names(streams);
  const uint64_t ncols = m["ncols"].get<uint64_t>();
  vq9::PredicateMap where;
  for (uint64_t c = 0; c < ncols && c < 3; ++c) {
    if (c == 0) where.set(0, vq9::Predicate::range(std::string("1"), std::string("")));
    if (c == 1) where.set(1, vq9::Predicate::equal("x"));
    if (c == 2) where.set(2, vq9::Predicate::range(-1.5, 1e9));
  }
  try {
    (void)q.query(streams, where, std::nullopt);
  } catch (const std::exception&) {
  }
  const vq9::Bytes* blocks = streams.find("blocks");
  vq9::Bytes all = blocks ? *blocks : vq9::Bytes();
  auto reader = [&all](uint64_t off, uint64_t len) {
    if (off > all.size()) return vq9::Bytes();
    return all.substr(static_cast<size_t>(off), static_cast<size_t>(len));
  };
  vq9::StreamMap no_blocks = streams;
  no_blocks.set("blocks", "");
  (void)q.query(no_blocks, {}, std::vector<int64_t>{0}, reader);
}

void exercise(bool multi, const vq9::StreamMap& streams) {
  if (multi) {
    shapeloom::MultiTemplateJSON c;
    c.max_output = kMaxOutput;
    try {
      (void)c.templates(streams);
      (void)c.query(streams, 0, {{0, vq9::Predicate::range(std::string("0"), std::string("9"))}});
    } catch (const std::exception&) {
    }
    (void)c.decode(streams);
    return;
  }
  keyloom::QueryableJSON q;
  q.max_output = kMaxOutput;
  try {
    (void)q.decode(streams);
  } catch (const std::exception&) {
  }
  query_all(q, streams);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const bool multi = selector & 1;
  vq9::BytesView payload(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    if (!(selector & 0x80)) {
      exercise(multi, vq9::unpack(payload, 0, 1 << 20));
      return 0;
    }
    // Text lines, repeated so that templates reach the multi-template minimum.
    vq9::Bytes text;
    for (int i = 0; i < 9; ++i) text.append(payload);
    vq9::StreamMap streams;
    if (multi) {
      // The multi-template encoder reads a file; encode each shard's way instead.
      keyloom::QueryableJSON sub(3);
      streams = sub.encode_bytes(text).streams;
      vq9::StreamMap nested;
      for (const auto& [name, bytes] : streams) nested.set("t0:" + name, bytes);
      nested.set("meta", std::string("\x01\x00\x01", 3));
      nested.set("line_map", std::string("\x01", 1));
      nested.set("verbatim", "");
      streams = nested;
    } else {
      keyloom::QueryableJSON enc(3);
      streams = enc.encode_bytes(text).streams;
    }
    if (payload.empty() || streams.empty()) return 0;
    size_t h = 0;
    for (unsigned char c : payload) h = h * 131 + c;
    auto it = streams.begin() + static_cast<long>(h % streams.size());
    vq9::Bytes& victim = *streams.find(it->first);
    if (!victim.empty()) victim[(h / 7) % victim.size()] ^= static_cast<char>(1 + (h % 255));
    exercise(multi, streams);
  } catch (const std::exception&) {
  }
  return 0;
}
