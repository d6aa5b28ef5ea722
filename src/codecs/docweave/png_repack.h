// PNG images kept with their image data inflated. A PNG's IDAT chunks carry
// one zlib stream, which a general compressor cannot shrink further; the
// pixels it inflates to usually compress far better. An image is split only
// when zlib, run again with stored settings on the inflated bytes, gives back
// the original zlib stream exactly, or else when a deflate plan (the block
// layout and matches of the original) writes it back exactly, so that the
// rebuilt file is the same file.
#pragma once

#include <cstdint>
#include <optional>

#include "codecs/docweave/deflate_recode.h"
#include "common/bytes.h"

namespace docweave {

using vq9::Bytes;
using vq9::BytesView;

// The zlib settings that rebuild an image's zlib stream.
struct DeflateSettings {
  uint8_t level = 6;        // 0-9
  uint8_t mem_level = 8;    // 1-9
  uint8_t strategy = 0;     // 0-4 (Z_DEFAULT_STRATEGY .. Z_FIXED)
  uint8_t window_bits = 15;  // 9-15
};

struct SplitPng {
  // The file with every IDAT chunk's data left out (length, type and CRC
  // stay).
  Bytes skeleton;
  // What the IDAT chunks' zlib stream inflates to.
  Bytes pixels;
  DeflateSettings settings;
  // Set when no zlib settings rebuild the image data: the plan that does.
  std::optional<DeflatePlan> plan;
};

// The split of `png`, or nothing when `png` is not a well-formed PNG whose
// image data neither one of the usual zlib settings nor a deflate plan
// reproduces, or when it would
// inflate beyond what its header declares or beyond `max_pixels` bytes.
// Every trial deflate takes the bytes it reads from `trial_budget`; a trial
// that could overdraw it is not started.
//
// `trace`, when given, records what the budgets met: the image data size the
// header declares (0 when the header was not reached, is malformed or
// declares more than `max_pixels`) and the bytes the trials took. A run with
// larger budgets has the outcome a run with `max_pixels` >= `declared` and a
// trial budget >= `trials_read + declared` would have had.
struct SplitTrace {
  uint64_t declared = 0;
  uint64_t trials_read = 0;
};
std::optional<SplitPng> split_png(BytesView png, uint64_t max_pixels, uint64_t& trial_budget,
                                  SplitTrace* trace = nullptr);

// The image data size the header of `png` declares, when `png` begins with
// the PNG signature and a well-formed IHDR chunk and the size is at most
// `cap`; else 0.
uint64_t png_declared_pixels(BytesView png, uint64_t cap);

// Rebuilds the file from its skeleton and pixels, appending it to `out`.
// `max_size` bounds what is appended. Throws VQ9Error ("jsondoc: ...") on a
// malformed skeleton, on settings out of range and when the zlib here does
// not reproduce the stored image data (its CRCs differ).
void join_png(BytesView skeleton, BytesView pixels, const DeflateSettings& settings, uint64_t max_size, Bytes& out);
// The same with the image data written by the deflate plan at `plan`.
void join_png(BytesView skeleton, BytesView pixels, PlanCursor& plan, uint64_t max_size, Bytes& out);

}  // namespace docweave
