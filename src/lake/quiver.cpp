/*
 * Decodes a container into an Arrow table and hands it on whole, in record batches, or as an IPC
 * stream or Feather file. Batches puts the decode off until its first next() and from then on
 * holds table and reader as a pair. The two writers decode first, then give write_beside a lambda
 * that produces the bytes and returns a Status. write_beside owns the temporary file, the closing
 * and the rename, so a lambda never touches the target itself.
 */
#include "lake/quiver.h"

#include <arrow/io/file.h>
#include <arrow/ipc/api.h>
#include <arrow/util/compression.h>

#include <stdexcept>
#include <utility>

#include "common/files.h"
#include "lake/arrow_io.h"

namespace quiver {

using arrow_io::check;
using arrow_io::unwrap;

std::shared_ptr<arrow::Table> to_arrow(const std::string& path, const ReadOptions& options) {
  return duckpond::read_vq9(path, options).table;
}

ReadResult to_arrow_with_stats(const std::string& path, const ReadOptions& options) {
  return duckpond::read_vq9(path, options);
}

Batches::Batches(std::string path, int64_t max_chunksize, ReadOptions options)
    : path_(std::move(path)), max_chunksize_(max_chunksize), options_(std::move(options)) {
  if (max_chunksize_ < 1)
    throw std::invalid_argument("max_chunksize must be at least 1, not " + std::to_string(max_chunksize_));
}

// A null reader_ means not started. If the decode throws, reader_ is still null, so calling again
// retries the load.
std::shared_ptr<arrow::RecordBatch> Batches::next() {
  if (done_) return nullptr;
  if (!reader_) {
    table_ = to_arrow(path_, options_);
    // The reader refers to the table without sharing ownership, so table_ has to outlive it.
    reader_ = std::make_unique<arrow::TableBatchReader>(*table_);
    reader_->set_chunksize(max_chunksize_);
  }
  std::shared_ptr<arrow::RecordBatch> batch;
  check(reader_->ReadNext(&batch), "batches");
  if (!batch) {
    // With reader_ null again, only done_ keeps a later call from decoding the file a second time.
    done_ = true;
    reader_.reset();
    table_.reset();
  }
  return batch;
}

namespace {

// Writes through `write` into a file beside `out_path`, then renames it over
// `out_path`; returns the size written.
template <typename Write>
uint64_t write_beside(const std::string& path, const std::string& out_path, Write write) {
  vq9::refuse_same_file(out_path, {path});
  vq9::TempFile temp = vq9::temp_file_beside(out_path);
  // Arrow opens the file again by its path, so this handle is not needed for writing.
  temp.close();
  {
    auto file = unwrap(arrow::io::FileOutputStream::Open(temp.path().string()), "open " + temp.path().string());
    arrow::Status status = write(file);
    // Closes even after a failed write; the write's status is checked first, so the earlier error
    // is the one reported.
    arrow::Status closed = file->Close();
    check(status, "write " + out_path);
    check(closed, "write " + out_path);
  }
  temp.commit_to(out_path);
  std::error_code ec;
  uint64_t size = vq9::fs::file_size(out_path, ec);
  if (ec) throw vq9::FileError(ec.value(), out_path);
  return size;
}

}  // namespace

uint64_t write_ipc(const std::string& path, const std::string& out_path, const ReadOptions& options) {
  auto table = to_arrow(path, options);
  return write_beside(path, out_path, [&](const std::shared_ptr<arrow::io::FileOutputStream>& file) {
    auto writer = arrow::ipc::MakeStreamWriter(file, table->schema(), arrow::ipc::IpcWriteOptions::Defaults());
    if (!writer.ok()) return writer.status();
    arrow::Status status = (*writer)->WriteTable(*table);
    arrow::Status closed = (*writer)->Close();
    return status.ok() ? closed : status;
  });
}

uint64_t write_feather(const std::string& path, const std::string& out_path, const ReadOptions& options) {
  auto table = to_arrow(path, options);
  return write_beside(path, out_path, [&](const std::shared_ptr<arrow::io::FileOutputStream>& file) {
    // Feather version 2 is the IPC file format; Arrow's Feather defaults are
    // LZ4 frame bodies (when built in) and batches of at most 65,536 rows.
    auto ipc_options = arrow::ipc::IpcWriteOptions::Defaults();
    // LZ4 is a build option of Arrow; without it the bodies stay uncompressed and the write still
    // succeeds.
    if (arrow::util::Codec::IsAvailable(arrow::Compression::LZ4_FRAME)) {
      auto codec = arrow::util::Codec::Create(arrow::Compression::LZ4_FRAME);
      if (!codec.ok()) return codec.status();
      ipc_options.codec = std::move(*codec);
    }
    auto writer = arrow::ipc::MakeFileWriter(file, table->schema(), ipc_options);
    if (!writer.ok()) return writer.status();
    // A single chunk of 150,000 rows becomes batches of 65,536, 65,536 and 18,928.
    arrow::Status status = (*writer)->WriteTable(*table, 65536);
    arrow::Status closed = (*writer)->Close();
    return status.ok() ? closed : status;
  });
}

}  // namespace quiver
