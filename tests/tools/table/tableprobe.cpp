// tableprobe: drives the appendable table library for the end-to-end tests.
//   tableprobe DIR scan [--as-of N | --at UTC] [--select a,b] [COL:LO:HI]...
//       rows as JSON lists (one per line), then the stats as JSON
//   tableprobe DIR extract OUT [--as-of N] [--select a,b] [COL:LO:HI]...
//   tableprobe DIR compact [UPTO]
//   tableprobe DIR verify
// Errors: "Kind: message" on standard error, status 1.
#include <iostream>
#include <string>
#include <vector>

#include "common/display.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "common/sink.h"
#include "table/rowstack.h"

namespace {

// Empty fields are kept, so the result has at least one element: "ts::9" gives "ts", "" and "9",
// and an empty string gives one empty field. The range filters in run need this to tell an open
// side from a missing one.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t c = s.find(sep, start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) return out;
    start = c + 1;
  }
}

// Takes the arguments without the program name: a[0] is the table directory and a[1] the
// operation. Failures leave as exceptions, which main turns into a message and status 1.
int run(const std::vector<std::string>& a) {
  if (a.size() < 2) throw std::invalid_argument("usage: tableprobe DIR scan|extract|compact|verify ...");
  rowstack::AppendableTable t(a[0]);
  const std::string& op = a[1];
  vq9::StreamSink sink(std::cout, std::cerr);
  if (op == "verify") {
    std::cout << "chain " << t.verify_chain() << " immutable " << t.verify_immutable() << std::endl;
    t.verify_table();
    return 0;
  }
  if (op == "compact") {
    std::optional<int64_t> upto;
    if (a.size() > 2) upto = std::stoll(a[2]);
    const auto rec = t.compact(upto, sink);
    std::cout << (rec ? vq9::json_dumps(*rec) : "null") << std::endl;
    return 0;
  }
  rowstack::Where where;
  rowstack::Select select;
  std::optional<int64_t> as_of;
  std::string out;
  size_t i = 2;
  // OUT takes index 2, so for extract the options start at index 3. A missing OUT makes at() throw
  // std::out_of_range.
  if (op == "extract") out = a.at(i++);
  for (; i < a.size(); ++i) {
    if (a[i] == "--as-of") {
      // --as-of and --at write the same variable, so the later one on the command line wins.
      as_of = std::stoll(a.at(++i));
    } else if (a[i] == "--at") {
      as_of = t.event_at(a.at(++i));
    } else if (a[i] == "--select") {
      select = split(a.at(++i), ',');
    } else {
      const auto p = split(a[i], ':');
      vq9::Bound lo, hi;
      // An empty field leaves its bound as constructed: "ts:5:" sets only lo and "ts::9" only hi.
      // An argument without two colons throws from at(), and so does a mistyped option.
      if (!p.at(1).empty()) lo = static_cast<int64_t>(std::stoll(p[1]));
      if (!p.at(2).empty()) hi = static_cast<int64_t>(std::stoll(p[2]));
      where.emplace_back(p[0], vq9::Predicate::range(lo, hi));
    }
  }
  if (op == "scan") {
    // The test is for presence, not value, so --as-of 0 still selects scan_as_of.
    const auto r = as_of ? t.scan_as_of(*as_of, where, select) : t.scan(where, select);
    for (const auto& row : r.rows) {
      vq9::Json j = vq9::Json::array();
      // An absent cell becomes JSON null, which keeps the later cells in their column positions.
      for (const auto& c : row) j.push_back(c ? vq9::Json(*c) : vq9::Json(nullptr));
      std::cout << vq9::json_dumps(j) << "\n";
    }
    std::cout << vq9::json_dumps(r.stats) << std::endl;
    return 0;
  }
  if (op == "extract") {
    rowstack::ExtractSelect sel;
    if (select) sel = *select;
    vq9::NullSink quiet;
    std::cout << vq9::json_dumps(t.extract(out, where, sel, as_of, quiet)) << std::endl;
    return 0;
  }
  throw std::invalid_argument("unknown operation " + vq9::repr_str(op));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    // Rows are written with "\n" and may still be buffered, so they are flushed before the error
    // text to keep the order when both streams share one destination.
    std::cout.flush();
    std::cerr << vq9::error_kind_name(e) << ": " << e.what() << std::endl;
    return 1;
  } catch (const vq9::Refusal& r) {
    std::cerr << "Refusal: " << r.reason() << std::endl;
    return 1;
  }
}
