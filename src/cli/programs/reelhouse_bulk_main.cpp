// Benchmark helper: builds media containers without the command line's
// 120-frame limit and times index queries in-process, counting the bytes each
// one reads. Prints one JSON object.
//   reelhouse_bulk build IN.y4m OUT MAX_FRAMES
//   reelhouse_bulk query FILE REPEAT time T0 T1 | cuts | motion | similar I | get I | verify
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "engines/reelhouse/reelhouse.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a run cannot distort the result.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Times reading the frames and building the container separately, restarting the clock in between.
// The arguments still include the command word at index 0, and at() turns a missing one into an
// exception that main reports.
int build_cmd(const std::vector<std::string>& a) {
  auto t = Clock::now();
  std::ifstream in(a.at(1), std::ios::binary);
  const auto frames = reelhouse::read_y4m(in, std::stoll(a.at(3)));
  const double read_s = since(t);
  t = Clock::now();
  const auto r = reelhouse::build(frames, a.at(2));
  const double build_s = since(t);
  std::cout << nlohmann::json{{"frames", r.frames},
                              {"bytes", r.bytes},
                              {"payload_start", r.payload_start},
                              {"read_s", read_s},
                              {"build_s", build_s}}
            << "\n";
  return 0;
}

// Repeats one query and prints the mean time per repetition: 4 repetitions taking 2 seconds in
// total give 0.5. The query's own arguments start at index 4.
int query_cmd(const std::vector<std::string>& a) {
  const std::string& file = a.at(1);
  const int repeat = std::stoi(a.at(2));
  const std::string& kind = a.at(3);
  uint64_t bytes_read = 0, results = 0, file_bytes = 0;
  const auto t = Clock::now();
  for (int rep = 0; rep < repeat; ++rep) {
    // A fresh source for each repetition starts the byte count anew and puts the cost of opening
    // the file into the measured time.
    reelhouse::FileSource src(file);
    file_bytes = src.size();
    if (kind == "verify") {
      // Here the result is the outcome of the check, not a number of matches.
      results = reelhouse::verify(src).ok;
    } else {
      // Read again in each repetition, so the time and bytes reported are those of a query that
      // starts without an index in memory.
      const reelhouse::Index idx = reelhouse::read_index(src);
      // "cuts" and "motion" make the same call with different second arguments, 2.5 and 1.0. "get"
      // also decodes the image, so its time includes decoding and its result is the size of the
      // pixel data.
      if (kind == "time")
        results = reelhouse::query_time(idx, std::stod(a.at(4)), std::stod(a.at(5))).size();
      else if (kind == "cuts")
        results = reelhouse::change_points(idx, 2.5).size();
      else if (kind == "motion")
        results = reelhouse::change_points(idx, 1.0).size();
      else if (kind == "similar")
        results = reelhouse::query_similar(idx, std::stoll(a.at(4)), 5).size();
      else if (kind == "get")
        results = reelhouse::_png_decode(reelhouse::_payload(src, idx, idx.records.at(std::stoull(a.at(4))))).px.size();
      else
        throw std::invalid_argument("unknown kind " + kind);
    }
    // Assigned, not added up: the figure printed is what the last repetition alone read.
    bytes_read = src.bytes_read();
  }
  std::cout << nlohmann::json{{"kind", kind},
                              {"results", results},
                              {"seconds", since(t) / repeat},
                              {"bytes_read", bytes_read},
                              {"file_bytes", file_bytes}}
            << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Drops the program name, so the command word is at index 0 and both commands find their file at
  // index 1 (input for build, container for query).
  const std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (!a.empty() && a[0] == "build") return build_cmd(a);
    if (!a.empty() && a[0] == "query") return query_cmd(a);
    std::cerr << "usage: reelhouse_bulk build IN.y4m OUT MAX | query FILE REPEAT KIND [ARGS]\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return vq9::exit_status(vq9::error_code(e));
  }
}
