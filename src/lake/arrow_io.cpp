/*
 * Converts Arrow tables to Parquet or ORC bytes and back, with the file functions as thin layers
 * over the in-memory ones. Writers fill a growing memory sink that finish() turns into bytes;
 * readers wrap the given bytes in an Arrow buffer and decode the whole table. Failures pass
 * through check or unwrap to throw_status, which picks the exception type.
 */
#include "lake/arrow_io.h"

#include <arrow/adapters/orc/adapter.h>
#include <arrow/io/memory.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

namespace arrow_io {

void throw_status(const arrow::Status& status, const std::string& what, bool reading) {
  std::string message = what + ": " + status.ToString();
  // Tested first, so that memory running out while reading is not reported as bad input; Arrow's
  // message is dropped in this case.
  if (status.IsOutOfMemory()) throw std::bad_alloc();
  // An I/O failure is thus an invalid_argument when reading but a runtime_error when writing.
  if (reading || status.IsInvalid() || status.IsTypeError() || status.IsKeyError() || status.IsIndexError())
    throw std::invalid_argument(message);
  throw std::runtime_error(message);
}

namespace {

// A sink's contents as owned bytes.
Bytes finish(arrow::io::BufferOutputStream& sink, const std::string& what) {
  // Finish closes the sink, so nothing can be written to it afterwards; ToString then copies the
  // contents.
  std::shared_ptr<arrow::Buffer> buffer = unwrap(sink.Finish(), what);
  return buffer->ToString();
}

std::shared_ptr<arrow::io::BufferReader> reader_over(Bytes data) {
  return std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(std::move(data)));
}

}  // namespace

Bytes write_parquet(const arrow::Table& table, const ParquetOptions& options) {
  auto sink = unwrap(arrow::io::BufferOutputStream::Create(), "parquet write");
  auto properties = parquet::WriterProperties::Builder().compression(options.compression)->build();
  // row_group_rows is an upper limit for one row group. store_schema keeps the Arrow schema in the
  // file's metadata, so that a reader can restore types Parquet itself does not have.
  check(parquet::arrow::WriteTable(table, arrow::default_memory_pool(), sink, options.row_group_rows, properties,
                                   parquet::ArrowWriterProperties::Builder().store_schema()->build()),
        "parquet write");
  return finish(*sink, "parquet write");
}

Bytes write_orc(const arrow::Table& table, const OrcOptions& options) {
  auto sink = unwrap(arrow::io::BufferOutputStream::Create(), "orc write");
  arrow::adapters::orc::WriteOptions write_options;
  write_options.compression = options.compression;
  auto writer = unwrap(arrow::adapters::orc::ORCFileWriter::Open(sink.get(), write_options), "orc write");
  check(writer->Write(table), "orc write");
  // Close writes the ORC footer into the sink; bytes taken before it would not be a readable file.
  check(writer->Close(), "orc write");
  return finish(*sink, "orc write");
}

std::shared_ptr<arrow::Table> read_parquet(Bytes data) {
  auto reader = unwrap(parquet::arrow::OpenFile(reader_over(std::move(data)), arrow::default_memory_pool()),
                       "parquet read", true);
  return unwrap(reader->ReadTable(), "parquet read", true);
}

std::shared_ptr<arrow::Table> read_orc(Bytes data) {
  auto reader =
      unwrap(arrow::adapters::orc::ORCFileReader::Open(reader_over(std::move(data)), arrow::default_memory_pool()),
             "orc read", true);
  return unwrap(reader->Read(), "orc read", true);
}

void write_parquet_file(const vq9::fs::path& path, const arrow::Table& table, const ParquetOptions& options) {
  // The table is encoded completely before the path is touched, so a failed encoding leaves an
  // existing file as it was.
  vq9::write_file_atomic(path, write_parquet(table, options));
}

void write_orc_file(const vq9::fs::path& path, const arrow::Table& table, const OrcOptions& options) {
  vq9::write_file_atomic(path, write_orc(table, options));
}

std::shared_ptr<arrow::Table> read_parquet_file(const vq9::fs::path& path) {
  return read_parquet(vq9::read_file(path));
}

std::shared_ptr<arrow::Table> read_orc_file(const vq9::fs::path& path) { return read_orc(vq9::read_file(path)); }

}  // namespace arrow_io
