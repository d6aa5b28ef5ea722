/*
 * Decodes a whole container into an Arrow table and then applies the caller's options to it.
 * read_vq9 first takes the scan figures from a reader, decodes by one of two routes (JSON lines
 * through a temporary file, tables through plankway), and then filters, renames, casts and
 * projects, in that order. The order decides which names count: filters use the container's own
 * names, casts and projection the new ones. Column names are resolved by column_index throughout.
 */
#include "lake/duckpond.h"

#include <arrow/compute/api.h>
#include <arrow/io/file.h>
#include <arrow/json/api.h>

#include <algorithm>
#include <mutex>
#include <variant>
#include <stdexcept>
#include <utility>

#include "common/display.h"
#include "common/files.h"
#include "common/sink.h"
#include "lake/arrow_io.h"
#include "lake/plankway.h"
#include "query/lectern.h"
#include "vq9/pipeline.h"

namespace duckpond {

using arrow_io::unwrap;

namespace {

// Arrow's compute functions must be registered before the casts and filters below call them. If
// the call throws, the flag stays unset and the next read tries again.
void init_compute() {
  static std::once_flag once;
  std::call_once(once, [] { arrow_io::check(arrow::compute::Initialize(), "arrow compute"); });
}

// The figures of a read that decodes every block, but "matched".
Json whole_scan_stats(const lectern::Lectern& reader) {
  uint64_t total_bytes = 0;
  for (const auto& entry : reader.index()) total_bytes += entry.length;
  Json schema = reader.schema();
  uint64_t groups = schema.value("row_groups", uint64_t{0});
  vq9::QueryResult figures;
  // Groups and bytes are each passed twice, as scanned and as total, because a full decode skips
  // nothing. A schema without "row_groups" counts as 0 groups.
  figures.set_scan_stats(groups, groups, reader.index().size(), total_bytes, total_bytes);
  return figures.stats;
}

std::shared_ptr<arrow::Table> read_json_lines(const std::string& path) {
  // Declared first and so destroyed last: the decoded text has to stay in place until Read has
  // returned. It is closed at once because decompress writes to it by path.
  vq9::TempFile text(".vq9json");
  text.close();
  vq9::NullSink quiet;
  vq9::decompress(path, text.path().string(), quiet);
  auto input = unwrap(arrow::io::ReadableFile::Open(text.path().string()), "json read", true);
  auto reader = unwrap(arrow::json::TableReader::Make(arrow::default_memory_pool(), input,
                                                      arrow::json::ReadOptions::Defaults(),
                                                      arrow::json::ParseOptions::Defaults()),
                       "json read", true);
  return unwrap(reader->Read(), "json read", true);
}

int column_index(const arrow::Table& table, const std::string& name) {
  // An exact name wins over an index, so a column called "2" hides the index 2. GetFieldIndex also
  // gives -1 for a name that occurs more than once.
  int i = table.schema()->GetFieldIndex(name);
  if (i >= 0) return i;
  std::string_view digits(name);
  while (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  bool numeric = !digits.empty() && digits.size() < 10 &&
                 digits.find_first_not_of("0123456789") == std::string_view::npos;
  // Indexes count from 0: with three columns "2" is the last one, while "3" and "-1" are unknown.
  // Fewer than ten digits keep stoi within the range of int.
  if (numeric && digits.size() == name.size()) {
    int index = std::stoi(name);
    if (index < table.num_columns()) return index;
  }
  throw lectern::UnknownColumn("unknown column/field " + vq9::repr_str(name) + "; available: " +
                               vq9::repr_str_list(table.ColumnNames()));
}


// A bound as a scalar comparable with a column of `type`.
arrow::Datum bound_scalar(const vq9::Bound& bound, const std::shared_ptr<arrow::DataType>& type) {
  // The bound must not be an open one: an empty variant would make std::get<double> throw, so
  // callers ask open_bound first.
  std::shared_ptr<arrow::Scalar> scalar;
  if (const auto* text = std::get_if<std::string>(&bound))
    scalar = std::make_shared<arrow::StringScalar>(*text);
  else if (const auto* i = std::get_if<int64_t>(&bound))
    scalar = std::make_shared<arrow::Int64Scalar>(*i);
  else
    scalar = std::make_shared<arrow::DoubleScalar>(std::get<double>(bound));
  if (scalar->type->Equals(*type)) return scalar;
  // A text bound is parsed into the column's type, "10" becoming 10 on an integer column; a text
  // that cannot be converted is an invalid_argument.
  return unwrap(arrow::compute::Cast(arrow::Datum(scalar), type), "bound", true);
}

// An end of a range is open when it is unset or an empty text; filter_rows then adds no comparison
// for it.
bool open_bound(const vq9::Bound& bound) {
  if (std::holds_alternative<std::monostate>(bound)) return true;
  const auto* text = std::get_if<std::string>(&bound);
  return text && text->empty();
}

// The rows of `table` that satisfy every condition: a range compares typed
// values (a number bound on a number column as a double), an equality the
// cell's text as the container stores it.
std::shared_ptr<arrow::Table> filter_rows(const std::shared_ptr<arrow::Table>& table,
                                          const std::vector<Condition>& where) {
  arrow::Datum mask;
  auto both = [&](arrow::Datum next) {
    // The first comparison becomes the mask itself and later ones are joined to it. A comparison
    // with a null cell is null, and Filter drops rows whose mask is null, so such rows do not
    // match.
    mask = mask.is_value() ? unwrap(arrow::compute::CallFunction("and_kleene", {mask, next}), "filter") : next;
  };
  for (const auto& condition : where) {
    arrow::Datum column(table->column(column_index(*table, condition.column)));
    const auto& p = condition.predicate;
    if (p.kind == vq9::Predicate::Kind::Equal) {
      // Comparing as text means that an integer cell 7 equals the value "7" but not "07".
      auto text = unwrap(arrow::compute::Cast(column, arrow::utf8()), "filter", true);
      both(unwrap(arrow::compute::CallFunction("equal", {text, arrow::Datum(p.value)}), "filter"));
      continue;
    }
    auto type = column.type();
    const bool numeric_bound = std::holds_alternative<double>(p.lo) || std::holds_alternative<double>(p.hi);
    // Casting a bound of 2.5 to an integer type would fail, so the column becomes double instead
    // and a lower bound of 2.5 keeps 3 and drops 2. The changed type also applies to the other
    // bound.
    if (arrow::is_integer(type->id()) && numeric_bound) {
      column = unwrap(arrow::compute::Cast(column, arrow::float64()), "filter", true);
      type = arrow::float64();
    }
    if (!open_bound(p.lo))
      both(unwrap(arrow::compute::CallFunction("greater_equal", {column, bound_scalar(p.lo, type)}), "filter"));
    if (!open_bound(p.hi))
      both(unwrap(arrow::compute::CallFunction("less_equal", {column, bound_scalar(p.hi, type)}), "filter"));
  }
  // With both ends of every range open there is no mask, and the table is returned unfiltered.
  if (!mask.is_value()) return table;
  return unwrap(arrow::compute::Filter(arrow::Datum(table), mask), "filter").table();
}

}  // namespace

ReadResult read_vq9(const std::string& path, const ReadOptions& options) {
  init_compute();
  ReadResult result;
  bool records = false;
  {
    // The reader holds the whole file: let it go before the decode.
    const lectern::Lectern reader(path);
    records = reader.rows_are_records();
    result.stats = whole_scan_stats(reader);
  }
  if (records) {
    result.table = read_json_lines(path);
  } else {
    vq9::NullSink quiet;
    result.table = plankway::from_vq9_table(path, std::nullopt, quiet);
  }
  // Set to the full row count here and replaced below only when filters are given.
  result.stats["matched"] = result.table->num_rows();

  auto table = result.table;
  if (options.where && !options.where->empty()) {
    table = filter_rows(table, *options.where);
    result.stats["matched"] = table->num_rows();
  }
  if (options.names) {
    // The names replace the full set by position, so the count must match the decoded columns even
    // when the projection drops some later.
    if (static_cast<int>(options.names->size()) != table->num_columns())
      throw std::invalid_argument("names: " + std::to_string(options.names->size()) + " given for " +
                                  std::to_string(table->num_columns()) + " columns");
    table = unwrap(table->RenameColumns(*options.names), "names");
  }
  if (options.types) {
    for (const auto& [name, type] : *options.types) {
      int i = column_index(*table, name);
      auto cast = unwrap(arrow::compute::Cast(arrow::Datum(table->column(i)), type), "cast of " + name, true);
      // Replacing the column at its own index keeps the order and the name, so later entries still
      // resolve.
      table = unwrap(table->SetColumn(i, arrow::field(table->field(i)->name(), type), cast.chunked_array()), "types");
    }
  }
  if (options.columns) {
    std::vector<int> keep;
    // A name given twice yields the column twice, and an index text refers to positions before the
    // projection.
    for (const auto& name : *options.columns) keep.push_back(column_index(*table, name));
    table = unwrap(table->SelectColumns(keep), "columns");
  }
  result.table = std::move(table);
  return result;
}

Json schema_of(const std::string& path) {
  // With a sidecar the container itself is not opened.
  if (auto sidecar = plankway::load_schema(path)) return *sidecar;
  const lectern::Lectern reader(path);
  Json schema = reader.schema();
  if (auto names = reader.column_names()) schema["names"] = *names;
  return schema;
}

}  // namespace duckpond
