// Arrow tables to and from Parquet and ORC bytes, in memory or in files: the
// one place that turns Arrow's Status/Result into this code base's errors.
#pragma once

#include <arrow/api.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/bytes.h"
#include "common/files.h"

namespace arrow_io {

using vq9::Bytes;
using vq9::BytesView;

// Arrow's failures on reading (bad or truncated input) are invalid values;
// everything else (writing, out of memory, not implemented) is a runtime
// error. The message is Arrow's, after `what`.
[[noreturn]] void throw_status(const arrow::Status& status, const std::string& what, bool reading);

inline void check(const arrow::Status& status, const std::string& what, bool reading = false) {
  if (!status.ok()) throw_status(status, what, reading);
}

template <typename T>
T unwrap(arrow::Result<T> result, const std::string& what, bool reading = false) {
  if (!result.ok()) throw_status(result.status(), what, reading);
  return result.MoveValueUnsafe();
}

struct ParquetOptions {
  arrow::Compression::type compression = arrow::Compression::ZSTD;
  int64_t row_group_rows = 1 << 20;
};

struct OrcOptions {
  arrow::Compression::type compression = arrow::Compression::ZSTD;
};

Bytes write_parquet(const arrow::Table& table, const ParquetOptions& options = {});
Bytes write_orc(const arrow::Table& table, const OrcOptions& options = {});

// The bytes are moved into an Arrow buffer that the reader (and any table
// column that points into it) keeps alive; pass a copy to keep yours.
std::shared_ptr<arrow::Table> read_parquet(Bytes data);
std::shared_ptr<arrow::Table> read_orc(Bytes data);

// Files are written whole or not at all (vq9::write_file_atomic) and read
// whole; a missing or unreadable file is vq9::FileError.
void write_parquet_file(const vq9::fs::path& path, const arrow::Table& table, const ParquetOptions& options = {});
void write_orc_file(const vq9::fs::path& path, const arrow::Table& table, const OrcOptions& options = {});
std::shared_ptr<arrow::Table> read_parquet_file(const vq9::fs::path& path);
std::shared_ptr<arrow::Table> read_orc_file(const vq9::fs::path& path);

}  // namespace arrow_io
