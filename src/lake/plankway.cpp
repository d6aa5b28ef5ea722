/*
 * Stores a Parquet or ORC table as headerless CSV text compressed by the codec, with names and
 * types kept in a JSON sidecar, and rebuilds the table from the two. to_vq9 runs the forward path:
 * read, optional sort, type check, temporary CSV, container, sidecar, rename. from_vq9 stops at
 * the restored text, while from_vq9_table goes on through load_schema to read_csv_stream, where
 * restore_type picks the column types. The two directions meet only in those two files, so the
 * type texts written by sidecar_text must stay readable by restore_type. Casts and sorts need
 * Arrow's compute functions registered, so the helpers that use them call init_compute first.
 */
#include "lake/plankway.h"

#include <arrow/compute/api.h>
#include <arrow/csv/api.h>
#include <arrow/io/file.h>
#include <arrow/io/memory.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json_text.h"
#include "common/settings.h"
#include "common/utf8.h"
#include "vq9/pipeline.h"

namespace plankway {

using arrow_io::check;
using arrow_io::unwrap;

namespace {

// Arrow's compute functions (the CSV writer's casts, sorting) live in a
// library that registers them on request.
void init_compute() {
  // Concurrent first callers wait here until one of them has registered the functions. Should the
  // check throw, the flag stays unset and the next call tries again.
  static std::once_flag once;
  std::call_once(once, [] { check(arrow::compute::Initialize(), "arrow compute"); });
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, so a byte above 127 in a signed
  // char has to become unsigned first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The file-system size of a file (FileError when it cannot be read).
uint64_t file_size(const std::string& path) {
  // The error_code form does not throw on a failed lookup, which lets the failure leave here as a
  // FileError carrying both the code and the path.
  std::error_code ec;
  uint64_t n = vq9::fs::file_size(path, ec);
  if (ec) throw vq9::FileError(ec.value(), path);
  return n;
}

// A type the CSV writer renders: everything Arrow can cast to text.
void check_renderable(const arrow::Table& table) {
  // CanCast looks at the registered casts, so registration has to come before the loop.
  init_compute();
  for (const auto& field : table.schema()->fields()) {
    const auto& type = field->type();
    bool ok = arrow::compute::CanCast(*type, *arrow::utf8());
    // A dictionary column is judged by its value type, and that answer replaces the one above: a
    // dictionary of strings passes, a dictionary of lists does not.
    if (type->id() == arrow::Type::DICTIONARY) {
      const auto& dict = static_cast<const arrow::DictionaryType&>(*type);
      ok = arrow::compute::CanCast(*dict.value_type(), *arrow::utf8());
    }
    if (!ok)
      throw std::invalid_argument("column " + vq9::repr_str(field->name()) + " has type " + type->ToString() +
                                  ", which has no value-exact CSV form (nested and other non-scalar types are not "
                                  "stored)");
  }
  // The writer renders binary values as text: bytes that are not UTF-8
  // would fail it without saying where.
  for (int c = 0; c < table.num_columns(); ++c) {
    // String columns need no scan, since Arrow defines them as UTF-8; the binary layouts named
    // here may hold arbitrary bytes.
    const auto& type = table.field(c)->type();
    if (type->id() != arrow::Type::BINARY && type->id() != arrow::Type::LARGE_BINARY &&
        type->id() != arrow::Type::BINARY_VIEW)
      continue;
    for (const auto& chunk : table.column(c)->chunks()) {
      for (int64_t i = 0; i < chunk->length(); ++i) {
        // The bytes behind a null slot carry no meaning and are not written, so they must not
        // cause a refusal.
        if (chunk->IsNull(i)) continue;
        // The three array classes store their values differently, so the cast has to match the
        // type id. The last branch is LARGE_BINARY by elimination, because the test above let just
        // three ids through; a fourth id added there needs its own branch here.
        std::string_view value = type->id() == arrow::Type::BINARY
                                     ? static_cast<const arrow::BinaryArray&>(*chunk).GetView(i)
                                 : type->id() == arrow::Type::BINARY_VIEW
                                     ? static_cast<const arrow::BinaryViewArray&>(*chunk).GetView(i)
                                     : static_cast<const arrow::LargeBinaryArray&>(*chunk).GetView(i);
        if (!vq9::is_utf8(value))
          throw std::invalid_argument("column " + vq9::repr_str(table.field(c)->name()) +
                                      " holds bytes that are not UTF-8 text, which have no value-exact CSV form");
      }
    }
  }
}

// The plain type a view column is written as: the CSV writer renders
// string and binary but not their view layouts, whose values are the same.
std::shared_ptr<arrow::DataType> plain_of_view(const arrow::DataType& type) {
  // Used in both directions: without_views casts to this type before writing, and read_csv_stream
  // parses into it and then casts back to the view type. nullptr means the column is not a view
  // and needs neither step.
  if (type.id() == arrow::Type::STRING_VIEW) return arrow::utf8();
  if (type.id() == arrow::Type::BINARY_VIEW) return arrow::binary();
  return nullptr;
}

// The table with its view columns cast to their plain types, or nullptr
// when it has none.
std::shared_ptr<arrow::Table> without_views(const arrow::Table& table) {
  // Stays null until the first view column turns up, so a table without views is not rebuilt and
  // the writers use the original.
  std::shared_ptr<arrow::Table> out;
  for (int c = 0; c < table.num_columns(); ++c) {
    auto plain = plain_of_view(*table.field(c)->type());
    if (!plain) continue;
    init_compute();
    // The input is const, so the replacements are made on a second table that starts out sharing
    // the same column data.
    if (!out) out = arrow::Table::Make(table.schema(), table.columns(), table.num_rows());
    // Reading column c from the input rather than from `out` is equivalent, because earlier rounds
    // replaced only lower indices.
    auto cast = unwrap(arrow::compute::Cast(arrow::Datum(table.column(c)), plain), "csv write");
    // WithType changes the type alone; the field keeps its name, nullability and metadata.
    out = unwrap(out->SetColumn(c, table.field(c)->WithType(plain), cast.chunked_array()), "csv write");
  }
  return out;
}

// Shared by both CSV writers so that they produce the same text. The header stays off because the
// sidecar says "header": false, and read_csv_stream would then take a header line for a row of
// data.
arrow::csv::WriteOptions csv_write_options() {
  arrow::csv::WriteOptions options = arrow::csv::WriteOptions::Defaults();
  options.include_header = false;
  return options;
}

// Stable ascending sort on the named columns, nulls last.
std::shared_ptr<arrow::Table> sort_table(const std::shared_ptr<arrow::Table>& table,
                                         const std::vector<std::string>& keys) {
  init_compute();
  std::vector<arrow::compute::SortKey> sort_keys;
  // The order of `keys` matters: the first is the main key, and each later one only decides
  // between rows that are equal on those before it.
  for (const auto& k : keys)
    sort_keys.emplace_back(k, arrow::compute::SortOrder::Ascending, arrow::compute::NullPlacement::AtEnd);
  arrow::compute::SortOptions options(sort_keys);
  // The sort yields row numbers, not rows; Take then gathers all columns in that order, so the
  // values of a row stay together.
  auto indices = unwrap(arrow::compute::SortIndices(arrow::Datum(table), options), "cluster_by sort");
  auto taken = unwrap(arrow::compute::Take(arrow::Datum(table), arrow::Datum(indices)), "cluster_by sort");
  return taken.table();
}

// Reads one to six ASCII digits as a non-negative number; a sign, a space or other character
// clears `ok` and gives 0. `ok` is never set to true here, so a caller sets it once and can test
// it after several calls, as decimal_from_str does.
int64_t parse_int(std::string_view s, bool& ok) {
  // Six digits cap the result at 999999, which keeps the later narrowing to int32_t lossless.
  if (s.empty() || s.size() > 6) {
    ok = false;
    return 0;
  }
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      ok = false;
      return 0;
    }
    // For "38" this gives 0 * 10 + 3 = 3, then 3 * 10 + 8 = 38.
    v = v * 10 + (c - '0');
  }
  return v;
}

// Matches the unit spellings of Arrow's type texts exactly, case included. An unknown unit gives
// nullopt, which the callers turn into "type not restored" rather than an error.
std::optional<arrow::TimeUnit::type> time_unit(std::string_view s) {
  if (s == "s") return arrow::TimeUnit::SECOND;
  if (s == "ms") return arrow::TimeUnit::MILLI;
  if (s == "us") return arrow::TimeUnit::MICRO;
  if (s == "ns") return arrow::TimeUnit::NANO;
  return std::nullopt;
}

// The result is a view into the caller's text and must not outlive it. The set of spaces is fixed,
// so the locale plays no part; a text of spaces alone becomes empty.
std::string_view strip(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// "decimal128(10, 2)" -> decimal128(10, 2); nullptr for any other text.
std::shared_ptr<arrow::DataType> decimal_from_str(const std::string& text) {
  for (int width : {128, 256}) {
    std::string head = "decimal" + std::to_string(width) + "(";
    // The prefix test runs first and so guarantees a non-empty text for back(). As the prefix ends
    // in "(", a text that also ends in ")" is longer than it, and the length computed below cannot
    // wrap around.
    if (text.rfind(head, 0) != 0 || text.back() != ')') continue;
    std::string_view inner(text);
    // "decimal128(10, 2)" has 17 characters and the head 11, so 17 - 11 - 1 = 5 characters remain:
    // "10, 2".
    inner = inner.substr(head.size(), inner.size() - head.size() - 1);
    size_t comma = inner.find(", ");
    if (comma == std::string_view::npos) return nullptr;
    bool ok = true;
    int64_t precision = parse_int(inner.substr(0, comma), ok);
    // The separator is two characters long. In "10, 2" it is found at 2, so the precision is "10"
    // and the scale starts at 4 with "2".
    int64_t scale = parse_int(inner.substr(comma + 2), ok);
    if (!ok) return nullptr;
    // Make reports a precision outside the width's range as a failed result, so decimal128 with
    // precision 39 ends as nullptr here instead of as an invalid type.
    auto made = width == 128 ? arrow::Decimal128Type::Make(static_cast<int32_t>(precision), static_cast<int32_t>(scale))
                             : arrow::Decimal256Type::Make(static_cast<int32_t>(precision), static_cast<int32_t>(scale));
    return made.ok() ? *made : nullptr;
  }
  return nullptr;
}

// Returns a reference into `entry`, which must outlive its use. The presence test has to come
// first, because operator[] on a const object with a missing key is undefined in nlohmann::json.
const std::string& sidecar_name(const Json& entry) {
  if (!entry.is_object() || !entry.contains("name")) throw vq9::KeyError("'name'");
  const Json& name = entry["name"];
  if (!name.is_string()) throw std::invalid_argument("sidecar column name is not a text: " + name.dump());
  return name.get_ref<const std::string&>();
}

// Gives a reference into `sidecar`, checked to be an array so that callers can loop over it; the
// entries themselves are checked one by one in sidecar_name and read_csv_stream.
const Json& sidecar_columns(const Json& sidecar) {
  if (!sidecar.contains("columns")) throw vq9::KeyError("'columns'");
  const Json& columns = sidecar["columns"];
  if (!columns.is_array()) throw std::invalid_argument("sidecar \"columns\" is not a list");
  return columns;
}

// The typed read of a container's text; see read_csv_text.
std::shared_ptr<arrow::Table> read_csv_stream(std::shared_ptr<arrow::io::RandomAccessFile> input,
                                              const std::optional<Json>& sidecar) {
  init_compute();
  // Left as they are, these defaults take the column names from the first line, which is what
  // happens without a usable sidecar.
  auto read_options = arrow::csv::ReadOptions::Defaults();
  auto parse_options = arrow::csv::ParseOptions::Defaults();
  // Texts are written quoted and may hold line feeds: without this the
  // reader cuts its blocks at a line feed inside a quoted value and fails
  // on any text longer than one block.
  parse_options.newlines_in_values = true;
  auto convert_options = arrow::csv::ConvertOptions::Defaults();
  // Columns read with a type the reader cannot parse into, and cast after.
  std::map<std::string, std::shared_ptr<arrow::DataType>> cast_after;
  // Columns the sidecar declares without nulls.
  std::set<std::string> required;
  // A sidecar that is absent, empty or not a JSON object is treated as none: header row and
  // inferred types.
  if (sidecar && sidecar->is_object() && !sidecar->empty()) {
    const Json& columns = sidecar_columns(*sidecar);
    auto header = sidecar->find("header");
    // Only an explicit false takes the names from the sidecar. With "header" absent, true or not a
    // boolean, the first line supplies the names and the sidecar contributes types and null rules
    // by name.
    if (header != sidecar->end() && header->is_boolean() && !header->get<bool>()) {
      // Giving names makes the reader treat the first line as data. They are assigned by position,
      // so the entries must be in the order of the text's columns.
      for (const auto& entry : columns) read_options.column_names.push_back(sidecar_name(entry));
      // The value-exact text writes a null as an unquoted empty field and
      // every text quoted: only that is a null (not "NA", not "nan").
      convert_options.null_values = {""};
      // Text columns hold no nulls under the reader's defaults, so this must be switched on, and
      // the next line keeps quoted fields out of it. In the row 1,,"" read as a number and two
      // texts, the second field is null and the third an empty text.
      convert_options.strings_can_be_null = true;
      convert_options.quoted_strings_can_be_null = false;
    }
    for (const auto& entry : columns) {
      const std::string& name = sidecar_name(entry);
      if (!entry.contains("type")) throw vq9::KeyError("'type'");
      const Json& text = entry["type"];
      if (!text.is_string()) throw std::invalid_argument("sidecar type of " + vq9::repr_str(name) + " is not a text");
      if (auto nullable = entry.find("nullable"); nullable != entry.end()) {
        if (!nullable->is_boolean())
          throw std::invalid_argument("sidecar nullable of " + vq9::repr_str(name) + " is not true or false");
        // An entry without "nullable" leaves the column nullable, matching sidecar_text, which
        // writes the key only when it is false.
        if (!nullable->get<bool>()) required.insert(name);
      }
      auto type = restore_type(text.get<std::string>());
      // Without an entry in column_types the reader infers the type, so an unknown type text costs
      // the exact type but does not fail the read.
      if (!type) continue;
      if (type->id() == arrow::Type::HALF_FLOAT) {
        // float32 represents every float16 value exactly, so parsing as float32 and narrowing
        // afterwards brings the stored value back.
        cast_after[name] = type;
        type = arrow::float32();
      } else if (auto plain = plain_of_view(*type)) {
        cast_after[name] = type;
        type = plain;
      } else {
        // When a name occurs twice, the later entry sets the type. Without this, "halffloat"
        // followed by "int64" for the same name would parse integers and then cast them to
        // float16.
        cast_after.erase(name);
      }
      convert_options.column_types[name] = type;
    }
  }
  // column_names is filled only for a headerless text, so a text with a header row skips this
  // branch. The size has to be asked for here, before `input` is moved into the reader.
  if (!read_options.column_names.empty() && unwrap(input->GetSize(), "csv read", true) == 0) {
    // A table without rows has an empty text, which Arrow's reader refuses
    // ("Empty CSV file"): the named columns with their types (null type
    // where the reader would have had to infer one), and no row.
    arrow::FieldVector fields;
    for (const auto& name : read_options.column_names) {
      auto it = convert_options.column_types.find(name);
      auto type = it == convert_options.column_types.end() ? arrow::null() : it->second;
      // cast_after wins because column_types holds the type used for parsing: a "halffloat" column
      // must come out as float16 here, not float32, just as it does when there are rows.
      if (auto cast = cast_after.find(name); cast != cast_after.end()) type = cast->second;
      fields.push_back(arrow::field(name, type, !required.contains(name)));
    }
    return unwrap(arrow::Table::MakeEmpty(arrow::schema(fields)), "csv read", true);
  }
  auto reader = unwrap(arrow::csv::TableReader::Make(arrow::io::default_io_context(), std::move(input), read_options,
                                                     parse_options, convert_options),
                       "csv read", true);
  auto table = unwrap(reader->Read(), "csv read", true);
  for (const auto& [name, type] : cast_after) {
    // The index is -1 when the table has no column of that name, or more than one; such columns
    // keep the type they were parsed with.
    int i = table->schema()->GetFieldIndex(name);
    if (i < 0) continue;
    auto cast = unwrap(arrow::compute::Cast(arrow::Datum(table->column(i)), type), "csv read", true);
    // A field made this way is nullable, so this loop must run before the one below, which would
    // otherwise have its non-null marks overwritten.
    table = unwrap(table->SetColumn(i, arrow::field(name, type), cast.chunked_array()), "csv read", true);
  }
  // The text has no way to say a column cannot hold nulls: the sidecar
  // does, and a null in such a column means the two do not belong together.
  for (const auto& name : required) {
    int i = table->schema()->GetFieldIndex(name);
    if (i < 0) continue;
    const auto& column = table->column(i);
    // Checked before the field is marked, since a non-nullable field over a column with nulls
    // would make the schema untrue for later users of the table.
    if (column->null_count() != 0)
      throw vq9::VQ9Error("column " + vq9::repr_str(name) + " is declared without nulls but holds " +
                          std::to_string(column->null_count()) + " null(s)");
    // Only the flag in the schema changes; the column data is reused as it is.
    table = unwrap(table->SetColumn(i, table->schema()->field(i)->WithNullable(false), column), "csv read", true);
  }
  return table;
}

}  // namespace

// ---- Reading the source -------------------------------------------------------

std::shared_ptr<arrow::Table> read_table(const std::string& path) {
  std::string ext = lower(vq9::fs::path(path).extension().string());
  if (ext == ".orc") return arrow_io::read_orc_file(path);
  return arrow_io::read_parquet_file(path);
}

// ---- Value-exact CSV -------------------------------------------------------------

Bytes value_exact_csv(const arrow::Table& table) {
  check_renderable(table);
  auto sink = unwrap(arrow::io::BufferOutputStream::Create(), "csv write");
  // Owns the converted table, if there is one, and has to live until WriteCSV below has returned,
  // because the writer gets just a reference.
  const auto plain = without_views(table);
  check(arrow::csv::WriteCSV(plain ? *plain : table, csv_write_options(), sink.get()), "csv write");
  // Finish closes the stream and hands over its buffer, so nothing can be written to `sink` after
  // this.
  return unwrap(sink->Finish(), "csv write")->ToString();
}

void write_value_exact_csv(const arrow::Table& table, const std::string& path) {
  check_renderable(table);
  const auto plain = without_views(table);
  // Opening truncates an existing file, so the type check and the view casts come first: a refused
  // table leaves the old file untouched.
  auto file = unwrap(arrow::io::FileOutputStream::Open(path), "csv write " + path);
  arrow::Status status = arrow::csv::WriteCSV(plain ? *plain : table, csv_write_options(), file.get());
  // The write status is held back so that the file gets closed even after a failed write. The
  // write error is then reported ahead of the close error, as the likelier cause; a close failure
  // still counts, since the text may not be complete on disk.
  arrow::Status closed = file->Close();
  check(status, "csv write");
  check(closed, "csv write " + path);
}

// ---- Schema sidecar -------------------------------------------------------------

std::string schema_path(const std::string& vq9_path) { return vq9_path + ".schema.json"; }

std::string sidecar_text(const arrow::Schema& schema, int64_t rows,
                         const std::optional<std::vector<std::string>>& cluster_by) {
  Json doc = Json::object();
  Json columns = Json::array();
  for (const auto& field : schema.fields()) {
    Json entry = Json::object();
    entry["name"] = field->name();
    // This text is all that is kept of the type. A type whose text restore_type does not know is
    // still stored, but its column comes back with an inferred type.
    entry["type"] = field->type()->ToString();
    // Only a column declared without nulls says so; every other entry keeps
    // its two keys, so the text of a table of nullable columns is unchanged.
    if (!field->nullable()) entry["nullable"] = false;
    columns.push_back(std::move(entry));
  }
  doc["columns"] = std::move(columns);
  doc["rows"] = rows;
  doc["header"] = false;
  // An absent list and an empty one are both recorded as null, since neither sorts the rows.
  if (cluster_by && !cluster_by->empty())
    doc["cluster_by"] = *cluster_by;
  else
    doc["cluster_by"] = nullptr;
  return vq9::json_dumps(doc);
}

std::optional<Json> load_schema(const std::string& vq9_path) {
  const std::string path = schema_path(vq9_path);
  std::error_code ec;
  if (!vq9::fs::exists(path, ec)) return std::nullopt;
  constexpr size_t kMaxChars = 1048576;
  // At most 4 bytes a character: more is never read.
  Bytes text = vq9::read_file_range(path, 0, kMaxChars * 4);
  size_t chars = 0, cut = 0;
  for (; cut < text.size(); ++cut) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so any other byte starts a character. In
    // "é" (C3 A9), C3 & C0 = C0 is counted and A9 & C0 = 80 is not. Stopping at the start of the
    // first character over the limit keeps the last one whole.
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) {
      if (chars == kMaxChars) break;
      ++chars;
    }
  }
  // Cutting comes before the UTF-8 check, so text past the limit is not judged. A sidecar cut
  // inside its JSON object fails in the parse below instead of yielding fewer columns.
  text.resize(cut);
  vq9::check_utf8(text);
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // Rethrown to add the path, which the parser's own message lacks.
    throw vq9::KindError("JSONDecodeError", std::string(e.what()) + ": " + path);
  }
}

std::shared_ptr<arrow::DataType> type_from_str(const std::string& text) {
  // Built on the first call and read-only afterwards. The keys are the spellings of
  // DataType::ToString, in which "float" is 32 bits wide and "double" 64.
  static const std::map<std::string, std::shared_ptr<arrow::DataType>> fixed = {
      {"int8", arrow::int8()},         {"int16", arrow::int16()},         {"int32", arrow::int32()},
      {"int64", arrow::int64()},       {"uint8", arrow::uint8()},         {"uint16", arrow::uint16()},
      {"uint32", arrow::uint32()},     {"uint64", arrow::uint64()},       {"float", arrow::float32()},
      {"double", arrow::float64()},    {"halffloat", arrow::float16()},   {"string", arrow::utf8()},
      {"large_string", arrow::large_utf8()}, {"bool", arrow::boolean()}, {"date32[day]", arrow::date32()},
      {"date64[ms]", arrow::date64()},
  };
  if (auto it = fixed.find(text); it != fixed.end()) return it->second;
  static const std::string head = "timestamp[";
  if (text.size() >= head.size() + 1 && text.rfind(head, 0) == 0 && text.back() == ']') {
    std::string_view inner(text);
    inner = inner.substr(head.size(), inner.size() - head.size() - 1);
    // "timestamp[us, tz=UTC]" arrives here as "us, tz=UTC" and is cut at the comma to "us". With
    // no comma, find returns npos and the whole text is kept.
    inner = strip(inner.substr(0, inner.find(',')));
    if (auto unit = time_unit(inner)) return arrow::timestamp(*unit);
  }
  return nullptr;
}

std::shared_ptr<arrow::DataType> restore_type(const std::string& text) {
  static const std::map<std::string, std::shared_ptr<arrow::DataType>> exact = {
      {"time32[s]", arrow::time32(arrow::TimeUnit::SECOND)}, {"time32[ms]", arrow::time32(arrow::TimeUnit::MILLI)},
      {"time64[us]", arrow::time64(arrow::TimeUnit::MICRO)}, {"time64[ns]", arrow::time64(arrow::TimeUnit::NANO)},
      {"binary", arrow::binary()},                            {"large_binary", arrow::large_binary()},
      {"string_view", arrow::utf8_view()},                    {"binary_view", arrow::binary_view()},
  };
  if (auto it = exact.find(text); it != exact.end()) return it->second;
  if (auto decimal = decimal_from_str(text)) return decimal;
  // "timestamp[us, tz=Europe/Paris]": the zone too.
  static const std::string head = "timestamp[";
  size_t zone = text.find(", tz=");
  // This has to come before the fall-back to type_from_str, which accepts the same text but drops
  // the zone.
  if (text.rfind(head, 0) == 0 && text.back() == ']' && zone != std::string::npos) {
    auto unit = time_unit(std::string_view(text).substr(head.size(), zone - head.size()));
    // In "timestamp[us, tz=UTC]" (21 characters) the zone mark is at 12: the unit is the 12 - 10 =
    // 2 characters "us", and the zone starts at 12 + 5 = 17 with 21 - 12 - 6 = 3 characters,
    // "UTC". The 6 covers the five-character mark and the closing bracket.
    std::string tz = text.substr(zone + 5, text.size() - zone - 6);
    // An unknown unit or an empty zone falls through to type_from_str.
    if (unit && !tz.empty()) return arrow::timestamp(*unit, tz);
  }
  return type_from_str(text);
}

// ---- Parquet or ORC to container -----------------------------------------------

std::string default_out(const std::string& src) {
  // A source already named "t.vq9" maps to itself, one of the cases the refuse_same_file call in
  // to_vq9 is there for.
  vq9::fs::path p(src);
  return p.replace_extension(".vq9").string();
}

ToVq9Result to_vq9(const std::string& src, const ToVq9Options& options, vq9::Sink& sink) {
  const std::string out = options.out ? *options.out : default_out(src);
  vq9::refuse_same_file(out, {src});
  // The sidecar is written too, so its path must not be the source either. Both tests stand ahead
  // of any reading or writing.
  vq9::refuse_same_file(schema_path(out), {src});

  auto table = read_table(src);
  const bool clustered = options.cluster_by && !options.cluster_by->empty();
  if (clustered) {
    // All absent names are gathered before throwing, so one error lists the lot.
    std::vector<std::string> missing;
    for (const auto& name : *options.cluster_by)
      if (table->schema()->GetFieldIndex(name) < 0) missing.push_back(name);
    if (!missing.empty()) throw std::invalid_argument("cluster_by columns not in table: " + vq9::repr_str_list(missing));
    // Replaces the table, so the text, the sidecar and the counts below all describe the sorted
    // rows.
    table = sort_table(table, *options.cluster_by);
  }
  // write_value_exact_csv checks again, but doing it here refuses an unsuitable table before a
  // temporary file is made.
  check_renderable(*table);

  {
    vq9::TempFile csv(".parqcsv");
    // Closed at once because the CSV writer and the codec open the file by its path.
    csv.close();
    write_value_exact_csv(*table, csv.path().string());

    // The container goes to a name beside `out` and is renamed into place
    // once its sidecar is there: a container never shows without its types.
    vq9::TempFile container = vq9::temp_file_beside(out);
    container.close();
    vq9::CompressOptions compress_options;
    compress_options.preset = vq9::DEFAULT_PRESET;
    compress_options.row_group = options.row_group;
    compress_options.keep_queryable = true;
    // The text never has a header row: the first line is data.
    compress_options.header = false;
    vq9::compress("qcolumnar", csv.path().string(), container.path().string(), compress_options, sink);
    // If compress throws, this line is not reached, and an earlier container and sidecar at `out`
    // stay as they were.
    vq9::write_file_atomic(schema_path(out),
                           sidecar_text(*table->schema(), table->num_rows(),
                                        clustered ? options.cluster_by : std::nullopt));
    container.commit_to(out);
  }

  ToVq9Result result;
  result.rows = table->num_rows();
  result.cols = table->num_columns();
  result.source_bytes = file_size(src);
  result.vq9 = file_size(out);
  // Above 1 the container is the smaller file: 3,000,000 source bytes against 1,200,000 give 2.5.
  // The zero test avoids a division by zero.
  result.ratio = result.vq9 == 0 ? 0.0 : static_cast<double>(result.source_bytes) / static_cast<double>(result.vq9);
  result.out = out;
  result.schema_path = schema_path(out);
  return result;
}

// ---- Container back to CSV or table ---------------------------------------------

std::string from_vq9(const std::string& vq9_path, const std::optional<std::string>& out, vq9::Sink& sink) {
  // The suffix is appended, not swapped: "t.vq9" gives "t.vq9.csv". The sidecar is not consulted,
  // so the restored text has no line of column names.
  const std::string path = out ? *out : vq9_path + ".csv";
  vq9::decompress(vq9_path, path, sink);
  return path;
}

std::shared_ptr<arrow::Table> read_csv_text(Bytes text, const std::optional<Json>& sidecar) {
  // The text is moved into a buffer that the reader shares, so the bytes stay alive as long as the
  // reader does.
  auto input = std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(std::move(text)));
  return read_csv_stream(std::move(input), sidecar);
}

std::shared_ptr<arrow::Table> from_vq9_table(const std::string& vq9_path, const std::optional<std::string>& out,
                                             vq9::Sink& sink) {
  // Declared outside the branch so that the temporary file lives until the function ends; `path`
  // still points to it during the read.
  std::optional<vq9::TempFile> temp;
  std::string path;
  if (out) {
    path = *out;
  } else {
    temp.emplace(".vq9csv");
    temp->close();
    path = temp->path().string();
  }
  vq9::decompress(vq9_path, path, sink);
  // Looked up beside the container, not beside the restored text, so a caller's choice of `out`
  // does not affect the types. A container that fails to decompress is reported before a faulty
  // sidecar.
  auto sidecar = load_schema(vq9_path);
  auto input = unwrap(arrow::io::ReadableFile::Open(path), "csv read " + path, true);
  // The reader loads the whole table into memory, so the result does not depend on the file once
  // this returns.
  return read_csv_stream(std::move(input), sidecar);
}

Bytes container_to_parquet(const std::string& vq9_path, vq9::Sink& sink, const arrow_io::ParquetOptions& options) {
  // The table is a temporary that lives until the end of this statement, long enough for the
  // Parquet writer to use the reference.
  return arrow_io::write_parquet(*from_vq9_table(vq9_path, std::nullopt, sink), options);
}

// ---- Command line ----------------------------------------------------------------

std::string usage_text(const std::string& program) {
  (void)program;
  return "\n"
         "Lakehouse adapter: re-encode a Parquet/ORC file into an VQ-9 qcolumnar container\n"
         "(smaller than Parquet-zstd, queryable, value-exact), and back.\n"
         "\n"
         "Honest contract -- VALUE-exact, not byte-exact-Parquet:\n"
         "  The pipeline's whole-file gate reconstructs the exact bytes of whatever it compresses.\n"
         "  A Parquet file's internal page compression and footer are not bit-reproducible\n"
         "  (like already-encapsulated DICOM), so the Parquet bytes are not round-tripped.\n"
         "  Instead the table is rendered to a deterministic CSV, compressed with qcolumnar;\n"
         "  the container round-trips that CSV byte for byte, i.e. the table values exactly.\n"
         "  The Arrow schema is stored alongside, so from_vq9(as_table) rebuilds the column\n"
         "  types independent of CSV type inference.\n"
         "  Float columns round-trip through their exact text rendering.\n"
         "\n"
         "CLI:\n"
         "    plankway to   table.parquet  table.vq9\n"
         "    plankway from table.vq9      table.csv      # value-exact CSV\n";
}

namespace {

void print_usage(const std::string& program, vq9::Sink& sink) {
  // The extra line feed guarantees that the text ends in one, so each find below succeeds and the
  // loop stops exactly at the end of the text.
  std::string text = usage_text(program) + "\n";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The line feed itself is left out, and a blank line is passed on as an empty one.
    sink.line(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
}

// Empty parts are kept: "a,,b" gives three names and an empty text gives one empty name, which
// to_vq9 then looks up like any other column name.
std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    // For "a,b" the comma is at 1, so "a" is taken and the search resumes at 2; no further comma
    // is found and the rest, "b", is the last part.
    parts.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

// Takes the arguments by value because the option is cut out of the list below. Command and source
// are read from positions 1 and 2 before that, so --cluster-by has to come after the source.
int run(std::vector<std::string> argv, vq9::Sink& sink) {
  const std::string program = argv.empty() ? "plankway" : argv[0];
  if (argv.size() < 3) {
    print_usage(program, sink);
    return vq9::STATUS_REFUSED;
  }
  const std::string command = argv[1];
  const std::string source = argv[2];
  std::optional<std::vector<std::string>> cluster_by;
  // The bound i + 1 guarantees that the option has a value to read.
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--cluster-by") {
      cluster_by = split_commas(argv[i + 1]);
      // Removing the option with its value puts the output at index 3 wherever the option stood:
      // "to a.parquet --cluster-by x a.vq9" leaves "a.vq9" there. The loop ends here, as the erase
      // has shifted the indices.
      argv.erase(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  }
  std::optional<std::string> output;
  // Left empty, this makes to_vq9 and from_vq9 choose their own default path.
  if (argv.size() >= 4) output = argv[3];

  if (command == "to") {
    ToVq9Options options;
    options.out = output;
    options.cluster_by = cluster_by;
    ToVq9Result r = to_vq9(source, options, sink);
    sink.line(source + " -> " + r.out + ": " + vq9::with_thousands(r.rows) + " rows x " + std::to_string(r.cols) +
              " cols  parquet " + vq9::with_thousands(static_cast<int64_t>(r.source_bytes)) + " -> vq9 " +
              vq9::with_thousands(static_cast<int64_t>(r.vq9)) + "  (" + vq9::fixed(r.ratio, 2) + "x)");
    return vq9::STATUS_OK;
  }
  if (command == "from") {
    std::string path = from_vq9(source, output, sink);
    sink.line(source + " -> " + path + " (value-exact table CSV)");
    return vq9::STATUS_OK;
  }
  // Reached for a command other than "to" and "from", which gets the same answer as too few
  // arguments.
  print_usage(program, sink);
  return vq9::STATUS_REFUSED;
}

}  // namespace

int main(const std::vector<std::string>& args, vq9::Sink& sink) {
  try {
    return run(args, sink);
  } catch (const vq9::Refusal&) {
    // The pipeline has already put its refusal line on the sink, so nothing is added. The handler
    // stands ahead of the general one to keep an error note from following that line.
    return vq9::STATUS_REFUSED;
  } catch (const std::exception& e) {
    sink.note(vq9::error_kind_name(e) + ": " + e.what());
    // The project's own errors carry their exit status; others, such as std::invalid_argument from
    // the checks above, do not and get the general error status.
    const auto* ours = dynamic_cast<const vq9::Error*>(&e);
    return ours ? ours->status() : vq9::STATUS_ERROR;
  }
}

}  // namespace plankway
