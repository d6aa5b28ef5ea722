// quiver CONTAINER [--to ipc|feather|pandas|polars] [--out PATH] [--columns NAME...]
//
// "ipc" and "feather" write an Arrow IPC stream or a Feather file (default
// name: the container's name followed by ".arrow" or ".feather") and print
// "wrote <n> bytes -> <path>"; "pandas" (the default) and "polars" print the
// decoded table as a data-frame grid.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "lake/quiver.h"

namespace {

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. "é" is two
// bytes, 0xC3 0xA9, and counts as 1, so columns with accented text still line up.
size_t display_width(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Gives the text of one cell for the grid. A value that cannot be fetched becomes "?" instead of
// an error, so one bad cell does not stop the printing.
std::string cell_text(const arrow::ChunkedArray& column, int64_t row) {
  auto scalar = column.GetScalar(row);
  if (!scalar.ok()) return "?";
  // A missing value is spelled by column type: numbers give "NaN", timestamps and dates "NaT",
  // everything else "None".
  if (!(*scalar)->is_valid) {
    const auto id = column.type()->id();
    if (arrow::is_floating(id) || arrow::is_integer(id)) return "NaN";
    if (id == arrow::Type::TIMESTAMP || id == arrow::Type::DATE32 || id == arrow::Type::DATE64) return "NaT";
    return "None";
  }
  std::string text = (*scalar)->ToString();
  std::string out;
  // Line breaks and tabs are written as escapes, because a raw one would split a grid row or upset
  // the widths measured later.
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

// A data-frame-like grid: an index column and right-aligned cells; more
// than 60 rows show the first and last five around a row of "...".
std::string render(const arrow::Table& table) {
  const int64_t n = table.num_rows();
  const int m = table.num_columns();
  // With no rows the index prints as "[]"; with 3 rows but no columns it prints as "[0 ... 2]".
  if (m == 0 || n == 0) {
    std::string names;
    for (const auto& name : table.ColumnNames()) names += (names.empty() ? "" : ", ") + name;
    return "Empty DataFrame\nColumns: [" + names + "]\nIndex: [" + (n == 0 ? "" : "0 ... " + std::to_string(n - 1)) +
           "]";
  }
  std::vector<int64_t> rows;
  const bool cut = n > 60;
  // Keeps the original row numbers, which serve both to fetch cells and as index labels. For 61
  // rows these are 0 to 4 and 56 to 60; for 60 rows, all of them.
  for (int64_t i = 0; i < n; ++i)
    if (!cut || i < 5 || i >= n - 5) rows.push_back(i);
  std::vector<std::vector<std::string>> grid(rows.size() + 1);
  grid[0].push_back("");
  for (const auto& name : table.ColumnNames()) grid[0].push_back(name);
  for (size_t r = 0; r < rows.size(); ++r) {
    grid[r + 1].push_back(std::to_string(rows[r]));
    for (int c = 0; c < m; ++c) grid[r + 1].push_back(cell_text(*table.column(c), rows[r]));
  }
  // Widths need the whole grid first, since a late cell can be the widest. Only the rows that will
  // be shown count.
  std::vector<size_t> width(m + 1, 0);
  for (const auto& line : grid)
    for (size_t c = 0; c < line.size(); ++c) width[c] = std::max(width[c], display_width(line[c]));
  std::string out;
  auto emit = [&](const std::vector<std::string>& line) {
    for (size_t c = 0; c < line.size(); ++c) {
      if (c > 0) out += "  ";
      // Padding goes in front of the text; for the index column it is taken off again and added
      // behind.
      out += std::string(width[c] - display_width(line[c]), ' ');
      if (c == 0) out.erase(out.size() - (width[c] - display_width(line[c])));  // the index is left-aligned
      out += line[c];
      if (c == 0) out += std::string(width[c] - display_width(line[c]), ' ');
    }
    out += '\n';
  };
  for (size_t r = 0; r < grid.size(); ++r) {
    emit(grid[r]);
    if (cut && r == 5) {
      std::vector<std::string> dots(m + 1, "...");
      dots[0] = "..";
      emit(dots);
    }
  }
  // Drops the last newline, as the caller ends the output with its own.
  out.pop_back();
  if (cut) out += "\n\n[" + std::to_string(n) + " rows x " + std::to_string(m) + " columns]";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  vq9::install_temp_cleanup_handlers();
  CLI::App app("Bridge an VQ-9 queryable archive to the Arrow ecosystem.");
  std::string container;
  std::string to = "pandas";
  std::string out;
  std::vector<std::string> columns;
  app.add_option("vq9", container)->required();
  app.add_option("--to", to)->check(CLI::IsMember({"ipc", "feather", "pandas", "polars"}));
  app.add_option("--out", out);
  // Accepts any number of names, including none, so that an empty projection can be asked for.
  CLI::Option* columns_option = app.add_option("--columns", columns)->expected(0, -1)->allow_extra_args();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "usage: " << argv[0]
              << " [-h] [--to {ipc,feather,pandas,polars}] [--out OUT] [--columns [COLUMNS ...]] vq9\n"
              << argv[0] << ": error: " << e.what() << std::endl;
    return vq9::STATUS_REFUSED;
  }
  quiver::ReadOptions options;
  // The columns stay unset when the option is absent, which keeps "not given" distinct from "given
  // with no names".
  if (columns_option->count() > 0) options.columns = columns;
  // "--columns" followed by no name is an empty projection (CLI11 hands
  // over one empty name for it).
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--columns" && (i + 1 == argc || argv[i + 1][0] == '-')) options.columns.emplace();
  try {
    if (to == "ipc" || to == "feather") {
      std::string path = out.empty() ? container + (to == "ipc" ? ".arrow" : ".feather") : out;
      uint64_t size = to == "ipc" ? quiver::write_ipc(container, path, options)
                                  : quiver::write_feather(container, path, options);
      std::cout << "wrote " << size << " bytes -> " << path << std::endl;
    } else {
      std::cout << render(*quiver::to_arrow(container, options)) << std::endl;
    }
    return vq9::STATUS_OK;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << vq9::error_kind_name(e) << ": " << e.what() << std::endl;
    // The project's own errors carry their exit status; any other exception gets the general one.
    const auto* ours = dynamic_cast<const vq9::Error*>(&e);
    return ours ? ours->status() : vq9::STATUS_ERROR;
  }
}
