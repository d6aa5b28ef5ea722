// plankway: Parquet and ORC files to value-exact queryable containers with a
// schema sidecar, and such containers back to their CSV text or to a typed
// Arrow table (and from there to Parquet bytes).
//
// The contract is value-exact, not byte-exact Parquet: a table is stored as
// the headerless CSV text that Arrow's CSV writer makes of it ("value-exact
// CSV"), compressed by the qcolumnar codec, which reproduces that text byte
// for byte. The sidecar "<container>.schema.json" keeps the column names and
// Arrow types, so the table comes back with the source's types rather than
// types guessed from the text. Both files are described in
// docs/formats/table-container.md.
#pragma once

#include <arrow/api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/queryable.h"
#include "common/sink.h"
#include "lake/arrow_io.h"

namespace plankway {

using vq9::Bytes;
using vq9::Json;

// ---- Reading the source -----------------------------------------------------

// Reads a Parquet or ORC file whole with Arrow's readers. The kind comes from
// the last extension, compared without regard to case: ".orc" is ORC, any
// other extension (or none) Parquet. Reader errors are std::invalid_argument,
// a missing file vq9::FileError.
std::shared_ptr<arrow::Table> read_table(const std::string& path);

// ---- Value-exact CSV ----------------------------------------------------------

// The table as Arrow's CSV writer renders it with its default options except
// that no header row is written. A column whose type the writer cannot
// render (lists, structs, maps...) is refused with std::invalid_argument
// naming the column, before anything is written.
Bytes value_exact_csv(const arrow::Table& table);
// The same text written to `path` (replaced).
void write_value_exact_csv(const arrow::Table& table, const std::string& path);

// ---- Schema sidecar -----------------------------------------------------------

// "<vq9_path>.schema.json".
std::string schema_path(const std::string& vq9_path);

// The full sidecar of a table: {"columns": [{"name", "type"}...], "rows",
// "header": false, "cluster_by": [...] or null}, as one line of ASCII JSON
// text (", " and ": " separators, \u escapes, no line end).
std::string sidecar_text(const arrow::Schema& schema, int64_t rows,
                         const std::optional<std::vector<std::string>>& cluster_by);

// The parsed sidecar of a container, or nothing when no file is at its
// path. Reads at most the first 1,048,576 characters; text that is not
// UTF-8 or not JSON is std::invalid_argument (UnicodeDecodeError,
// JSONDecodeError); a sidecar that cannot be opened is vq9::FileError.
std::optional<Json> load_schema(const std::string& vq9_path);

// The Arrow type of a sidecar type text, or nullptr when the text is not one
// that is restored: the sixteen texts "int8".."uint64", "float", "double",
// "halffloat", "string", "large_string", "bool", "date32[day]", "date64[ms]",
// and "timestamp[<unit>...]" for the units s, ms, us, ns (any zone dropped).
std::shared_ptr<arrow::DataType> type_from_str(const std::string& text);

// The type a typed read gives a column of this type text: the exact type
// for every text Arrow's CSV reader can parse back without loss (the texts
// above, timestamps with their zone, decimal128/decimal256, time32/time64,
// binary and large_binary, and the view layouts string_view and
// binary_view, which are written and read as string and binary), else
// type_from_str's answer.
std::shared_ptr<arrow::DataType> restore_type(const std::string& text);

// ---- Parquet or ORC to container ----------------------------------------------

struct ToVq9Options {
  // Container path; nothing: the source with its last extension replaced by ".vq9".
  std::optional<std::string> out;
  // Rows per row group of the queryable layout; nothing: the codec's default.
  std::optional<int64_t> row_group;
  // Sort the rows by these columns first (stable, ascending, nulls last);
  // nothing or an empty list: keep the file's order.
  std::optional<std::vector<std::string>> cluster_by;
};

struct ToVq9Result {
  int64_t rows = 0;
  int64_t cols = 0;
  uint64_t source_bytes = 0;
  uint64_t vq9 = 0;
  double ratio = 0.0;  // source_bytes / vq9, unrounded; 0 when vq9 is 0
  std::string out;
  std::string schema_path;
};

// "t.parquet" -> "t.vq9", "d/x.orc" -> "d/x.vq9", "name" -> "name.vq9".
std::string default_out(const std::string& src);

// Converts one Parquet or ORC file. The pipeline's summary goes to `sink`
// (its first line names the temporary CSV file), as does its refusal line,
// followed by vq9::Refusal, should the container not decode back to the
// text. The container and its sidecar appear together: both are written
// under temporary names and the container is renamed into place after the
// sidecar, so no reader ever sees one without the other. Missing cluster
// columns are std::invalid_argument ("cluster_by columns not in table:
// ['x', 'y']") before any file is made; an output that is the source file is
// vq9::SameFileError.
ToVq9Result to_vq9(const std::string& src, const ToVq9Options& options, vq9::Sink& sink);

// ---- Container back to CSV or table -------------------------------------------

// Restores the container's text into `out` (nothing: "<vq9_path>.csv") and
// returns that path. The pipeline's decompress lines go to `sink`.
std::string from_vq9(const std::string& vq9_path, const std::optional<std::string>& out, vq9::Sink& sink);

// Restores the container's text and reads it as an Arrow table. With a full
// sidecar whose "header" is false, the columns get the sidecar's names and
// the types of restore_type (the others are inferred), and only unquoted
// empty fields are nulls, so nulls, empty texts, NaN and "NA" all come back
// as they were. Without a sidecar the first line is the header and every
// type is inferred with Arrow's defaults. The text is restored into `out`
// when given (and left there), else into a private temporary ".vq9csv" file
// removed before the call returns, whatever happens. A non-empty sidecar
// without "columns", or an entry without "name" or "type", is vq9::KeyError.
std::shared_ptr<arrow::Table> from_vq9_table(const std::string& vq9_path, const std::optional<std::string>& out,
                                             vq9::Sink& sink);

// Reads value-exact CSV text (a container's restored text) as a table with
// the given sidecar's names and types: what from_vq9_table does once the
// text is restored. `sidecar` nothing or empty: header row and inference.
std::shared_ptr<arrow::Table> read_csv_text(Bytes text, const std::optional<Json>& sidecar);

// A cold-tier data file as Parquet bytes: from_vq9_table, then Arrow's
// Parquet writer (`options`: compression and row-group size).
Bytes container_to_parquet(const std::string& vq9_path, vq9::Sink& sink,
                           const arrow_io::ParquetOptions& options = {.compression = arrow::Compression::SNAPPY});

// ---- Command line -------------------------------------------------------------

// The program: `to SRC [OUT] [--cluster-by a,b]` and `from CONTAINER [OUT]`.
// `args` is the argument list, program name first. Reports on `sink` (the
// result line and the pipeline's lines as lines, errors as notes) and
// returns the exit status: 0, 2 for usage or the pipeline's refusal, and
// for an error the status of its code (a damaged container 2, an output
// that is the source file 2, most others 1).
int main(const std::vector<std::string>& args, vq9::Sink& sink);

// The usage text (ends with an empty line).
std::string usage_text(const std::string& program);

}  // namespace plankway
