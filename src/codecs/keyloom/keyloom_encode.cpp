// The encoders of the queryable JSON codec. Both run the same three passes
// over a source of lines (the file, or bytes in memory): count templates,
// type the columns of the modal one, then cut its rows into row groups and
// compress each group's column blocks as soon as the group is full. So the
// in-memory and the bounded-memory encoders write the same bytes, and
// neither holds more than one row group of cells.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "codecs/columns/block.h"
#include "codecs/columns/blocks.h"
#include "codecs/columns/lines.h"
#include "codecs/columns/numeric.h"
#include "codecs/columns/zone.h"
#include "codecs/keyloom/keyloom.h"
#include "codecs/keystone/keystone.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/thread_pool.h"

namespace keyloom {

namespace {

using columns::ColumnCells;

// The lines of a source, in order, without their "\n".
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual bool next(std::string_view& line) = 0;
};

// The pieces of a LineStream without the empty piece after a final "\n"
// (an empty source still gives its one empty line).
class StreamLines : public LineSource {
 public:
  explicit StreamLines(columns::LineStream s) : s_(std::move(s)) {}
  bool next(std::string_view& line) override {
    if (!s_.next(line)) return false;
    return !(s_.last() && line.empty() && s_.bytes_read() > 0);
  }

 private:
  columns::LineStream s_;
};

class ListLines : public LineSource {
 public:
  explicit ListLines(const std::vector<std::string_view>& lines) : lines_(lines) {}
  bool next(std::string_view& line) override {
    if (i_ >= lines_.size()) return false;
    line = lines_[i_++];
    return true;
  }

 private:
  const std::vector<std::string_view>& lines_;
  size_t i_ = 0;
};

using OpenLines = std::function<std::unique_ptr<LineSource>()>;

inline std::string_view clamp_slice(std::string_view s, size_t a, size_t b) {
  a = std::min(a, s.size());
  b = std::min(b, s.size());
  return s.substr(a, b > a ? b - a : 0);
}

std::vector<std::string> segments_of_key(std::string_view key) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < key.size()) {
    auto [len, p] = keystone::decode_varint(key, pos);
    out.emplace_back(key.substr(p, static_cast<size_t>(len)));
    pos = p + static_cast<size_t>(len);
  }
  return out;
}

// True when the line has exactly the modal template's segments.
bool is_structured(std::string_view line, const std::vector<Span>& spans, const std::vector<std::string>& modal) {
  if (spans.size() + 1 != modal.size() || spans.empty()) return false;
  size_t prev = 0;
  for (size_t j = 0; j < spans.size(); ++j) {
    if (clamp_slice(line, prev, spans[j].first) != modal[j]) return false;
    prev = spans[j].second;
  }
  return clamp_slice(line, prev, line.size()) == modal.back();
}

void append_framed(Bytes& out, const std::vector<std::string>& items) {
  keystone::append_varint(out, items.size());
  for (const auto& s : items) {
    keystone::append_varint(out, s.size());
    out += s;
  }
}

struct Settings {
  bool trailing = false;
  uint64_t rg = 0;
  columns::BlockOptions block;
  vq9::ThreadPool* pool = nullptr;  // nullptr: compress on the caller's thread
};

vq9::LinesResult encode_lines_source(const OpenLines& open, const Settings& cfg) {
  std::vector<Span> spans;
  std::string_view line;

  // Pass 1: the modal template, the most frequent; ties go to the earliest.
  std::unordered_map<std::string, std::pair<uint64_t, uint64_t>> counts;  // key -> (count, first line)
  {
    std::string key;
    uint64_t i = 0;
    auto src = open();
    while (src->next(line)) {
      scan_value_spans(line, spans);
      template_key(line, spans, key);
      auto it = counts.find(key);
      if (it == counts.end())
        counts.emplace(key, std::make_pair(uint64_t{1}, i));
      else
        ++it->second.first;
      ++i;
    }
  }
  std::vector<std::string> modal{std::string()};
  {
    const std::string* best = nullptr;
    std::pair<uint64_t, uint64_t> best_v{0, 0};
    for (const auto& [k, v] : counts) {
      if (!best || v.first > best_v.first || (v.first == best_v.first && v.second < best_v.second)) {
        best = &k;
        best_v = v;
      }
    }
    if (best) modal = segments_of_key(*best);
  }
  counts.clear();
  const size_t ncols = modal.size() - 1;

  // Pass 2: column types over every structured row.
  std::vector<uint8_t> int_ok(ncols, 1), dec_ok(ncols, 1);
  uint64_t n = 0, n_struct = 0;
  {
    auto src = open();
    while (src->next(line)) {
      ++n;
      scan_value_spans(line, spans);
      if (!is_structured(line, spans, modal)) continue;
      ++n_struct;
      for (size_t c = 0; c < ncols; ++c) {
        std::string_view v = clamp_slice(line, spans[c].first, spans[c].second);
        if (int_ok[c] && !columns::is_canonical_int(v)) int_ok[c] = 0;
        if (dec_ok[c]) {
          try {
            columns::as_float(v);
          } catch (const std::invalid_argument&) {
            dec_ok[c] = 0;
          }
        }
      }
    }
  }
  std::vector<int> coltypes(ncols, vq9::T_TEXT);
  if (n_struct > 0) {
    for (size_t c = 0; c < ncols; ++c) coltypes[c] = int_ok[c] ? vq9::T_INT : dec_ok[c] ? vq9::T_DEC : vq9::T_TEXT;
  }
  const uint64_t nrg = n_struct > 0 ? (n_struct + cfg.rg - 1) / cfg.rg : 0;

  // Pass 3: rows into row groups, blocks compressed group by group.
  Bytes index, blocks, modes, verbatim;
  uint64_t nverbatim = 0;
  std::vector<ColumnCells> buf(ncols);
  uint64_t bufn = 0;
  // What the first group of each recent trial window found, per column.
  uint64_t group = 0;
  std::map<uint64_t, std::vector<columns::BackendTrial>> trials;
  auto flush = [&] {
    std::vector<Bytes> comp(ncols);
    const std::vector<columns::BackendTrial>* earlier = nullptr;
    if (!columns::runs_full_trial(group)) {
      trials.erase(trials.begin(), trials.lower_bound(columns::trial_followed(group)));
      auto it = trials.find(columns::trial_followed(group));
      if (it != trials.end()) earlier = &it->second;
    }
    std::vector<columns::BackendTrial>* found = nullptr;
    // A trial group with none following it only chooses for itself.
    if (columns::runs_full_trial(group) && group + 1 < nrg) {
      found = &trials[group];
      found->resize(ncols);
    }
    auto encode = [&](size_t c) {
      comp[c] = columns::encode_block(buf[c], cfg.block, earlier ? &(*earlier)[c] : nullptr,
                                      found ? &(*found)[c] : nullptr);
    };
    if (cfg.pool && ncols > 1) {
      std::vector<std::future<void>> futs;
      vq9::WaitOnExit<void> wait(futs);
      for (size_t c = 0; c < ncols; ++c) futs.push_back(cfg.pool->submit([&, c] { encode(c); }));
      for (auto& f : futs) f.get();
    } else {
      for (size_t c = 0; c < ncols; ++c) encode(c);
    }
    ++group;
    std::vector<std::string_view> cells;
    for (size_t c = 0; c < ncols; ++c) {
      keystone::append_varint(index, comp[c].size());
      if (coltypes[c] != vq9::T_TEXT) {
        cells.clear();
        for (size_t i = 0; i < buf[c].size(); ++i) cells.push_back(buf[c].cell(i));
        columns::encode_zonemap(coltypes[c], cells, index);
      }
      blocks += comp[c];
      buf[c] = ColumnCells();
    }
    bufn = 0;
  };
  {
    auto src = open();
    while (src->next(line)) {
      scan_value_spans(line, spans);
      if (is_structured(line, spans, modal)) {
        modes += '\x01';
        for (size_t c = 0; c < ncols; ++c) buf[c].add(clamp_slice(line, spans[c].first, spans[c].second));
        if (++bufn == cfg.rg) flush();
      } else {
        modes += '\x00';
        if (nverbatim++) verbatim += '\n';
        verbatim += line;
      }
    }
    if (bufn > 0) flush();
  }

  std::vector<std::string> names;
  for (size_t c = 0; c < ncols; ++c) names.push_back(field_name(modal[c], c));

  vq9::LinesResult res;
  Bytes meta;
  keystone::append_varint(meta, n);
  meta += cfg.trailing ? '\x01' : '\x00';
  keystone::append_varint(meta, ncols);
  keystone::append_varint(meta, cfg.rg);
  keystone::append_varint(meta, n_struct);
  keystone::append_varint(meta, nrg);
  for (int t : coltypes) meta += static_cast<char>(t);
  Bytes templ, paths;
  append_framed(templ, modal);
  append_framed(paths, names);
  res.streams.set("meta", std::move(meta));
  res.streams.set("template", std::move(templ));
  res.streams.set("paths", std::move(paths));
  res.streams.set("row_modes", std::move(modes));
  res.streams.set("verbatim", std::move(verbatim));
  res.streams.set("index", std::move(index));
  res.streams.set("blocks", std::move(blocks));

  vq9::Json& st = res.stats;
  st["rows"] = n;
  st["structured"] = n_struct;
  st["verbatim"] = nverbatim;
  st["columns"] = ncols;
  st["row_groups"] = nrg;
  st["row_group"] = cfg.rg;
  names.resize(std::min<size_t>(names.size(), 12));
  st["fields"] = names;
  return res;
}

Settings settings_of(const QueryableJSON& q, std::optional<int64_t> row_group, bool trailing) {
  Settings s;
  s.trailing = trailing;
  if (row_group && *row_group < 0) throw std::invalid_argument("row group must be positive");
  s.rg = static_cast<uint64_t>(row_group && *row_group > 0 ? *row_group : q.row_group());
  s.block = columns::block_options(QueryableJSON::block_preset, q.block_backend);
  s.pool = vq9::worker_count() > 1 ? vq9::spread_pool(q.pool) : nullptr;
  return s;
}

}  // namespace

void template_key(std::string_view line, const std::vector<Span>& spans, std::string& key) {
  key.clear();
  size_t prev = 0;
  for (const auto& [a, b] : spans) {
    std::string_view seg = clamp_slice(line, prev, a);
    keystone::append_varint(key, seg.size());
    key.append(seg);
    prev = b;
  }
  std::string_view last = clamp_slice(line, prev, line.size());
  keystone::append_varint(key, last.size());
  key.append(last);
}

vq9::EncodeResult QueryableJSON::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  return encode(input_path, max_lines, std::nullopt);
}

vq9::EncodeResult QueryableJSON::encode(const std::string& input_path, std::optional<int64_t> max_lines,
                                        std::optional<int64_t> row_group) {
  vq9::EncodeResult res;
  res.data = vq9::read_file(input_path);
  const bool trailing = !res.data.empty() && res.data.back() == '\n';
  if (!max_lines) {
    vq9::LinesResult lr = encode_bytes(res.data, row_group);
    res.streams = std::move(lr.streams);
    res.stats = std::move(lr.stats);
    return res;
  }
  std::vector<std::string_view> lines;
  {
    StreamLines all(columns::LineStream::from_memory(res.data));
    std::string_view l;
    while (all.next(l)) lines.push_back(l);
  }
  const auto total = static_cast<int64_t>(lines.size());
  const int64_t keep = *max_lines >= 0 ? std::min(*max_lines, total) : std::max<int64_t>(0, total + *max_lines);
  lines.resize(static_cast<size_t>(keep));
  Bytes raw;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) raw += '\n';
    raw += lines[i];
  }
  if (trailing) raw += '\n';
  vq9::LinesResult lr = encode_lines_source([&lines] { return std::make_unique<ListLines>(lines); },
                                            settings_of(*this, row_group, trailing));
  res.data = std::move(raw);
  res.streams = std::move(lr.streams);
  res.stats = std::move(lr.stats);
  return res;
}

vq9::LinesResult QueryableJSON::encode_bytes(BytesView data, std::optional<int64_t> row_group) {
  const bool trailing = !data.empty() && data.back() == '\n';
  return encode_lines_source([data] { return std::make_unique<StreamLines>(columns::LineStream::from_memory(data)); },
                             settings_of(*this, row_group, trailing));
}

namespace {

struct FileStamp {
  off_t size = 0;
  struct timespec mtime {};
  bool operator==(const FileStamp& o) const {
    return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileStamp stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw vq9::FileError(errno, path);
  return {st.st_size, st.st_mtim};
}

}  // namespace

vq9::LinesResult QueryableJSON::encode_streaming(const std::string& input_path, std::optional<int64_t> row_group) {
  const FileStamp before = stamp_of(input_path);
  bool trailing = false;
  {
    columns::LineStream probe(input_path);  // opens (and so checks) the file
    (void)probe;
  }
  if (before.size > 0) {
    Bytes last = vq9::read_file_range(input_path, static_cast<uint64_t>(before.size - 1), 1);
    trailing = last == "\n";
  }
  vq9::LinesResult lr =
      encode_lines_source([&input_path] { return std::make_unique<StreamLines>(columns::LineStream(input_path)); },
                          settings_of(*this, row_group, trailing));
  // Three passes only agree when the file stood still between them.
  if (!(stamp_of(input_path) == before)) throw std::runtime_error(input_path + ": input changed while it was encoded");
  lr.stats["streaming"] = true;
  return lr;
}

}  // namespace keyloom
