// The result cells of a scan: the chosen cells of a decoded block copied
// into one result chunk, from the block's typed form where it has one (no
// text is built for the cells that are not asked for).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "codecs/columns/block.h"
#include "codecs/columns/predicate.h"
#include "common/queryable.h"

namespace columns {

// The cells rows[lo..hi) of `b` as one result chunk (replacing what `out`
// held). With `mark_missing`, a cell flagged missing is a missing result
// cell; without it, it is the empty text. Throws vq9::VQ9Error when the
// chunk's text would pass the reach of its 32-bit offsets.
void fill_chunk(const DecodedBlock& b, const std::vector<uint32_t>& rows, size_t lo, size_t hi,
                vq9::ResultColumn::Chunk& out, bool mark_missing = true);

// The cells rows[0..) of an undecoded block as result chunks of at most
// `part_rows` cells each (replacing what `parts` held), picked from the
// block without decoding its other cells (pick_cells). Returns the block's
// cell count. Errors as pick_cells, and as fill_chunk for a chunk too large.
uint64_t pick_chunks(std::string_view block, bool sealed, const std::vector<uint32_t>& rows, size_t part_rows,
                     std::vector<vq9::ResultColumn::Chunk>& parts, bool mark_missing = true);

// The indices of the nonzero entries of mask[from..), appended to `rows`.
void mask_rows(const std::vector<uint8_t>& mask, size_t from, std::vector<uint32_t>& rows);

// The columns a scan reads. `proj` is the projection in result order: the
// selected columns, or every column when there is no selection. `first` are
// the columns the predicates name and `later` the rest of the projection,
// each ascending and once: predicate columns are read first, the others
// only for row groups where some row matched. A selected index outside
// [0, ncols) throws std::out_of_range naming `codec`.
struct ScanColumns {
  std::vector<size_t> proj, first, later;
  // Per entry of `proj`: 1 when it is the last use of its column in the
  // projection (a column's picked cells are moved there, and copied to its
  // earlier uses).
  std::vector<uint8_t> last_use;
  // The place of column `c` in `first` followed by `later`.
  size_t position(size_t c) const;
};
ScanColumns scan_columns(const vq9::Projection& select, uint64_t ncols, const NormPredicates& preds,
                         std::string_view codec);

// Whether a row group with `matches` matching rows of `cells` takes the
// cells of its other projected columns straight from their blocks
// (pick_chunks) rather than from decoded blocks: when the matches are at most
// a quarter of its rows.
inline bool few_matches(uint64_t matches, uint64_t cells) { return matches * 4 <= cells; }

// How many times more row groups than for groups of 65,536 rows a scan keeps
// in flight for groups of `group_rows` rows (1 to 8): small groups are quick
// jobs, and without more of them queued the pool would run dry whenever the
// thread that reads the blocks is slow to be woken.
inline size_t window_widening(uint64_t group_rows) {
  if (group_rows == 0) return 1;
  const uint64_t k = (uint64_t{1} << 16) / group_rows;
  return static_cast<size_t>(k < 1 ? 1 : k > 8 ? 8 : k);
}

// Where a row group in a scan's window stands: its predicate blocks being
// decoded and filtered, filtered, its other columns' jobs queued, done.
enum GroupStage : int { kFiltering, kFiltered, kLaunched, kDone };

// Drives a scan's window of row groups in flight (a deque of works with an
// atomic `state`). Done groups leave from the front, in group order, through
// `retire`; `start_next` tops the window up to `window_size` and returns
// false once every group has started; `launch` takes a filtered group on to
// its other columns. Between moves it waits on `cv` (notified under `mu`
// whenever a group changes stage). Every queued job has ended when it
// returns or throws; a failed job ends the loop, and `tasks.wait()` then
// throws its error.
template <class Window, class Tasks, class StartNext, class Launch, class Retire>
void drive_group_window(Window& window, size_t window_size, Tasks& tasks, std::mutex& mu, std::condition_variable& cv,
                        StartNext&& start_next, Launch&& launch, Retire&& retire) {
  try {
    bool more = true;
    for (;;) {
      while (!window.empty() && window.front().state.load() == kDone) {
        retire(window.front());
        window.pop_front();
      }
      while (more && window.size() < window_size) more = start_next();
      bool launched = false;
      for (auto& w : window)
        if (w.state.load() == kFiltered) {
          launch(w);
          launched = true;
        }
      if (window.empty() || tasks.failed()) break;
      if (launched) continue;
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] {
        if (tasks.failed() || window.front().state.load() == kDone) return true;
        for (auto& w : window)
          if (w.state.load() == kFiltered) return true;
        return false;
      });
    }
    tasks.wait();
  } catch (...) {
    tasks.wait_quietly();
    throw;
  }
}

}  // namespace columns
