// quiver: the rows of a queryable container as Arrow data: one table, record
// batches, an Arrow IPC stream or a Feather (version 2) file. Every call
// decodes afresh through duckpond::read_vq9.
#pragma once

#include <arrow/api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lake/duckpond.h"

namespace quiver {

using duckpond::ReadOptions;
using duckpond::ReadResult;
using duckpond::schema_of;

inline constexpr int64_t DEFAULT_MAX_CHUNKSIZE = 65536;

// The decoded table.
std::shared_ptr<arrow::Table> to_arrow(const std::string& path, const ReadOptions& options = {});
// The decoded table and the scan figures.
ReadResult to_arrow_with_stats(const std::string& path, const ReadOptions& options = {});

// Record batches of at most `max_chunksize` rows in table order, none
// crossing a chunk of any column. Nothing is decoded until the first next();
// the whole table is then held until the batches run out. A max_chunksize
// below 1 is std::invalid_argument (at construction).
class Batches {
 public:
  Batches(std::string path, int64_t max_chunksize = DEFAULT_MAX_CHUNKSIZE, ReadOptions options = {});
  // The next batch, or nullptr after the last one.
  std::shared_ptr<arrow::RecordBatch> next();

 private:
  std::string path_;
  int64_t max_chunksize_;
  ReadOptions options_;
  std::shared_ptr<arrow::Table> table_;
  std::unique_ptr<arrow::TableBatchReader> reader_;
  bool done_ = false;
};

// Writes the table as an Arrow IPC stream (schema, record batches in the
// table's chunk layout, end-of-stream marker; uncompressed bodies) to
// `out_path` and returns the file's size. The table is decoded before the
// output is touched; the file is written beside the target and renamed over
// it when complete, so a failure leaves any existing file as it was.
uint64_t write_ipc(const std::string& path, const std::string& out_path, const ReadOptions& options = {});

// The same as a Feather version 2 file (the Arrow IPC file format) with
// Arrow's default Feather settings (LZ4 frame compression).
uint64_t write_feather(const std::string& path, const std::string& out_path, const ReadOptions& options = {});

}  // namespace quiver
