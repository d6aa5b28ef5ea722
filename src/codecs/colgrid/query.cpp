// QueryableColumnar::query and predicate normalisation: zone maps and bloom
// filters skip row groups, predicate columns are read first, and the other
// projected columns of a group are read only when some row of it matched.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>

#include "codecs/colgrid/colgrid.h"
#include "codecs/colgrid/format.h"
#include "codecs/columns/block.h"
#include "codecs/columns/rows_out.h"
#include "common/errors.h"

namespace colgrid {

namespace {

using Tag = NormPredicate::Tag;

[[noreturn]] void bad(const std::string& what) { throw vq9::VQ9Error("qcolumnar: " + what); }

// Decoded blocks of finished row groups, kept by column and handed to the
// jobs that decode that column's block of the next groups, so that their
// large arrays (of the same kind and about the same size) do not come back
// from the allocator as fresh, zero-filled, page-faulting memory for every
// block. Blocks are taken on the pool's threads and given back by the
// thread that collects the results, hence the lock.
class SpareBlocks {
 public:
  SpareBlocks(size_t ncols, size_t keep_per_column) : spare_(ncols), keep_(keep_per_column) {}
  DecodedBlock take(size_t col) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& s = spare_[col];
    if (s.empty()) return DecodedBlock();
    DecodedBlock d = std::move(s.back());
    s.pop_back();
    return d;
  }
  // blocks[k] is a block of column cols[k].
  void give(std::vector<DecodedBlock>& blocks, const std::vector<size_t>& cols) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t k = 0; k < blocks.size() && k < cols.size(); ++k)
      if (blocks[k].n && spare_[cols[k]].size() < keep_) spare_[cols[k]].push_back(std::move(blocks[k]));
    blocks.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<DecodedBlock>> spare_;
  size_t keep_;
};

// A block's bytes: a view into the in-memory stream, or bytes read_block gave.
struct Fetched {
  bool from_reader = false;
  vq9::ByteBuffer owned;
  std::string_view mem;
  std::string_view view() const { return from_reader ? owned.view() : mem; }
};

}  // namespace

NormPredicates QueryableColumnar::norm_predicates(const vq9::PredicateMap& predicates,
                                                  const std::vector<int>& coltypes) {
  return columns::norm_predicates(predicates, coltypes);
}

vq9::QueryResult QueryableColumnar::query(const vq9::StreamMap& streams, const vq9::PredicateMap& where,
                                          const vq9::Projection& select, const vq9::ReadBlock& read_block) {
  const Meta m = read_meta(streams.at("meta"));
  const std::vector<Entry> entries = read_index(streams.at("index"), m);
  const Bytes* blocks_p = streams.find("blocks");
  const std::string_view blocks = blocks_p ? std::string_view(*blocks_p) : std::string_view();
  // The same checks as a full decode makes before its first row.
  line_kinds(streams, m);
  if (!read_block) check_blocks_length(entries, blocks.size());
  std::vector<int> coltypes(m.coltypes.begin(), m.coltypes.end());
  const NormPredicates preds = norm_predicates(where, coltypes);

  // Columns read first (predicates) and afterwards (the rest of the projection).
  const ScanColumns scan = scan_columns(select, m.ncols, preds, "qcolumnar");
  const std::vector<size_t>& proj = scan.proj;
  const std::vector<size_t>& first_cols = scan.first;
  const std::vector<size_t>& later_cols = scan.later;

  uint64_t scanned = 0, blocks_read = 0, bytes_read = 0;
  auto fetch = [&](uint64_t off, uint64_t len) {
    Fetched f;
    bytes_read += len;
    if (read_block) {
      f.from_reader = true;
      f.owned = read_block(off, len);
      if (f.owned.size() != len) bad("short block read");
    } else {
      if (len > blocks.size() || off > blocks.size() - len) bad("block outside the blocks stream");
      f.mem = blocks.substr(static_cast<size_t>(off), static_cast<size_t>(len));
    }
    return f;
  };
  auto entry = [&](uint64_t g, size_t c) -> const Entry& { return entries[static_cast<size_t>(g * m.ncols + c)]; };

  const size_t workers = worker_count();
  // Row groups in flight: a window that slides over the file, so that the
  // pool never drains between batches. Blocks are read here, in file order.
  // Groups of fewer rows than 65,536 get a wider window (in groups), so
  // that about as many rows are in flight whatever the group size.
  const size_t window_size = std::max<size_t>(1, workers * 4 * window_widening(m.rg));

  // Where a group in flight stands.
  using enum ::columns::GroupStage;
  struct GroupWork {
    uint64_t g = 0;
    std::vector<Fetched> raw;         // by position: first_cols, then later_cols
    vq9::ByteBuffer span;             // later_cols' blocks read in one piece from span_at
    uint64_t span_at = 0;
    std::vector<DecodedBlock> dec;    // same positions
    std::atomic<size_t> left{0};      // predicate blocks still to decode
    std::atomic<size_t> pending{0};   // jobs after filtering still to end (one more while they are queued)
    std::atomic<bool> broken{false};  // a block of this group failed to decode
    std::atomic<int> state{kFiltering};
    std::vector<uint32_t> rows;       // matching cell indices
    // Few matches: later_cols' cells are picked from their blocks instead
    // of decoded blocks.
    bool pick = false;
    // Result cells: part (a run of kChunkRows matching rows), then projected
    // column; sized before any job fills them, each filled by one job.
    std::vector<std::vector<vq9::ResultColumn::Chunk>> out;
  };
  auto col_pos = [&](size_t c) { return scan.position(c); };
  const size_t ncols_needed = first_cols.size() + later_cols.size();
  constexpr size_t kChunkRows = 8192;
  // Bytes between the blocks of a group that one read may take along.
  constexpr uint64_t kSpanSlack = 16384;
  std::vector<size_t> cols_by_pos = first_cols;  // the column of each position of GroupWork::dec
  cols_by_pos.insert(cols_by_pos.end(), later_cols.begin(), later_cols.end());
  SpareBlocks spare(cols_by_pos.empty() ? 0 : *std::max_element(cols_by_pos.begin(), cols_by_pos.end()) + 1,
                    window_size);
  TaskGroup tasks(workers > 1 ? &vq9::pool_or_default(pool) : nullptr);
  std::mutex mu;
  std::condition_variable cv;
  auto set_stage = [&](GroupWork& w, ::columns::GroupStage st) {
    {
      std::lock_guard<std::mutex> lock(mu);
      w.state = st;
    }
    cv.notify_all();
  };

  auto filter = [&](GroupWork& w) {
    const size_t cells = static_cast<size_t>(m.group_cells(w.g));
    const size_t first = (w.g == 0 && m.header) ? 1 : 0;
    if (preds.empty()) {
      w.rows.resize(cells - first);
      std::iota(w.rows.begin(), w.rows.end(), static_cast<uint32_t>(first));
      return;
    }
    std::vector<uint8_t> mask(cells, 1);
    for (size_t r = 0; r < first; ++r) mask[r] = 0;
    for (const auto& [c, p] : preds) apply(w.dec[col_pos(static_cast<size_t>(c))], p, mask);
    mask_rows(mask, 0, w.rows);
  };
  // Ends a job queued after filtering; the group's last one marks it done.
  auto end_later = [&](GroupWork& w) {
    if (w.pending.fetch_sub(1) != 1) return;
    w.span = vq9::ByteBuffer();  // every block of it is decoded
    set_stage(w, kDone);
  };
  // Queues a job of the group after filtering (a failure is recorded
  // before the job counts as ended).
  auto run_later = [&](GroupWork& w, std::function<void()> job) {
    w.pending.fetch_add(1);
    tasks.run([&tasks, &end_later, &w, job = std::move(job)] {
      try {
        job();
      } catch (...) {
        tasks.fail(std::current_exception());
      }
      end_later(w);
    });
  };
  std::vector<uint8_t> projected(ncols_needed, 0);  // by position
  for (size_t c : proj) projected[col_pos(c)] = 1;
  // The result cells of the decoded block at position `pos`, one job per
  // part: each column is turned into rows as soon as its block is decoded.
  auto fill_position = [&](GroupWork& w, size_t pos) {
    for (size_t part = 0; part < w.out.size(); ++part)
      run_later(w, [&proj, &col_pos, &w, pos, part] {
        const size_t lo = part * kChunkRows, hi = std::min(w.rows.size(), lo + kChunkRows);
        for (size_t k = 0; k < proj.size(); ++k)
          if (col_pos(proj[k]) == pos) fill_chunk(w.dec[pos], w.rows, lo, hi, w.out[part][k]);
      });
  };
  // Picked result cells of position `pos`, by part, into the result.
  auto place_picked = [&](GroupWork& w, size_t pos, std::vector<vq9::ResultColumn::Chunk>& parts) {
    if (parts.size() != w.out.size()) bad("picked cells do not match the group's matches");
    for (size_t k = 0; k < proj.size(); ++k) {
      if (col_pos(proj[k]) != pos) continue;
      for (size_t part = 0; part < parts.size(); ++part)
        w.out[part][k] = scan.last_use[k] ? std::move(parts[part]) : parts[part];
    }
  };
  // Reads block (w.g, c) here, in order.
  auto fetch_block = [&](GroupWork& w, size_t pos, size_t c) {
    const Entry& e = entry(w.g, c);
    if (!w.span.empty() && e.offset >= w.span_at && e.length <= w.span.size() - (e.offset - w.span_at)) {
      w.raw[pos].mem = w.span.view().substr(static_cast<size_t>(e.offset - w.span_at),
                                                       static_cast<size_t>(e.length));
    } else {
      w.raw[pos] = fetch(e.offset, e.length);
    }
    ++blocks_read;
  };
  // Decodes (or, for few matches, picks from) the block at position `pos`,
  // on the pool.
  const size_t nfirst = first_cols.size();
  auto decode_position = [&](GroupWork& w, size_t pos, size_t c) {
    try {
      if (w.pick && pos >= nfirst) {
        // Only the matching cells of this block are wanted.
        std::vector<vq9::ResultColumn::Chunk> parts;
        const uint64_t n = pick_chunks(w.raw[pos].view(), m.checked(), w.rows, kChunkRows, parts);
        if (n != m.group_cells(w.g)) bad("block cell count does not match its row group");
        w.raw[pos] = Fetched();
        place_picked(w, pos, parts);
        return;
      }
      DecodedBlock d = spare.take(c);
      decode_block_into(w.raw[pos].view(), false, d, m.checked());
      if (d.size() != m.group_cells(w.g)) bad("block cell count does not match its row group");
      w.dec[pos] = std::move(d);
      w.raw[pos] = Fetched();
    } catch (...) {
      w.broken = true;
      rethrow_for_block(c, w.g);
    }
    if (pos >= nfirst) fill_position(w, pos);
  };
  // The group's predicate blocks decoded: its rows are filtered and the
  // group is handed back to be launched.
  auto after_filter_cols = [&](GroupWork& w) {
    if (!w.broken && !tasks.failed()) {
      try {
        filter(w);
      } catch (...) {
        tasks.fail(std::current_exception());
      }
    }
    set_stage(w, kFiltered);
  };

  std::vector<vq9::ResultColumn> columns(proj.size());
  size_t nrows = 0;
  uint64_t g = 0;
  std::deque<GroupWork> window;  // outlives every job that refers to it
  // The next candidate group (zone maps, then bloom filters), started: its
  // predicate blocks read and queued. False when none is left.
  auto start_next = [&]() -> bool {
    for (; g < m.nrg; ++g) {
      bool skip = false;
      for (const auto& [c, p] : preds)
        if (group_excluded(entry(g, static_cast<size_t>(c)).zone, p)) skip = true;
      if (!skip && m.bloom) {
        for (const auto& [c, p] : preds) {
          const Entry& e = entry(g, static_cast<size_t>(c));
          if (p.tag != Tag::Equal || e.bloom_length == 0) continue;
          Fetched bl = fetch(e.bloom_offset, e.bloom_length);
          bool may = false;
          try {
            may = bloom_may_contain(bl.view(), p.value, m.checked());
          } catch (...) {
            rethrow_for_block(static_cast<uint64_t>(c), g);
          }
          if (!may) {
            skip = true;
            break;
          }
        }
      }
      if (skip) continue;
      ++scanned;
      GroupWork& w = window.emplace_back();
      w.g = g++;
      w.raw.resize(ncols_needed);
      w.dec.resize(ncols_needed);
      if (first_cols.empty()) {
        after_filter_cols(w);
        return true;
      }
      w.left = first_cols.size();
      for (size_t k = 0; k < first_cols.size(); ++k) {
        fetch_block(w, k, first_cols[k]);
        tasks.run([&after_filter_cols, &decode_position, &w, k, c = first_cols[k]] {
          struct Last {  // the group's last predicate block filters it, whatever happened
            GroupWork& w;
            const decltype(after_filter_cols)& then;
            ~Last() {
              if (w.left.fetch_sub(1) == 1) then(w);
            }
          } last{w, after_filter_cols};
          decode_position(w, k, c);
        });
      }
      return true;
    }
    return false;
  };
  // A filtered group: result cells of its predicate columns, and the rest
  // of the projection read as soon as it is known to hold a match, then
  // decoded and turned into rows on the pool.
  auto launch = [&](GroupWork& w) {
    w.state = kLaunched;
    if (tasks.failed() || w.rows.empty()) {
      w.state = kDone;
      return;
    }
    w.out.assign((w.rows.size() + kChunkRows - 1) / kChunkRows, std::vector<vq9::ResultColumn::Chunk>(proj.size()));
    w.pending = 1;  // held while the jobs are queued
    for (size_t pos = 0; pos < first_cols.size(); ++pos)
      if (projected[pos]) fill_position(w, pos);
    if (!later_cols.empty()) {
      w.pick = few_matches(w.rows.size(), m.group_cells(w.g));
      // From a reader, a group's other columns lie side by side (with at
      // most their bloom filters or a few small blocks between them): one
      // read takes them all.
      if (read_block && later_cols.size() > 1) {
        const Entry& a = entry(w.g, later_cols.front());
        const Entry& b = entry(w.g, later_cols.back());
        uint64_t wanted = 0;
        for (size_t c : later_cols) wanted += entry(w.g, c).length;
        const uint64_t span = b.offset + b.length - a.offset;
        if (b.offset >= a.offset && span - wanted <= std::max<uint64_t>(kSpanSlack, wanted / 8)) {
          Fetched f = fetch(a.offset, span);
          w.span = std::move(f.owned);
          w.span_at = a.offset;
        }
      }
      for (size_t k = 0; k < later_cols.size(); ++k) {
        const size_t pos = first_cols.size() + k;
        fetch_block(w, pos, later_cols[k]);
        run_later(w, [&decode_position, &w, pos, c = later_cols[k]] { decode_position(w, pos, c); });
      }
    }
    end_later(w);
  };
  ::columns::drive_group_window(window, window_size, tasks, mu, cv, start_next, launch, [&](GroupWork& w) {
    for (auto& part : w.out)
      for (size_t k = 0; k < part.size(); ++k) columns[k].append(std::move(part[k]));
    nrows += w.rows.size();
    spare.give(w.dec, cols_by_pos);
  });

  vq9::QueryResult res;
  res.rows = vq9::ResultRows(std::move(columns), nrows);
  res.set_scan_stats(scanned, m.nrg, blocks_read, bytes_read, blocks.size());
  return res;
}

}  // namespace colgrid
