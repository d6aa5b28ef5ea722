// zlib streams written again from what they inflate to. A deflater other
// than stock zlib (or stock zlib at settings no one can guess) picks its own
// block cuts, Huffman codes and matches, so deflating the inflated bytes
// again gives other bytes. The plan here records exactly those choices: per
// block its kind, its code-table header bits as written, how many bytes it
// inflates to and how many matches it holds; per match the literals before
// it, its distance, and by how much it stops short of the longest match at
// that distance (mostly not at all). Literals come from the inflated bytes, so
// the plan is small beside the stream, and the inflated bytes compress far
// better than the stream did.
//
// A plan is made only when replaying it gives the original stream byte for
// byte; replaying checks every record it reads, so damaged plans are refused
// rather than misread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"

namespace docweave {

using vq9::Bytes;
using vq9::BytesView;

struct DeflatePlan {
  Bytes layout;  // zlib header, then one record per block, then the final padding bits
  Bytes runs;    // per match: varint count of literals before it
  Bytes lens;    // per match: how much shorter it is than the bytes repeat there (at most 258)
  Bytes dists;   // per match: varint distance - 1
  // Not stored: per block, the symbols it codes (literals, matches and the
  // end of block); -1 for a stored block. Stock zlib cuts a block after a
  // fixed number of symbols, so these rule out settings without a trial.
  std::vector<int64_t> block_symbols;
};

// The plan of `zlib_stream` (RFC 1950, no preset dictionary, nothing after its
// check value), which must inflate to exactly `data`; nothing when it does
// not, or when replaying the plan would not give the stream back.
std::optional<DeflatePlan> plan_zlib(BytesView zlib_stream, BytesView data);

// A plan read front to back: each view is consumed from its position.
struct PlanCursor {
  BytesView layout, runs, lens, dists;
  size_t layout_pos = 0, runs_pos = 0, lens_pos = 0, dists_pos = 0;
};

// Writes the zlib stream of `data` that the plan at `plan` describes,
// appending it to `out`, and moves the cursor past the plan. Throws
// VQ9Error ("jsondoc: ...") on a plan that is malformed, that does not fit
// `data`, or that would write more than `max_size` bytes.
void replay_zlib(BytesView data, PlanCursor& plan, uint64_t max_size, Bytes& out);

// Moves the cursor past the plan at `plan` as replay_zlib does, without
// writing anything: where the next plan begins. Throws VQ9Error when the
// plan's records run past their streams.
void skip_plan(PlanCursor& plan);

}  // namespace docweave
