// rowstack DIR append CSV | DIR scan [COL:LO:HI]: appends one CSV batch to an
// appendable table as a new segment, or scans the table with at most one
// integer range condition; then prints the table's statistics.
// Exit status: 0 done, 2 too few arguments, 1 any error.
#include <iostream>
#include <string>
#include <vector>

#include "cli/programs/program_main.h"
#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json_text.h"
#include "table/rowstack.h"

namespace {

// A decimal integer as the condition's bounds are written: optional
// surrounding blanks, one optional sign, digits.
int64_t parse_bound(const std::string& text) {
  const size_t b = text.find_first_not_of(" \t");
  const size_t e = text.find_last_not_of(" \t");
  const std::string t = b == std::string::npos ? "" : text.substr(b, e - b + 1);
  size_t used = 0;
  int64_t v = 0;
  bool ok = !t.empty() && t.find_first_not_of("+-0123456789") == std::string::npos;
  if (ok) {
    try {
      v = std::stoll(t, &used);
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok || used != t.size())
    throw vq9::KindError("ValueError", "invalid literal for int() with base 10: " + vq9::repr_str(text));
  return v;
}

int run(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) {
    std::cout << "usage: rowstack <dir> append <csv> | <dir> scan [col:lo:hi]" << std::endl;
    return 2;
  }
  rowstack::AppendableTable t(args[0]);
  const std::string& op = args[1];
  if (op == "append") {
    if (args.size() < 3) throw vq9::KindError("ValueError", "append needs a CSV file: rowstack <dir> append <csv>");
    std::cout << vq9::repr_json(t.append_csv(args[2])) << std::endl;
  } else if (op == "scan") {
    rowstack::Where where;
    if (args.size() >= 3) {
      std::vector<std::string> parts;
      size_t start = 0;
      while (true) {
        const size_t c = args[2].find(':', start);
        parts.push_back(args[2].substr(start, c == std::string::npos ? std::string::npos : c - start));
        if (c == std::string::npos) break;
        start = c + 1;
      }
      if (parts.size() != 3)
        throw vq9::KindError("ValueError", "condition must be COL:LO:HI, got " + vq9::repr_str(args[2]));
      where.emplace_back(parts[0], vq9::Predicate::range(parse_bound(parts[1]), parse_bound(parts[2])));
    }
    // A scan answers only for a table whose history, segment list and
    // segment files agree: a tampered table is an error, never a short answer.
    t.verify_table();
    const rowstack::ScanResult r = t.scan(where);
    std::cout << r.rows.size() << " rows; " << vq9::json_dumps(r.stats) << std::endl;
  }
  std::cout << vq9::repr_json(t.stats()) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vq9::install_temp_cleanup_handlers();
  return program_main::run_reporting_kind([&] { return run(argc, argv); });
}
