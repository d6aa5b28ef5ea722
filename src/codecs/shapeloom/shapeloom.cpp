/*
 * Compresses line-based JSON whose lines follow several templates by sorting them into one shard
 * per frequent template and coding each shard with keyloom::QueryableJSON. Lines of rare templates
 * are kept verbatim, and a line map records where each line went, so decode can merge the parts
 * back in the original order. The streams of shard i carry the prefix "t<i>:" beside the shared
 * meta, line_map and verbatim streams. templates and query strip that prefix to work on one shard
 * alone, without rebuilding the text.
 */
#include "codecs/shapeloom/shapeloom.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "codecs/columns/lines.h"
#include "codecs/keystone/keystone.h"
#include "common/errors.h"
#include "common/files.h"

namespace shapeloom {

namespace {

[[noreturn]] void bad(const std::string& what) { throw vq9::VQ9Error("qjson2: " + what); }

// The closing colon keeps the prefixes distinct: without it "t1" would also match the streams of
// "t10".
std::string prefix_of(uint64_t i) { return "t" + std::to_string(i) + ":"; }

// The pieces of `text` between line feeds (k line feeds give k + 1 pieces).
std::vector<std::string_view> split_lf(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

// Zero is accepted here; only negative values are refused.
MultiTemplateJSON::MultiTemplateJSON(std::optional<int64_t> row_group) : row_group_(row_group) {
  if (row_group && *row_group < 0) throw std::invalid_argument("row group must be positive");
}

vq9::EncodeResult MultiTemplateJSON::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  return encode(input_path, max_lines, std::nullopt);
}

vq9::EncodeResult MultiTemplateJSON::encode(const std::string& input_path, std::optional<int64_t> max_lines,
                                            std::optional<int64_t> row_group) {
  vq9::EncodeResult res;
  res.data = vq9::read_file(input_path);
  const bool trailing = !res.data.empty() && res.data.back() == '\n';
  std::vector<std::string_view> lines = split_lf(res.data);
  // A final line feed leaves an empty last piece, which is not a line. It is dropped here and
  // remembered in `trailing`: "a\n" is one line plus the flag.
  if (trailing) lines.pop_back();
  if (max_lines) {
    const auto total = static_cast<int64_t>(lines.size());
    // A negative limit drops lines from the end: of 10 lines, -3 keeps 7 and -20 keeps none.
    const int64_t keep = *max_lines >= 0 ? std::min(*max_lines, total) : std::max<int64_t>(0, total + *max_lines);
    lines.resize(static_cast<size_t>(keep));
  }

  // Template of every line, numbered in order of first appearance.
  std::unordered_map<std::string, uint32_t> ids;
  std::vector<uint64_t> counts;
  // Template id of each line, so the second pass need not scan the lines again.
  std::vector<uint32_t> tid(lines.size());
  {
    std::vector<keyloom::Span> spans;
    std::string key;
    for (size_t k = 0; k < lines.size(); ++k) {
      keyloom::scan_value_spans(lines[k], spans);
      keyloom::template_key(lines[k], spans, key);
      auto [it, fresh] = ids.emplace(key, static_cast<uint32_t>(counts.size()));
      if (fresh) counts.push_back(0);
      ++counts[it->second];
      tid[k] = it->second;
    }
  }
  // The most frequent templates, equal counts in order of first appearance
  // (stable sort of ids that are in that order), then at least min_rows lines.
  std::vector<uint32_t> order(counts.size());
  for (uint32_t t = 0; t < order.size(); ++t) order[t] = t;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return counts[a] > counts[b]; });
  // The ids are sorted by falling count, so the cut drops the rarest templates, and removing from
  // the back until min_rows is met leaves no small one behind.
  if (order.size() > max_templates) order.resize(max_templates);
  while (!order.empty() && counts[order.back()] < min_rows) order.pop_back();
  std::vector<int64_t> slot(counts.size(), -1);  // template id -> kept index
  for (size_t i = 0; i < order.size(); ++i) slot[order[i]] = static_cast<int64_t>(i);

  Bytes line_map, verbatim;
  std::vector<Bytes> shards(order.size());
  std::vector<uint64_t> shard_lines(order.size(), 0);
  uint64_t nverbatim = 0;
  for (size_t k = 0; k < lines.size(); ++k) {
    int64_t i = slot[tid[k]];
    if (i < 0) {
      line_map += '\x00';
      // The separator depends on the number of lines so far, not on whether the text is empty.
      // Otherwise a leading empty line would vanish: "" and "x" must give "\nx".
      if (nverbatim++) verbatim += '\n';
      verbatim += lines[k];
    } else {
      // The kept index is shifted by one because 0 marks a verbatim line; template 0 is written as
      // 1.
      keystone::append_varint(line_map, static_cast<uint64_t>(i) + 1);
      Bytes& shard = shards[static_cast<size_t>(i)];
      if (shard_lines[static_cast<size_t>(i)]++) shard += '\n';
      shard += lines[k];
    }
  }
  ids.clear();
  tid.clear();

  // A row group that is absent or 0 in the call falls back to the one given to the constructor.
  std::optional<int64_t> r = row_group && *row_group != 0 ? row_group : row_group_;
  keyloom::QueryableJSON sub(r);
  sub.block_backend = block_backend;
  sub.pool = pool;
  std::vector<std::string> stored;
  uint64_t structured = 0;
  for (size_t i = 0; i < shards.size(); ++i) {
    vq9::LinesResult lr = sub.encode_bytes(shards[i]);
    // Swapping with an empty temporary releases the shard's memory at once, so raw shards do not
    // pile up beside their encoded streams.
    Bytes().swap(shards[i]);
    const std::string pre = prefix_of(i);
    for (auto& [name, bytes] : lr.streams) res.streams.set(pre + name, std::move(bytes));
    stored.push_back(pre + "blocks");
    structured += lr.stats.value("structured", uint64_t{0});
  }
  // Layout read back by split_meta: line count as a varint, one byte for the final line feed, then
  // the template count as a varint.
  Bytes meta;
  keystone::append_varint(meta, lines.size());
  meta += trailing ? '\x01' : '\x00';
  keystone::append_varint(meta, shards.size());
  res.streams.set("meta", std::move(meta));
  res.streams.set("line_map", std::move(line_map));
  res.streams.set("verbatim", std::move(verbatim));
  stored_streams = std::move(stored);

  // With a limit, the result's data must be the text that was really encoded, including the final
  // line feed that decode will add.
  if (max_lines) {
    Bytes raw;
    for (size_t k = 0; k < lines.size(); ++k) {
      if (k) raw += '\n';
      raw += lines[k];
    }
    if (trailing) raw += '\n';
    // This frees the text that `lines` points into; from here on only lines.size() may be used.
    res.data = std::move(raw);
  }
  vq9::Json& st = res.stats;
  st["rows"] = lines.size();
  st["templates"] = shards.size();
  st["verbatim"] = nverbatim;
  st["structured"] = structured;
  // Share of structured lines, rounded to three decimals: 2 of 3 gives 666.67, then 667, then
  // 0.667. No lines count as full coverage and avoid a division by zero.
  st["coverage"] =
      lines.empty()
          ? 1.0
          : std::nearbyint(static_cast<double>(structured) / static_cast<double>(lines.size()) * 1000.0) / 1000.0;
  return res;
}

std::tuple<uint64_t, int, uint64_t> MultiTemplateJSON::split_meta(const StreamMap& streams) {
  const Bytes& meta = streams.at("meta");
  auto [nlines, pos] = keystone::decode_varint(meta, 0);
  // The flag byte must exist before it is read, as the line count may be all that the stream
  // holds.
  if (pos >= meta.size()) bad("meta truncated");
  int trailing = static_cast<unsigned char>(meta[pos]);
  auto [nt, p2] = keystone::decode_varint(meta, pos + 1);
  (void)p2;
  return {nlines, trailing, nt};
}

StreamMap MultiTemplateJSON::sub_streams(const StreamMap& streams, uint64_t i) {
  const std::string pre = prefix_of(i);
  StreamMap out;
  for (const auto& [name, bytes] : streams)
    if (name.compare(0, pre.size(), pre) == 0) out.set(name.substr(pre.size()), bytes);
  return out;
}

// Decodes each shard in full, then walks the line map and takes the next unused line from the
// shard or the verbatim text it names. Order within a shard is the original one, so a counter per
// source is enough.
Bytes MultiTemplateJSON::decode(const StreamMap& streams) {
  auto [nlines, trailing, nt] = split_meta(streams);
  const Bytes& line_map = streams.at("line_map");
  const Bytes& verbatim = streams.at("verbatim");
  // Every template takes at least one line-map byte and seven streams.
  if (nt > streams.size()) bad("more templates than streams");
  if (nlines > line_map.size()) bad("line map shorter than its line count");
  keyloom::QueryableJSON sub;
  sub.max_output = max_output;
  // Sized once and never grown, because the views in `tlines` point into these strings.
  std::vector<Bytes> texts(static_cast<size_t>(nt));
  std::vector<std::vector<std::string_view>> tlines(static_cast<size_t>(nt));
  for (uint64_t i = 0; i < nt; ++i) {
    texts[i] = sub.decode(sub_streams(streams, i));
    tlines[i] = split_lf(texts[i]);
  }
  const std::vector<std::string_view> vlines = split_lf(verbatim);
  std::vector<size_t> taken(static_cast<size_t>(nt), 0);
  size_t vtaken = 0;
  Bytes out;
  size_t pos = 0;
  for (uint64_t k = 0; k < nlines; ++k) {
    uint64_t v;
    std::tie(v, pos) = keystone::decode_varint(line_map, pos);
    if (k) out += '\n';
    if (v == 0) {
      // A line map that does not agree with the stored lines is refused here and below instead of
      // reading past the end of a list.
      if (vtaken >= vlines.size()) bad("line map asks for more verbatim lines than stored");
      out += vlines[vtaken++];
    } else {
      if (v > nt) bad("line map names a template that is not stored");
      auto& tl = tlines[static_cast<size_t>(v - 1)];
      size_t& t = taken[static_cast<size_t>(v - 1)];
      if (t >= tl.size()) bad("line map asks for more lines of a template than stored");
      out += tl[t++];
    }
    // Tested after each line, so a line map that keeps adding text is stopped early rather than at
    // the end.
    if (out.size() > max_output) bad("decoded output exceeds the ceiling");
  }
  if (trailing != 0) out += '\n';
  return out;
}

// Reads field names and structured row counts from each shard's own streams. The index reported is
// the one that query takes.
std::vector<TemplateInfo> MultiTemplateJSON::templates(const StreamMap& streams) const {
  auto [nlines, trailing, nt] = split_meta(streams);
  (void)nlines;
  (void)trailing;
  if (nt > streams.size()) bad("more templates than streams");
  std::vector<TemplateInfo> out;
  for (uint64_t i = 0; i < nt; ++i) {
    StreamMap sub = sub_streams(streams, i);
    TemplateInfo t;
    t.index = i;
    t.fields = keyloom::QueryableJSON::field_names(sub);
    t.structured = keyloom::QueryableJSON::read_meta(sub.at("meta")).n_struct;
    out.push_back(std::move(t));
  }
  return out;
}

// Searches the shard of one template; lines of other templates and those kept verbatim are not
// considered.
vq9::QueryResult MultiTemplateJSON::query(const StreamMap& streams, uint64_t templ, const vq9::PredicateMap& where,
                                          const vq9::Projection& select) const {
  keyloom::QueryableJSON sub;
  return sub.query(sub_streams(streams, templ), where, select);
}

}  // namespace shapeloom
