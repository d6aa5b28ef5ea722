/*
 * Encodes a delimited file into column streams and reads the meta and index streams back into the
 * forms shared by queryable codecs. The three encode calls gather the codec's settings in one
 * EncoderConfig and hand encode_source a function that opens a line stream, so they differ in
 * where the lines come from and where blocks go. One holds the whole input in memory and can cut
 * it to a number of lines first; the other two read from the path. Index parsing needs the map
 * that meta parsing returns.
 */
#include "codecs/colgrid/colgrid.h"

#include <cmath>
#include <cstring>
#include <future>
#include <stdexcept>

#include "codecs/colgrid/encoder.h"
#include "codecs/colgrid/format.h"
#include "codecs/columns/block.h"
#include "codecs/keystone/keystone.h"
#include "common/files.h"

namespace colgrid {

namespace {}  // namespace

// Inner quotes must come in pairs, and each pair yields one quote. For "a""b" the loop sees a""b
// and returns a"b; for "a"b" the inner quote has no partner, so the text comes back whole, outer
// quotes included.
std::string unquote(std::string_view t) {
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::string(t);
  std::string out;
  std::string_view in = t.substr(1, t.size() - 2);
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '"') {
      if (i + 1 < in.size() && in[i + 1] == '"')
        ++i;
      else
        return std::string(t);  // a lone quote inside: not one quoted field
    }
    out += in[i];
  }
  return out;
}

// ---- QueryableColumnar -------------------------------------------------------

QueryableColumnar::QueryableColumnar(std::string delimiter, std::optional<int64_t> row_group, bool bloom,
                                     bool quote_aware, std::optional<bool> header)
    : delim_(std::move(delimiter)), row_group_(row_group), bloom_(bloom), quote_aware_(quote_aware), header_(header) {
  if (delim_.empty()) throw std::invalid_argument("delimiter must not be empty");
  // Zero passes and, like nullopt, leaves the group size to the codec.
  if (row_group_ && *row_group_ < 0) throw std::invalid_argument("row group must be positive");
  stored_streams = {"blocks"};
}

namespace {

// The row group is a parameter because the streaming calls may override the codec's own.
EncoderConfig config_of(const QueryableColumnar& q, const std::string& backend, std::optional<int64_t> rg) {
  EncoderConfig cfg;
  cfg.delim = q.delim();
  cfg.quote_aware = q.quote_aware();
  cfg.bloom = q.bloom();
  cfg.row_group = rg;
  cfg.header = q.header();
  cfg.block = block_options(QueryableColumnar::block_preset, backend);
  cfg.pool = q.pool;
  return cfg;
}

}  // namespace

vq9::EncodeResult QueryableColumnar::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  vq9::EncodeResult res;
  res.data = vq9::read_file(input_path);
  if (max_lines) {
    // The first max_lines lines (all but the last |max_lines| when negative).
    std::vector<std::string_view> lines;
    LineStream ls = LineStream::from_memory(res.data);
    std::string_view piece;
    while (ls.next(piece)) lines.push_back(piece);
    // A final newline shows up as an empty last piece, which is not a line to count: "a\nb\n"
    // gives a, b and an empty piece, so n is 2. An empty input has just one piece and keeps it.
    bool trailing = lines.size() > 1 && lines.back().empty();
    if (trailing) lines.pop_back();
    int64_t n = static_cast<int64_t>(lines.size());
    // With 10 lines, 4 keeps 4, -3 keeps 7, and -12 is clamped to 0.
    int64_t keep = *max_lines >= 0 ? std::min(*max_lines, n) : std::max<int64_t>(0, n + *max_lines);
    std::string raw;
    for (int64_t i = 0; i < keep; ++i) {
      if (i) raw += '\n';
      raw += lines[static_cast<size_t>(i)];
    }
    if (trailing) raw += '\n';
    res.data = std::move(raw);
  }
  const Bytes& data = res.data;
  auto lr =
      encode_source([&data] { return LineStream::from_memory(data); }, config_of(*this, block_backend, row_group_));
  res.streams = std::move(lr.streams);
  res.stats = std::move(lr.stats);
  return res;
}

vq9::LinesResult QueryableColumnar::encode_streaming(const std::string& input_path, std::optional<int64_t> row_group) {
  // Both nullopt and 0 fall back to the row group given to the constructor.
  std::optional<int64_t> rg = (row_group && *row_group != 0) ? row_group : row_group_;
  auto lr = encode_source([&input_path] { return LineStream(input_path); }, config_of(*this, block_backend, rg));
  lr.stats["streaming"] = true;
  return lr;
}

vq9::LinesResult QueryableColumnar::encode_spilling(const std::string& input_path, std::optional<int64_t> row_group,
                                                    const std::function<void(std::string_view)>& spill) {
  std::optional<int64_t> rg = (row_group && *row_group != 0) ? row_group : row_group_;
  EncoderConfig cfg = config_of(*this, block_backend, rg);
  cfg.block_sink = spill;
  auto lr = encode_source([&input_path] { return LineStream(input_path); }, cfg);
  lr.stats["streaming"] = true;
  return lr;
}

vq9::Json QueryableColumnar::parse_meta(BytesView meta) const { return meta_json(read_meta(meta)); }

std::vector<vq9::BlockEntry> QueryableColumnar::parse_index(BytesView index, const vq9::Json& meta) const {
  Meta m = meta_from_json(meta);
  std::vector<vq9::BlockEntry> out;
  for (const Entry& e : read_index(index, m)) {
    vq9::BlockEntry b;
    b.offset = e.offset;
    b.length = e.length;
    // Only integer and decimal zones carry bounds over; for other types zmin and zmax stay as
    // BlockEntry sets them.
    if (e.zone.type == T_INT) {
      b.zmin = e.zone.imin;
      b.zmax = e.zone.imax;
    } else if (e.zone.type == T_DEC) {
      b.zmin = e.zone.dmin;
      b.zmax = e.zone.dmax;
    }
    out.push_back(b);
  }
  return out;
}

}  // namespace colgrid
