// querytimer CONTAINER [--where COL:LO:HI]... [--eq COL:VALUE]... [--select COL,COL] [--runs N]
//            [--rows-out FILE]
//
// Times one query of a queryable container in process: the container is
// opened once with a byte-range reader (stream directory and small streams),
// then the same scan runs N times, each reading only the blocks it needs by
// pread. Prints one JSON line: the median and fastest scan time, the opening
// time, rows matched, and the bytes a scan reads (blocks) and the file bytes
// the whole query reads (opening included). COL is a name or an index; an
// empty LO or HI leaves that side open. With --rows-out the last run's rows
// are written to FILE, one line each, cells separated by a unit separator
// (0x1F) and a missing cell written as 0x1E, so that two builds' results can
// be compared byte for byte. Run times go to bench scripts only.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "query/slicer.h"

namespace {

using Clock = std::chrono::steady_clock;

double secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// Splits at the first `n` occurrences of `sep` (the last part keeps the rest).
std::vector<std::string> split(const std::string& s, char sep, size_t n) {
  std::vector<std::string> out;
  size_t start = 0;
  while (out.size() < n) {
    size_t p = s.find(sep, start);
    if (p == std::string::npos) break;
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

int run(int argc, char** argv) {
  std::string path;
  std::vector<std::pair<std::string, vq9::Predicate>> where;
  std::optional<std::vector<std::string>> select;
  int runs = 5;
  std::string rows_out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument("missing value for " + a);
      return argv[++i];
    };
    if (a == "--where") {
      auto p = split(val(), ':', 2);
      if (p.size() != 3) throw std::invalid_argument("a range is COL:LO:HI");
      where.emplace_back(p[0], vq9::Predicate::range(p[1], p[2]));
    } else if (a == "--eq") {
      auto p = split(val(), ':', 1);
      if (p.size() != 2) throw std::invalid_argument("an equality is COL:VALUE");
      where.emplace_back(p[0], vq9::Predicate::equal(p[1]));
    } else if (a == "--select") {
      std::string s = val();
      select.emplace();
      if (!s.empty()) *select = split(s, ',', std::string::npos);
    } else if (a == "--rows-out") {
      rows_out = val();
    } else if (a == "--runs") {
      runs = std::max(1, std::stoi(val()));
    } else if (path.empty()) {
      path = a;
    } else {
      throw std::invalid_argument("unexpected argument " + a);
    }
  }
  if (path.empty()) {
    std::cerr
        << "usage: querytimer CONTAINER [--where COL:LO:HI]... [--eq COL:VALUE]... [--select COL,COL] [--runs N] "
           "[--rows-out FILE]\n";
    return 2;
  }

  auto t0 = Clock::now();
  slicer::RangeReader reader(path);
  double open_s = secs(t0);
  std::vector<double> times;
  vq9::QueryResult res;
  for (int k = 0; k < runs; ++k) {
    auto t1 = Clock::now();
    res = reader.scan(where, select);
    times.push_back(secs(t1));
  }
  if (!rows_out.empty()) {
    std::ofstream f(rows_out, std::ios::binary);
    std::string line;
    for (size_t k = 0; k < res.rows.size(); ++k) {
      const vq9::Row row = res.rows.row(k);
      line.clear();
      for (size_t c = 0; c < row.size(); ++c) {
        if (c) line += '\x1f';
        if (row[c])
          line += *row[c];
        else
          line += '\x1e';
      }
      line += '\n';
      f << line;
    }
    if (!f.flush()) throw std::runtime_error("cannot write " + rows_out);
  }
  std::sort(times.begin(), times.end());
  vq9::Json out = vq9::Json::object();
  out["median_s"] = times[times.size() / 2];
  out["min_s"] = times.front();
  out["open_s"] = open_s;
  out["runs"] = runs;
  out["matched"] = res.rows.size();
  out["block_bytes_read"] = res.stats.value("block_bytes_read", vq9::Json(0));
  out["file_bytes_read"] = res.stats.value("file_bytes_read", vq9::Json(0));
  out["file_size"] = reader.file_size();
  out["stats"] = res.stats;
  std::cout << out.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << vq9::error_kind_name(e) << ": " << e.what() << std::endl;
    return vq9::exit_status(vq9::error_code(e));
  }
}
