// Live ingestion: lines read from a descriptor (standard input) collected into
// batches, each sealed as one new segment of an appendable table, so that a
// running stream becomes queryable batch by batch.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

#include "common/sink.h"
#include "table/rowstack.h"

namespace pulse {

struct RunOptions {
  // A batch is sealed once it holds at least this many lines (1 or less:
  // every line on its own) ...
  int64_t batch_lines = 50000;
  // ... or once this many seconds have passed since its window began, tested
  // when a line arrives (0 or less: every line on its own).
  double batch_secs = 30.0;
  // Rows per row group of the new segments (nothing: the codec's default).
  std::optional<int64_t> row_group;
  // Nothing at all is reported, and the chain is not verified at the end.
  bool quiet = false;
  // How the table builds its segments (its row_group is taken from above).
  rowstack::TableOptions table;
};

// Reads `in_fd` to its end as bytes, split after every "\n" (a last line
// without one is kept as it is; no byte is translated), and seals a batch
// whenever a limit is reached: the batch's lines, exactly as read, go to a
// temporary ".batch" file that becomes a segment through append_csv.
// Whatever is pending at the end of the input is sealed too. After each seal
// the progress line "\r  sealed seg N: ..." goes to `sink` (and is flushed);
// at the end the line "\nstream ended: R rows in S segment(s); chain
// verified: True|False".
//
// When `*interrupted` becomes non-zero (a SIGINT handler sets it; the read
// is then interrupted), reading stops: the complete lines already read are
// kept, sealed once, and the end line follows. A batch is emptied as soon as
// its append returned, so no line is sealed twice. A failed seal ends the run
// with its error; batches sealed before stay in the table.
rowstack::AppendableTable run(const std::string& table_dir, const RunOptions& options, int in_fd, vq9::Sink& sink,
                              const volatile std::sig_atomic_t* interrupted = nullptr);

}  // namespace pulse
