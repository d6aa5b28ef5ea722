#include "codecs/colgrid/encoder.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "codecs/colgrid/format.h"
#include "codecs/colgrid/record.h"
#include "codecs/columns/checksum.h"
#include "codecs/columns/numeric.h"
#include "common/errors.h"
#include "common/queryable.h"
#include "common/thread_pool.h"

namespace colgrid {

namespace {

// Lines longer than this are verbatim.
constexpr size_t kMaxRowBytes = size_t{64} << 20;

// One physical line at a time, with its record parse.
class RecordReader {
 public:
  RecordReader(LineStream stream, const EncoderConfig& cfg)
      : s_(std::move(stream)), delim_(cfg.delim), quote_aware_(cfg.quote_aware), quotes_(quotes_usable(cfg.delim)) {}

  // Advances to the next line; false after the last. The empty piece after
  // a final "\n" is not a line.
  bool next() {
    std::string_view piece;
    if (!s_.next(piece)) return false;
    if (s_.last() && piece.empty() && count_ > 0) {
      trailing_ = true;
      return false;
    }
    ++count_;
    line = piece;
    cr = !line.empty() && line.back() == '\r';
    body = cr ? line.substr(0, line.size() - 1) : line;
    parse();
    return true;
  }

  bool trailing() const { return trailing_; }
  uint64_t index() const { return count_ - 1; }
  // Lines that are records of more than MAX_COLUMNS fields (kept verbatim).
  uint64_t too_wide() const { return too_wide_; }

  std::string_view line;  // the whole line
  std::string_view body;  // without a final "\r"
  bool cr = false;
  bool record = false;  // fields hold the line's record; false: the line is verbatim
  std::vector<Field> fields;

 private:
  void parse() {
    record = false;
    if (open_) {  // inside a quoted field that began on an earlier line
      open_ = quote_open_after(line, delim_, true);
      return;
    }
    if (line.size() > kMaxRowBytes) return;  // kept whole: no cell may outgrow a block
    if (quotes_ && body.find('"') != std::string_view::npos) {
      ParseResult r = parse_quoted(body, delim_, fields, scratch_, MAX_COLUMNS);
      if (r == ParseResult::Ok) {
        record = true;
        return;
      }
      if (r == ParseResult::TooWide) {
        ++too_wide_;
        return;
      }
      if (quote_aware_) {
        if (r == ParseResult::OpenQuote) open_ = quote_open_after(line, delim_, false);
        return;
      }
    }
    ParseResult r = split_plain(body, delim_, fields, MAX_COLUMNS);
    record = r == ParseResult::Ok;
    too_wide_ += r == ParseResult::TooWide;
  }

  LineStream s_;
  std::string delim_;
  bool quote_aware_;
  bool quotes_;
  bool open_ = false;
  bool trailing_ = false;
  uint64_t count_ = 0;
  uint64_t too_wide_ = 0;
  std::string scratch_;
};

struct ColStats {
  uint64_t nonempty = 0, ints = 0, decs = 0;
  size_t minlen = std::numeric_limits<size_t>::max(), maxlen = 0;

  void add(std::string_view c) {
    if (c.empty()) return;
    ++nonempty;
    minlen = std::min(minlen, c.size());
    maxlen = std::max(maxlen, c.size());
    char f = c[0];
    if (!((f >= '0' && f <= '9') || f == '-' || f == '+' || f == '.')) return;
    if (is_canonical_int(c)) {
      ++ints;
      ++decs;
    } else if (decimal_syntax(c)) {
      ++decs;
    }
  }
  void merge(const ColStats& o) {
    nonempty += o.nonempty;
    ints += o.ints;
    decs += o.decs;
    minlen = std::min(minlen, o.minlen);
    maxlen = std::max(maxlen, o.maxlen);
  }
  // Numeric when at least 90% of the non-empty cells are numbers.
  uint8_t type() const {
    if (nonempty == 0) return vq9::T_TEXT;
    if (ints * 10 >= nonempty * 9) return vq9::T_INT;
    if (decs * 10 >= nonempty * 9) return vq9::T_DEC;
    return vq9::T_TEXT;
  }
};

struct Analysis {
  uint64_t nlines = 0;
  uint64_t too_wide = 0;  // records wider than MAX_COLUMNS
  bool trailing = false;
  std::map<size_t, uint64_t> hist;  // field count -> records
  uint64_t records = 0, record_bytes = 0;
  std::vector<ColStats> cols;
  bool first_record = false;  // line 0 is a non-empty record
  std::vector<std::string> first;
  std::vector<ColStats> first_stats;
};

Analysis analyze(RecordReader& rd) {
  Analysis a;
  while (rd.next()) {
    ++a.nlines;
    if (!rd.record || rd.body.empty()) continue;
    const size_t f = rd.fields.size();
    ++a.hist[f];
    ++a.records;
    a.record_bytes += rd.line.size() + 1;
    std::vector<ColStats>* target = &a.cols;
    if (rd.index() == 0) {
      a.first_record = true;
      for (auto& fld : rd.fields) a.first.emplace_back(fld.text);
      target = &a.first_stats;
    }
    if (target->size() < f) target->resize(f);
    for (size_t c = 0; c < f; ++c) (*target)[c].add(rd.fields[c].text);
  }
  a.trailing = rd.trailing();
  a.too_wide = rd.too_wide();
  return a;
}

// The widest field count that at least 1% of the records have.
uint64_t choose_ncols(const Analysis& a) {
  if (a.records == 0) return 0;
  uint64_t best = 0, modal = 0, modal_n = 0;
  for (auto [f, n] : a.hist) {
    if (n * 100 >= a.records) best = std::max<uint64_t>(best, f);
    if (n > modal_n) modal = f, modal_n = n;
  }
  return best ? best : modal;
}

// A first record whose cells are not numbers where the rest of their
// numeric columns are (or whose length breaks a fixed-length text column)
// is a header.
bool detect_header(const Analysis& a, uint64_t ncols) {
  if (!a.first_record || a.first.size() != ncols || a.records < 2) return false;
  int votes = 0;
  for (size_t c = 0; c < ncols; ++c) {
    const std::string& h = a.first[c];
    if (c >= a.cols.size() || h.empty()) continue;
    const ColStats& st = a.cols[c];
    switch (st.type()) {
      case vq9::T_INT:
        votes += is_canonical_int(h) ? -1 : 1;
        break;
      case vq9::T_DEC:
        votes += decimal_syntax(h) ? -1 : 1;
        break;
      default:
        if (st.nonempty > 0 && st.minlen == st.maxlen && h.size() != st.minlen) ++votes;
    }
  }
  return votes > 0;
}

// Rows per row group at default settings: 1/64 of the rows, so that a query
// of a narrow range reads a small share of a large table, within 1 to 8 MiB
// of row text (smaller blocks compress markedly worse, larger ones cost
// memory and make every read coarse). Tables of 8 to 64 MiB of row text get
// 1/128 of their rows per group instead, without the 1 MiB floor: they pack
// into files of a few MiB, and a 1% range must stay within three small
// groups to keep the whole query a few percent of the file. Below 8 MiB the
// floor keeps the blocks large enough to compress well, except in tables of
// many short rows: once there are rows for kFewestGroups groups of
// kMinGroupRows, the floor is kMinGroupRows rows instead, so a 1% range
// reads one or two groups of at most 1/32 of the rows (a few percent more
// container). Tables of kFineFrom records up to that may take groups of the
// power of two below 1/32 of their rows the same way, where those cost
// little (see fine_groups_pay); tables of fewer rows would pay far more for
// the same share. A power of two, so tables of similar rows share a size.
constexpr uint64_t kMaxGroupBytes = uint64_t{8} << 20;
constexpr uint64_t kMinGroupBytes = uint64_t{1} << 20;
constexpr uint64_t kMidTableBytes = uint64_t{8} << 20;
constexpr uint64_t kLargeTableBytes = uint64_t{64} << 20;
constexpr uint64_t kMaxGroupRows = uint64_t{1} << 20;
constexpr uint64_t kMinGroupRows = 2048;
constexpr uint64_t kFewestGroups = 32;
constexpr uint64_t kFineFrom = 20000;

uint64_t floor_pow2(uint64_t v) {
  uint64_t p = 1;
  while (p * 2 <= v) p *= 2;
  return p;
}

struct GroupChoice {
  uint64_t rg;    // rows per group
  uint64_t fine;  // smaller groups the table may take instead (0: none)
};

GroupChoice choose_rg(const Analysis& a, const EncoderConfig& cfg) {
  if (cfg.row_group && *cfg.row_group > 0) return {static_cast<uint64_t>(*cfg.row_group), 0};
  const uint64_t avg = a.records ? std::max<uint64_t>(1, a.record_bytes / a.records) : 64;
  const bool mid = a.record_bytes >= kMidTableBytes && a.record_bytes < kLargeTableBytes;
  const uint64_t groups = mid ? 128 : 64;
  const uint64_t hi = kMaxGroupBytes / avg;
  uint64_t lo = mid ? 1 : std::max<uint64_t>(1, kMinGroupBytes / avg);
  if (!mid && a.records / kFewestGroups >= kMinGroupRows) lo = std::min(lo, kMinGroupRows);
  auto pick = [&](uint64_t floor) {
    return std::min(floor_pow2(std::clamp(a.records / groups, floor, std::max(floor, hi))), kMaxGroupRows);
  };
  const uint64_t rg = pick(lo);
  uint64_t fine = 0;
  if (!mid && a.records >= kFineFrom) fine = pick(std::min(lo, floor_pow2(a.records / kFewestGroups)));
  return {rg, fine < rg ? fine : 0};
}

// ---- build pass ---------------------------------------------------------------

// One record's cells into the columns, a field the record lacks as missing.
void add_cells(std::vector<ColumnCells>& cols, const std::vector<Field>& fields) {
  for (size_t c = 0; c < cols.size(); ++c) {
    if (c < fields.size())
      cols[c].add(fields[c].text, fields[c].quoted ? F_QUOTED : 0);
    else
      cols[c].add(std::string_view(), F_MISSING);
  }
}

struct BlockOut {
  std::string block;
  std::string bloom;
  Zone zone;
  columns::BackendTrial trial;  // what the back-end trial found (trial groups)
};

Zone compute_zone(const ColumnCells& cells, int type, size_t first) {
  Zone z;
  z.type = type;
  const size_t n = cells.size();
  if (type == vq9::T_INT) {
    z.imin = INT64_MAX;
    z.imax = INT64_MIN;
    for (size_t i = first; i < n; ++i) {
      int64_t v;
      if (!(cells.flags(i) & F_MISSING) && parse_canonical_int(cells.cell(i), v)) {
        z.imin = std::min(z.imin, v);
        z.imax = std::max(z.imax, v);
      }
    }
  } else if (type == vq9::T_DEC) {
    z.dmin = HUGE_VAL;
    z.dmax = -HUGE_VAL;
    for (size_t i = first; i < n; ++i) {
      double v;
      if (!(cells.flags(i) & F_MISSING) && decimal_value(cells.cell(i), v)) {
        z.dmin = std::min(z.dmin, v);
        z.dmax = std::max(z.dmax, v);
      }
    }
  } else {
    std::string_view lo, hi;
    for (size_t i = first; i < n; ++i) {
      if (cells.flags(i) & F_MISSING) continue;
      std::string_view c = cells.cell(i);
      if (!z.has_text) {
        lo = hi = c;
        z.has_text = true;
      } else {
        if (c < lo) lo = c;
        if (c > hi) hi = c;
      }
    }
    if (z.has_text) {
      z.tmin.assign(lo.substr(0, TEXT_ZONE_MAX));
      z.tmax.assign(hi.substr(0, TEXT_ZONE_MAX));
      z.tmax_cut = hi.size() > TEXT_ZONE_MAX;
    }
  }
  return z;
}

std::string compute_bloom(const ColumnCells& cells, size_t first) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> values;
  for (size_t i = first; i < cells.size(); ++i) {
    if (cells.flags(i) & F_MISSING) continue;
    if (seen.insert(cells.cell(i)).second) values.push_back(cells.cell(i));
  }
  return bloom_build(values);
}

class GroupWriter {
 public:
  // `rg`: data rows per group. `records`: the records the table holds,
  // which tells whether a trial group has others following it (a wrong
  // count costs only speed). With `hold`, blocks are kept in `blocks` even
  // where the settings name a sink, until release().
  GroupWriter(const Meta& meta, uint64_t rg, const EncoderConfig& cfg, const BlockOptions& block,
              vq9::ThreadPool* pool, uint64_t records, bool hold = false)
      : meta_(meta),
        rg_(rg),
        cfg_(cfg),
        block_(block),
        pool_(pool),
        records_(records),
        hold_(hold),
        cols_(meta.ncols) {
    size_t per_group = pool ? (pool->size() + meta.ncols - 1) / std::max<uint64_t>(meta.ncols, 1) : 0;
    max_pending_ = std::max<size_t>(2, per_group + 1);
  }

  void add_row(const std::vector<Field>& fields, bool header) {
    add_cells(cols_, fields);
    if (header) {
      has_header_ = true;
    } else if (++data_rows_ == rg_) {
      flush();
    }
  }

  // Writes the partial last group, waits for every block.
  void finish() {
    if (data_rows_ > 0 || has_header_) flush();
    drain(0);
  }

  // Waits for every block sent so far.
  void settle() { drain(0); }

  // Bytes written so far: blocks and index entries.
  uint64_t written_bytes() const { return blocks.size() + index.size(); }

  // Hands the blocks held so far to the sink, and every later one as it is
  // written.
  void release() {
    hold_ = false;
    if (cfg_.block_sink && !blocks.empty()) {
      cfg_.block_sink(blocks);
      blocks.clear();
    }
  }

  uint64_t groups() const { return groups_; }
  std::string index;
  std::string blocks;

 private:
  void flush() {
    const size_t skip = has_header_ ? 1 : 0;
    const uint64_t group = groups_;
    const bool full_trial = columns::runs_full_trial(group);
    // A trial group with none following it only chooses for itself.
    const bool learns = full_trial && (group + 1) * rg_ < records_;
    if (!full_trial) {
      // The trial group this one follows is written first (groups are
      // written in order, so the choice never depends on which job finished
      // first); only the window's second group waits for it.
      const uint64_t followed = columns::trial_followed(group);
      while (written_ <= followed && !pending_.empty()) drain(pending_.size() - 1);
      trials_.erase(trials_.begin(), trials_.lower_bound(followed));
    }
    const std::vector<columns::BackendTrial>* earlier = full_trial ? nullptr : &trials_.at(columns::trial_followed(group));
    std::vector<std::future<BlockOut>> futs;
    std::vector<BlockOut> done;
    for (size_t c = 0; c < cols_.size(); ++c) {
      auto cells = std::make_shared<ColumnCells>(std::move(cols_[c]));
      cols_[c] = ColumnCells();
      int type = meta_.coltypes[c];
      bool bloom = cfg_.bloom;
      BlockOptions opt = block_;
      std::optional<columns::BackendTrial> hint;
      if (earlier) hint = (*earlier)[c];
      auto job = [cells, type, skip, bloom, opt, hint, learns] {
        BlockOut out;
        out.block = encode_block(*cells, opt, hint ? &*hint : nullptr, learns ? &out.trial : nullptr);
        out.zone = compute_zone(*cells, type, skip);
        if (bloom) out.bloom = compute_bloom(*cells, skip);
        return out;
      };
      if (pool_)
        futs.push_back(pool_->submit(std::move(job)));
      else
        done.push_back(job());
    }
    ++groups_;
    data_rows_ = 0;
    has_header_ = false;
    if (pool_) {
      pending_.push_back(std::move(futs));
      drain(max_pending_);
    } else {
      write(done);
    }
  }

  void drain(size_t keep) {
    while (pending_.size() > keep) {
      std::vector<BlockOut> outs;
      for (auto& f : pending_.front()) outs.push_back(f.get());
      pending_.pop_front();
      write(outs);
    }
  }

  void write(std::vector<BlockOut>& outs) {
    const uint64_t group = written_++;
    if (columns::runs_full_trial(group)) {
      std::vector<columns::BackendTrial>& found = trials_[group];
      for (auto& o : outs) found.push_back(o.trial);
    }
    for (auto& o : outs) {
      write_entry(index, o.block.size(), cfg_.bloom, o.bloom.size(), o.zone);
      if (cfg_.block_sink && !hold_) {
        cfg_.block_sink(o.block);
        cfg_.block_sink(o.bloom);
      } else {
        blocks += o.block;
        blocks += o.bloom;
      }
    }
  }

  const Meta& meta_;
  const uint64_t rg_;
  const EncoderConfig& cfg_;
  const BlockOptions block_;
  vq9::ThreadPool* pool_;
  const uint64_t records_;
  bool hold_;
  std::vector<ColumnCells> cols_;
  uint64_t data_rows_ = 0;
  bool has_header_ = false;
  uint64_t groups_ = 0;
  uint64_t written_ = 0;  // groups written so far
  // What the first group of recent trial windows found, per column.
  std::map<uint64_t, std::vector<columns::BackendTrial>> trials_;
  size_t max_pending_ = 2;
  std::deque<std::vector<std::future<BlockOut>>> pending_;
};

// Whether a line goes into the row groups (else it is kept verbatim).
bool structured_row(const RecordReader& rd, const Meta& meta) {
  if (!rd.record || meta.ncols == 0 || (rd.body.empty() && meta.ncols != 1)) return false;
  const size_t f = rd.fields.size();
  return f == meta.ncols || (meta.ncols >= 2 && f >= 2 && f < meta.ncols);
}

// Groups of `fine` rows are taken instead of groups of `usual` rows when
// they make the container at most kFineGroupCost percent larger. The rows of
// the first usual group (the header with them) go through a writer of each
// size, just as the table would be written, which shows what the smaller
// blocks lose (entropy tables and framing per block, matches across rows
// that a smaller block no longer holds) and what their index entries cost.
// The writer taken goes on with the rest of the table, so the trial costs
// only the other size's encode of those rows. Deterministic: the same rows
// and settings every time, whatever the pool.
constexpr uint64_t kFineGroupCost = 4;

struct TrialWriter {
  std::unique_ptr<GroupWriter> writer;
  uint64_t fed = 0;   // structured lines it holds already (the header included)
  bool fine = false;  // whether it writes the smaller groups
};

TrialWriter try_fine_groups(const std::function<LineStream()>& open, const EncoderConfig& cfg, const Meta& meta,
                            uint64_t fine, uint64_t usual, const BlockOptions& opt, vq9::ThreadPool* pool,
                            uint64_t records) {
  BlockOptions fine_opt = opt;
  fine_opt.fine_groups = true;
  auto coarse = std::make_unique<GroupWriter>(meta, usual, cfg, opt, pool, records, true);
  auto small = std::make_unique<GroupWriter>(meta, fine, cfg, fine_opt, pool, records, true);
  uint64_t taken = 0, fed = 0;
  RecordReader rd(open(), cfg);
  while (taken < usual && rd.next()) {
    if (!structured_row(rd, meta)) continue;
    const bool header = meta.header && rd.index() == 0;
    coarse->add_row(rd.fields, header);
    small->add_row(rd.fields, header);
    ++fed;
    if (!header) ++taken;
  }
  // A table of less than one usual group is written whole by both.
  if (taken < usual) {
    coarse->finish();
    small->finish();
  }
  coarse->settle();
  small->settle();
  TrialWriter out;
  out.fed = fed;
  out.fine = small->written_bytes() * 100 <= coarse->written_bytes() * (100 + kFineGroupCost);
  out.writer = std::move(out.fine ? small : coarse);
  out.writer->release();
  return out;
}

vq9::Json type_names(const std::vector<uint8_t>& types) {
  vq9::Json out = vq9::Json::array();
  for (size_t i = 0; i < types.size(); ++i)
    out.push_back(types[i] == vq9::T_INT ? "int" : types[i] == vq9::T_DEC ? "dec" : "text");
  return out;
}

}  // namespace

// Tables under 8 MiB of row text are a few blocks per column: "auto" spends
// a little more encode work on them (see zstd_level in block.cpp).
BlockOptions block_options(const Analysis& a, const EncoderConfig& cfg) {
  BlockOptions o = cfg.block;
  if (a.record_bytes < kMidTableBytes) o.small_table = true;
  return o;
}

vq9::LinesResult encode_source(const std::function<LineStream()>& open, const EncoderConfig& cfg) {
  if (cfg.delim.empty() || cfg.delim.size() > 64) throw std::invalid_argument("delimiter must be 1 to 64 bytes");
  if (cfg.row_group && *cfg.row_group < 0) throw std::invalid_argument("row group must be positive");
  if (cfg.row_group && static_cast<uint64_t>(*cfg.row_group) >= MAX_BLOCK_CELLS)
    throw std::invalid_argument("row group too large (at most " + std::to_string(MAX_BLOCK_CELLS - 1) + " rows)");

  // Pass 1: column count, header, types, row-group size.
  Analysis a;
  {
    RecordReader rd(open(), cfg);
    a = analyze(rd);
  }
  Meta meta;
  meta.nlines = a.nlines;
  meta.trailing = a.trailing;
  meta.delim = cfg.delim;
  meta.bloom = cfg.bloom;
  meta.quote_aware = cfg.quote_aware;
  // Records too wide to store are kept verbatim like any line that does not
  // fit; but when they are as common as a column count would need to be to
  // set the schema, the table itself is too wide and no schema would match
  // its rows.
  if (a.too_wide > 0 && a.too_wide * 100 >= a.records + a.too_wide)
    throw vq9::VQ9Error("qcolumnar: the table has records of more than " + std::to_string(MAX_COLUMNS) +
                        " fields; a queryable table holds at most " + std::to_string(MAX_COLUMNS) +
                        " columns (compress it with another codec)");
  meta.ncols = choose_ncols(a);
  // A header the caller vouches for must be a record with every column.
  if (cfg.header)
    meta.header = *cfg.header && a.first_record && a.first.size() == meta.ncols;
  else
    meta.header = detect_header(a, meta.ncols);
  if (!meta.header && a.first_record) {
    if (a.cols.size() < a.first_stats.size()) a.cols.resize(a.first_stats.size());
    for (size_t c = 0; c < a.first_stats.size(); ++c) a.cols[c].merge(a.first_stats[c]);
  }
  for (size_t c = 0; c < meta.ncols; ++c) meta.coltypes.push_back(c < a.cols.size() ? a.cols[c].type() : vq9::T_TEXT);
  const GroupChoice groups = choose_rg(a, cfg);
  meta.rg = groups.rg;
  vq9::ThreadPool* pool = vq9::worker_count() > 1 && meta.ncols > 0 ? vq9::spread_pool(cfg.pool) : nullptr;
  const BlockOptions block = block_options(a, cfg);
  std::unique_ptr<GroupWriter> writer;
  uint64_t fed = 0;  // structured lines the writer holds already
  if (groups.fine && meta.ncols > 0) {
    TrialWriter t = try_fine_groups(open, cfg, meta, groups.fine, groups.rg, block, pool, a.records);
    if (t.fine) meta.rg = groups.fine;
    writer = std::move(t.writer);
    fed = t.fed;
  } else {
    writer = std::make_unique<GroupWriter>(meta, meta.rg, cfg, block, pool, a.records);
  }
  GroupWriter& gw = *writer;

  // Pass 2: rows into groups, blocks on the pool.
  std::vector<std::pair<uint8_t, uint64_t>> runs;
  std::string verbatim;
  uint64_t nverbatim = 0, nstruct = 0, lines = 0;
  auto push_kind = [&runs](uint8_t k) {
    if (!runs.empty() && runs.back().first == k)
      ++runs.back().second;
    else
      runs.emplace_back(k, 1);
  };
  {
    RecordReader rd(open(), cfg);
    while (rd.next()) {
      ++lines;
      if (structured_row(rd, meta)) {
        bool is_header = meta.header && rd.index() == 0;
        if (nstruct >= fed) gw.add_row(rd.fields, is_header);
        ++nstruct;
        push_kind(rd.cr ? K_ROW_CR : K_ROW);
      } else {
        if (nverbatim++) verbatim += '\n';
        verbatim += rd.line;
        push_kind(K_VERBATIM);
      }
    }
    if (lines != a.nlines || rd.trailing() != a.trailing)
      throw std::runtime_error("qcolumnar: the input changed while it was being encoded");
  }
  gw.finish();
  meta.n_struct = nstruct;
  meta.nrg = gw.groups();
  if (meta.header && nstruct == 0) throw std::logic_error("qcolumnar: header without rows");

  vq9::LinesResult res;
  bool uniform = runs.size() == 1 && runs[0].first != K_VERBATIM;
  meta.default_kind = uniform ? runs[0].first : K_ROW;
  meta.has_rows = !uniform;
  meta.has_verbatim = !verbatim.empty();
  res.streams.set("meta", write_meta(meta));
  seal(gw.index);
  res.streams.set("index", std::move(gw.index));
  if (meta.has_rows) res.streams.set("rows", write_rows(runs));
  if (meta.has_verbatim) {
    seal(verbatim);
    res.streams.set("verbatim", std::move(verbatim));
  }
  if (!cfg.block_sink) res.streams.set("blocks", std::move(gw.blocks));

  vq9::Json& st = res.stats;
  st["rows"] = meta.nlines;
  st["structured"] = meta.n_struct;
  st["verbatim"] = nverbatim;
  st["columns"] = meta.ncols;
  st["row_groups"] = meta.nrg;
  st["row_group"] = meta.rg;
  st["header"] = meta.header;
  st["coltypes"] = type_names(meta.coltypes);
  return res;
}

}  // namespace colgrid
