// The decoder and the block query of the queryable JSON codec.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numeric>
#include <stdexcept>

#include "codecs/colgrid/colgrid.h"
#include "codecs/columns/block.h"
#include "codecs/columns/block_predicates.h"
#include "codecs/columns/rows_out.h"
#include "codecs/columns/numeric.h"
#include "codecs/keyloom/keyloom.h"
#include "common/errors.h"
#include "common/utf8.h"

namespace keyloom {

namespace {

using columns::DecodedBlock;
using columns::NormPredicate;
using Tag = NormPredicate::Tag;

[[noreturn]] void bad(const std::string& what) { throw vq9::VQ9Error("qjson: " + what); }

std::string_view block_bytes(std::string_view blocks, const vq9::BlockEntry& e) {
  if (e.length > blocks.size() || e.offset > blocks.size() - e.length) bad("block outside the blocks stream");
  return blocks.substr(static_cast<size_t>(e.offset), static_cast<size_t>(e.length));
}

int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

// The value of a JSON string cell as UTF-8 bytes (escapes resolved, a
// surrogate pair joined, other bytes kept as they stand); false when the
// cell is not one well-formed JSON string.
bool json_string_value(std::string_view cell, std::string& out) {
  out.clear();
  if (cell.size() < 2 || cell.front() != '"' || cell.back() != '"') return false;
  const std::string_view in = cell.substr(1, cell.size() - 2);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '"') return false;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= in.size()) return false;
    switch (in[i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        int u = hex4(in, i + 1);
        if (u < 0) return false;
        i += 4;
        uint32_t cp = static_cast<uint32_t>(u);
        if (cp >= 0xD800 && cp < 0xDC00 && i + 2 < in.size() && in[i + 1] == '\\' && in[i + 2] == 'u') {
          int lo = hex4(in, i + 3);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
            i += 6;
          }
        }
        vq9::append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

Bytes QueryableJSON::decode(const StreamMap& streams) {
  Bytes whole;
  decode_pieces(streams, SIZE_MAX, [&whole](Bytes&& piece) { whole = std::move(piece); });
  return whole;
}

void QueryableJSON::decode_to(const StreamMap& streams, const std::function<void(Bytes&&)>& emit) {
  decode_pieces(streams, decode_piece, emit);
}

void QueryableJSON::decode_pieces(const StreamMap& streams, size_t piece, const std::function<void(Bytes&&)>& emit) {
  const Meta m = read_meta(streams.at("meta"));
  const std::vector<std::string> segs = parse_template(streams.at("template"));
  const std::vector<vq9::BlockEntry> entries = read_index(streams.at("index"), m);
  const std::string_view blocks = streams.at("blocks");
  const std::string_view verbatim = streams.at("verbatim");
  const std::string_view modes = streams.at("row_modes");
  const size_t ncols = static_cast<size_t>(m.ncols);
  if (!entries.empty() && segs.size() < ncols + 1) bad("template has fewer segments than columns + 1");

  Bytes out;
  uint64_t emitted = 0;  // bytes already handed to `emit`, never over max_output
  std::vector<DecodedBlock> dec(ncols);
  uint64_t g = 0;
  size_t row = 0, rows = 0;
  auto load_group = [&] {
    for (size_t c = 0; c < ncols; ++c)
      columns::decode_block_into(block_bytes(blocks, entries[static_cast<size_t>(g * m.ncols + c)]), true, dec[c],
                                 true);
    rows = ncols ? dec[0].size() : 0;
    for (size_t c = 1; c < ncols; ++c)
      if (dec[c].size() != rows) bad("inconsistent cell counts within a row group");
    row = 0;
    ++g;
  };
  size_t vpos = 0;  // start of the next verbatim line; npos once all are taken
  uint64_t vused = 0;
  for (size_t k = 0; k < modes.size(); ++k) {
    if (out.size() >= piece) {
      emitted += out.size();
      emit(std::move(out));
      out = Bytes();
    }
    if (k) out += '\n';
    if (modes[k] == '\x01') {
      while (row == rows) {
        if (g >= m.nrg) bad("row modes ask for more structured rows than stored");
        load_group();
      }
      for (size_t c = 0; c < ncols; ++c) {
        out += segs[c];
        out += dec[c].cell(row);
      }
      out += segs[ncols];
      ++row;
    } else {
      if (vpos == std::string_view::npos) bad("row modes ask for more verbatim lines than stored");
      size_t nl = verbatim.find('\n', vpos);
      out += verbatim.substr(vpos, nl == std::string_view::npos ? std::string_view::npos : nl - vpos);
      vpos = nl == std::string_view::npos ? std::string_view::npos : nl + 1;
      ++vused;
    }
    if (out.size() > max_output - emitted) bad("decoded output exceeds the ceiling");
  }
  // Every stored line has its place: leftovers mean the streams disagree.
  if (row < rows || (g < m.nrg && ncols > 0)) bad("structured rows left that the row modes never use");
  if (vpos != std::string_view::npos && !(vused == 0 && verbatim.empty()))
    bad("verbatim lines left that the row modes never use");
  if (m.trailing != 0) out += '\n';
  emit(std::move(out));
}

namespace {

// Narrows `mask` to the cells whose numeric value lies in [flo, fhi]; a cell
// that is not a number fails the query (std::invalid_argument).
void apply_frange(const DecodedBlock& b, const NormPredicate& p, std::vector<uint8_t>& mask) {
  // A block of decimals only, every mantissa an exact double: the block scan
  // compares mantissas with per-scale bounds found by this same division,
  // which gives the same cells without a division per cell.
  if (b.method == columns::M_DEC && b.num.empty() &&
      std::all_of(b.ivals.begin(), b.ivals.end(), [](int64_t m) { return std::abs(m) < (int64_t{1} << 53); })) {
    columns::apply(b, p, mask);
    return;
  }
  std::string scratch;
  for (size_t i = 0; i < b.size(); ++i) {
    if (!mask[i]) continue;
    double v;
    if (b.method == columns::M_INT && b.is_num(i)) {
      v = static_cast<double>(b.ivals[i]);
    } else if (b.method == columns::M_DEC && b.is_num(i) && std::abs(b.ivals[i]) < (int64_t{1} << 53)) {
      // Exact: both operands are exact doubles and the quotient is rounded once.
      v = static_cast<double>(b.ivals[i]) / static_cast<double>(columns::pow10_i64(b.scales[i]));
    } else {
      v = columns::as_float(b.cell_text(i, scratch));
    }
    mask[i] = v >= p.flo && v <= p.fhi;
  }
}

// The cell equals the value as it stands, without its CSV-style quotes, or as
// the value of a JSON string.
bool cell_equals(std::string_view cell, const std::string& want, std::string& scratch) {
  if (cell == want) return true;
  if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"') {
    if (colgrid::unquote(cell) == want) return true;
    if (json_string_value(cell, scratch) && scratch == want) return true;
  }
  return false;
}

void apply_equal(const DecodedBlock& b, const NormPredicate& p, std::vector<uint8_t>& mask) {
  std::string scratch, text;
  if (b.method == columns::M_DICT) {
    std::vector<uint8_t> hit(b.dict.size());
    for (size_t k = 0; k < b.dict.size(); ++k) hit[k] = cell_equals(b.dict_entry(k), p.value, scratch);
    for (size_t i = 0; i < b.size(); ++i)
      if (mask[i]) mask[i] = b.codes[i] < hit.size() && hit[b.codes[i]];
    return;
  }
  for (size_t i = 0; i < b.size(); ++i)
    if (mask[i]) mask[i] = cell_equals(b.cell_text(i, text), p.value, scratch);
}

}  // namespace

vq9::QueryResult QueryableJSON::query(const StreamMap& streams, const vq9::PredicateMap& where,
                                      const vq9::Projection& select, const vq9::ReadBlock& read_block) {
  const Meta m = read_meta(streams.at("meta"));
  const std::vector<vq9::BlockEntry> entries = read_index(streams.at("index"), m);
  const Bytes* blocks_p = streams.find("blocks");
  const std::string_view blocks = blocks_p ? std::string_view(*blocks_p) : std::string_view();
  const size_t ncols = static_cast<size_t>(m.ncols);
  std::vector<int> coltypes = m.coltypes;
  coltypes.resize(std::min(coltypes.size(), ncols));
  const columns::NormPredicates preds = columns::norm_block_predicates(where, coltypes, field_names(streams));

  // Predicate columns are read first; the rest of the projection only for
  // the row groups where some row matched.
  const columns::ScanColumns scan = columns::scan_columns(select, ncols, preds, "qjson");
  const std::vector<size_t>& proj = scan.proj;
  const std::vector<size_t>& first_cols = scan.first;
  const std::vector<size_t>& later_cols = scan.later;
  auto pos_of = [&](size_t c) { return scan.position(c); };
  const size_t nneeded = first_cols.size() + later_cols.size();

  uint64_t scanned = 0, blocks_read = 0, bytes_read = 0;
  // Row groups in flight: their blocks are read here, in file order, and
  // decoded, filtered and turned into result cells on the pool.
  struct GroupWork {
    uint64_t g = 0;
    std::vector<vq9::ByteBuffer> owned;  // blocks read_block gave, by position
    std::vector<std::string_view> raw;  // every needed block, by position
    std::vector<DecodedBlock> dec;      // by position: first_cols, then later_cols
    std::vector<uint8_t> mask;
    std::vector<uint32_t> rows;  // matching cells
    size_t n = 0;                // cells of the group
    // Few matches: the other columns' cells are picked from their blocks
    // instead of decoded blocks.
    bool pick = false;
    std::vector<vq9::ResultColumn::Chunk> out;  // by projected column
    std::atomic<int> state{0};                  // a Stage
    std::atomic<size_t> left{0};                // jobs of the other columns still running
  };
  // Where a group in flight stands.
  using enum ::columns::GroupStage;
  auto fetch = [&](GroupWork& w, size_t pos, size_t c) {
    const vq9::BlockEntry& e = entries[static_cast<size_t>(w.g * m.ncols + c)];
    if (read_block) {
      w.owned[pos] = read_block(e.offset, e.length);
      if (w.owned[pos].size() != e.length) bad("short block read");
      w.raw[pos] = w.owned[pos].view();
    } else {
      w.raw[pos] = block_bytes(blocks, e);
    }
    bytes_read += e.length;
    ++blocks_read;
  };
  // Decodes the block at position k.
  auto decode = [](GroupWork& w, size_t k) {
    columns::decode_block_into(w.raw[k], false, w.dec[k], true);
    w.owned[k] = vq9::ByteBuffer();
  };
  // Checks the cell counts of the blocks at positions [lo, hi) against the
  // group's (set by the first block).
  auto check_counts = [](GroupWork& w, size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; ++k) {
      if (k == 0) w.n = w.dec[0].size();
      if (w.dec[k].size() != w.n) bad("inconsistent cell counts within a row group");
    }
  };
  auto filter = [&](GroupWork& w) {
    for (size_t k = 0; k < first_cols.size(); ++k) decode(w, k);
    check_counts(w, 0, first_cols.size());
    w.mask.assign(w.n, 1);
    for (const auto& [c, p] : preds) {
      const DecodedBlock& b = w.dec[pos_of(static_cast<size_t>(c))];
      if (p.tag == Tag::Range)
        columns::apply(b, p, w.mask);
      else if (p.tag == Tag::FRange)
        apply_frange(b, p, w.mask);
      else
        apply_equal(b, p, w.mask);
    }
    columns::mask_rows(w.mask, 0, w.rows);
    // The predicate columns' result cells, while their blocks are at hand.
    w.out.assign(proj.size(), vq9::ResultColumn::Chunk());
    if (w.rows.empty()) return;
    for (size_t k = 0; k < proj.size(); ++k)
      if (pos_of(proj[k]) < first_cols.size())
        columns::fill_chunk(w.dec[pos_of(proj[k])], w.rows, 0, w.rows.size(), w.out[k], false);
  };
  // After filtering: the result cells of the block at position `pos` (one of
  // later_cols), picked or decoded, for every projected use of its column.
  auto fill_later = [&](GroupWork& w, size_t pos) {
    if (w.pick) {
      std::vector<vq9::ResultColumn::Chunk> parts;
      const uint64_t n = columns::pick_chunks(w.raw[pos], true, w.rows, w.rows.size(), parts, false);
      if (n != w.n) bad("inconsistent cell counts within a row group");
      w.owned[pos] = vq9::ByteBuffer();
      for (size_t k = 0; k < proj.size(); ++k)
        if (pos_of(proj[k]) == pos) w.out[k] = scan.last_use[k] ? std::move(parts.at(0)) : parts.at(0);
      return;
    }
    decode(w, pos);
    if (w.dec[pos].size() != w.n) bad("inconsistent cell counts within a row group");
    for (size_t k = 0; k < proj.size(); ++k)
      if (pos_of(proj[k]) == pos) columns::fill_chunk(w.dec[pos], w.rows, 0, w.rows.size(), w.out[k], false);
  };
  // Without predicates: every row, once all blocks are decoded.
  auto materialize = [&](GroupWork& w) {
    check_counts(w, 0, nneeded);
    w.rows.resize(w.n);
    std::iota(w.rows.begin(), w.rows.end(), uint32_t{0});
    w.out.resize(proj.size());
    for (size_t k = 0; k < proj.size(); ++k)
      columns::fill_chunk(w.dec[pos_of(proj[k])], w.rows, 0, w.rows.size(), w.out[k], false);
  };

  const size_t workers = vq9::worker_count();
  vq9::ThreadPool* spread = workers > 1 ? vq9::spread_pool(pool) : nullptr;
  // Row groups in flight: a window that slides over the file. Blocks are
  // read here, in file order; each group's predicate columns are decoded and
  // filtered by one job, and as soon as any group is filtered the blocks of
  // its other columns are read and each handed to a job of its own, while
  // further groups are filtered. Results are taken in group order once a
  // group's last job is done, so the pool never drains between batches.
  // Groups of fewer rows than 65,536 get a wider window (in groups), so
  // that about as many rows are in flight whatever the group size.
  const size_t window_size = spread ? workers * 4 * columns::window_widening(m.rg) : 1;
  std::vector<vq9::ResultColumn> columns(proj.size());
  size_t nrows = 0;
  uint64_t g = 0;
  std::deque<GroupWork> window;                      // outlives every job that refers to it
  std::vector<std::vector<DecodedBlock>> spare_dec;  // decoded blocks of retired groups: their memory is reused
  std::mutex mu;
  std::condition_variable cv;
  vq9::TaskGroup tasks(spread);
  auto set_stage = [&](GroupWork& w, ::columns::GroupStage s) {
    {
      std::lock_guard<std::mutex> lock(mu);
      w.state = s;
    }
    cv.notify_all();
  };
  // Ends a job of the other columns (a failure is recorded first); the
  // group's last one makes the result cells of a scan without predicates and
  // marks the group done.
  auto later_job = [&](GroupWork& w, size_t pos) {
    try {
      if (!preds.empty())
        fill_later(w, pos);
      else
        decode(w, pos);
    } catch (...) {
      tasks.fail(std::current_exception());
    }
    if (w.left.fetch_sub(1) != 1) return;
    if (preds.empty() && !tasks.failed()) {
      try {
        materialize(w);
      } catch (...) {
        tasks.fail(std::current_exception());
      }
    }
    set_stage(w, kDone);
  };
  // The next row group the zone maps leave, started: its predicate columns
  // read and their job queued. False when no group is left.
  auto start_next = [&]() -> bool {
    for (; g < m.nrg; ++g) {
      auto entry = [&](size_t c) -> const vq9::BlockEntry& { return entries[static_cast<size_t>(g * m.ncols + c)]; };
      bool skip = false;
      for (const auto& [c, p] : preds) {
        const vq9::BlockEntry& e = entry(static_cast<size_t>(c));
        if (p.tag == Tag::Range) {
          if (const auto* lo = std::get_if<int64_t>(&e.zmin)) {
            if (std::get<int64_t>(e.zmax) < p.ilo || *lo > p.ihi) skip = true;
          }
        } else if (p.tag == Tag::FRange) {
          if (const auto* lo = std::get_if<double>(&e.zmin)) {
            if (std::get<double>(e.zmax) < p.flo || *lo > p.fhi) skip = true;
          }
        }
        if (skip) break;
      }
      if (skip) continue;
      ++scanned;
      if (nneeded == 0) continue;  // no column asked for: no row either
      GroupWork& w = window.emplace_back();
      w.g = g++;
      w.owned.clear();
      w.owned.resize(nneeded);
      w.raw.assign(nneeded, std::string_view());
      if (!spare_dec.empty()) {
        w.dec = std::move(spare_dec.back());
        spare_dec.pop_back();
      }
      w.dec.resize(nneeded);
      if (first_cols.empty()) {
        w.state = kFiltered;
        return true;
      }
      for (size_t k = 0; k < first_cols.size(); ++k) fetch(w, k, first_cols[k]);
      tasks.run([&filter, &set_stage, &tasks, &w] {
        try {
          filter(w);
        } catch (...) {
          tasks.fail(std::current_exception());  // seen before the group moves on
        }
        set_stage(w, kFiltered);
      });
      return true;
    }
    return false;
  };
  // A filtered group: the blocks of its other columns read, and a job queued
  // for each.
  auto launch = [&](GroupWork& w) {
    w.state = kLaunched;
    if (tasks.failed() || later_cols.empty() || (!preds.empty() && w.rows.empty())) {
      if (!tasks.failed() && preds.empty()) materialize(w);
      w.state = kDone;
      return;
    }
    w.pick = !preds.empty() && columns::few_matches(w.rows.size(), w.n);
    w.left = later_cols.size();
    for (size_t k = 0; k < later_cols.size(); ++k) {
      const size_t pos = first_cols.size() + k;
      fetch(w, pos, later_cols[k]);
      tasks.run([&later_job, &w, pos] { later_job(w, pos); });
    }
  };
  auto retire = [&](GroupWork& w) {
    if (!w.rows.empty()) {
      nrows += w.rows.size();
      for (size_t k = 0; k < proj.size(); ++k) columns[k].append(std::move(w.out[k]));
    }
    spare_dec.push_back(std::move(w.dec));
  };
  ::columns::drive_group_window(window, window_size, tasks, mu, cv, start_next, launch, retire);
  vq9::QueryResult res;
  res.rows = vq9::ResultRows(std::move(columns), nrows);
  res.set_scan_stats(scanned, m.nrg, blocks_read, bytes_read, blocks.size());
  return res;
}

}  // namespace keyloom
