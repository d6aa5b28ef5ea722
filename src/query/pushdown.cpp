/*
 * Runs one query from its text options to printed rows or a new container. Column texts are
 * resolved through the reader into predicates and a projection, the scan applies them, and the
 * result is either printed up to the limit or written as CSV to a temporary file and compressed
 * again. A summary built from the scan's statistics follows in both cases. Unknown columns and
 * containers that can't be queried are noted on the sink and rethrown as Refusal, while other
 * errors pass to the caller unchanged.
 */
#include "query/pushdown.h"

#include <cmath>

#include "common/display.h"
#include "common/files.h"
#include "query/lectern.h"
#include "vq9/pipeline.h"

namespace vq9 {

namespace {

// Keeps empty pieces, so the result has one piece more than there are separators: "2:10:" gives
// "2", "10" and "", and an empty text gives one empty piece. The caller's count check depends on
// this.
std::vector<std::string> split_all(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Quotes a cell only when it holds a comma, quote or line break, and doubles inner quotes: a"b is
// written as "a""b".
void csv_field(std::string& out, std::string_view cell) {
  if (cell.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += cell;
    return;
  }
  out += '"';
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// `get` returns a view into the cell it is given, so it must take the cell by reference; a
// by-value parameter would leave the view dangling.
template <typename Cells, typename Get>
void csv_record(std::string& out, const Cells& cells, Get get) {
  if (cells.size() == 1 && get(cells[0]).empty()) {
    out += "\"\"\r\n";  // one empty field must not read as an empty line
    return;
  }
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    csv_field(out, get(cells[i]));
  }
  out += "\r\n";
}

}  // namespace

// A null cell is written like an empty text, so the new container can't tell the two apart.
void extract_rows(const std::string& out_path, const std::vector<std::string>& header, const std::vector<Row>& rows,
                  Sink& sink, int backend, int preset) {
  TempFile tmp(".csv");
  std::string text;
  csv_record(text, header, [](const std::string& s) -> std::string_view { return s; });
  for (const Row& row : rows)
    csv_record(text, row,
               [](const Cell& c) -> std::string_view { return c ? std::string_view(*c) : std::string_view(); });
  tmp.write(text);
  // compress() opens the file by its path, so the text must be written and the file closed before
  // that, and tmp must stay in scope until compress() returns.
  tmp.close();
  CompressOptions o;
  o.preset = preset;
  o.backend = backend;
  o.keep_queryable = true;
  // The header line stays a header even when no row, or no row that would
  // tell it apart, follows.
  o.header = !header.empty();
  compress("qcolumnar", tmp.path().string(), out_path, o, sink);
}

QueryResult query(const std::string& input_path, const QueryOptions& options, Sink& sink) {
  // Comes before the input is read, so that an output naming the input is dealt with before any
  // work is done.
  if (options.extract && !options.extract->empty()) refuse_same_file(*options.extract, {input_path});
  std::optional<lectern::Lectern> reader;
  try {
    reader.emplace(input_path);
  } catch (const lectern::NotQueryable& e) {
    sink.note(std::string("error: ") + e.what());
    throw Refusal(e.what());
  }
  PredicateMap where;
  Projection projection;
  try {
    for (const auto& text : options.where) {
      // Each text is column:low:high with exactly two colons, so neither a bound nor a column name
      // may contain one here.
      auto pieces = split_all(text, ':');
      if (pieces.size() != 3)
        throw std::invalid_argument(std::string(pieces.size() > 3 ? "too many" : "not enough") +
                                    " values to unpack (expected 3, got " + std::to_string(pieces.size()) + ")");
      where.add(reader->resolve(pieces[0]), Predicate::range(pieces[1], pieces[2]));
    }
    for (const auto& text : options.eq) {
      // Only the first colon separates, so the value may hold more: "0:12:30" compares column 0
      // with "12:30".
      size_t colon = text.find(':');
      if (colon == std::string::npos) throw std::invalid_argument("not enough values to unpack (expected 2, got 1)");
      where.add(reader->resolve(text.substr(0, colon)), Predicate::equal(text.substr(colon + 1)));
    }
    if (options.select && !options.select->empty()) {
      std::vector<int64_t> cols;
      // Order and repeats are kept: "2,0,2" projects three columns. An absent or empty select
      // leaves the projection unset.
      for (const auto& piece : split_all(*options.select, ',')) cols.push_back(reader->resolve(piece));
      projection = std::move(cols);
    }
  } catch (const lectern::UnknownColumn& e) {
    // A lookup error prints as its quoted message.
    sink.note("error: " + repr_str(e.what()));
    throw Refusal(e.what());
  }

  QueryResult result = reader->scan(where, projection);
  const Json& st = result.stats;
  // A statistic the codec didn't report counts as 0.
  auto num = [&](const char* key) { return st.value(key, int64_t{0}); };

  if (options.extract && !options.extract->empty()) {
    std::vector<std::string> names = reader->column_names().value_or(std::vector<std::string>{});
    std::vector<std::string> header;
    if (projection && !names.empty()) {
      for (int64_t i : *projection) {
        int64_t n = static_cast<int64_t>(names.size());
        // Negative indices count from the end, as in -1 with 5 names giving 4. The header must
        // follow the projection's order to match the cells of each row.
        int64_t k = i < 0 ? i + n : i;
        if (k < 0 || k >= n) throw std::out_of_range("list index out of range");
        header.push_back(names[static_cast<size_t>(k)]);
      }
    } else if (!names.empty()) {
      header = names;
    } else if (!result.rows.empty()) {
      // Without names, columns are numbered by their place in the result, not in the source:
      // selecting 4,2 gives c0 and c1.
      for (size_t i = 0; i < result.rows[0].size(); ++i) header.push_back("c" + std::to_string(i));
    }
    extract_rows(*options.extract, header, result.rows, sink, options.backend);
    sink.line("extracted " + with_thousands(num("matched")) + " matching rows -> " + *options.extract +
              "  (a new verified, queryable .vq9 \xe2\x80\x94 source never rehydrated)");
    sink.flush();
  } else {
    // Only the shown rows are built from the column-wise result.
    const size_t total = result.rows.size();
    // Cells are joined without quoting and nulls print as nothing, so unlike the extract these
    // lines are for reading, not for parsing. With 25 rows and a limit of 10, ten lines and then
    // the count line appear.
    for (size_t k = 0; k < total && static_cast<int64_t>(k) < options.limit; ++k) {
      const Row row = result.rows.row(k);
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) {
        if (i) line += ',';
        if (row[i]) line += *row[i];
      }
      sink.line(line);
    }
    if (static_cast<int64_t>(result.rows.size()) > options.limit) {
      sink.line("... (" + with_thousands(static_cast<int64_t>(result.rows.size())) + " rows total; showing " +
                std::to_string(options.limit) + ")");
    }
    sink.flush();
  }
  // The floor of 1 avoids dividing by zero when the zone maps rule out every block. Reading 50,000
  // of 1,000,000 bytes shows as 20x.
  double ratio =
      static_cast<double>(num("total_block_bytes")) / static_cast<double>(std::max<int64_t>(num("bytes_read"), 1));
  sink.note("# matched " + with_thousands(num("matched")) + " rows | scanned " + std::to_string(num("groups_scanned")) +
            "/" + std::to_string(num("total_groups")) + " row-groups (skipped " +
            std::to_string(num("groups_skipped")) + ") | read " + with_thousands(num("bytes_read")) + "/" +
            with_thousands(num("total_block_bytes")) + " block bytes (" + fixed(ratio, 0) +
            "x less I/O than full decode)");
  return result;
}

}  // namespace vq9
