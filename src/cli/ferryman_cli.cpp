// The ferryman command line: finds the files, runs the migration, prints a
// progress line per file, the summary with its capacity projection, and
// writes the manifest. `vq9 migrate` runs it with its own defaults.
#include "cli/ferryman_cli.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include <CLI/CLI.hpp>

#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json_text.h"
#include "common/sink.h"
#include "tools/ferryman.h"

namespace ferryman {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Callers use only the difference between two readings. This is the system clock, which can be
// stepped, so the rate calculations below test that the elapsed time is above zero before
// dividing.
double wall() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// %g keeps six significant digits and drops trailing zeros, so 600.0 prints as "600" and 0.5 as
// "0.5", while 1000000 becomes "1e+06".
std::string general6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// The separator goes before each item except the first, so an empty list gives an empty string and
// a single item gets no separator.
std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// The last path component cut or padded to exactly 40 characters.
std::string name_field(const std::string& src) {
  std::string name = vq9::base_name(src);
  // Cut by code points so a multi-byte name is not split mid-character.
  size_t pos = 0, count = 0;
  // next_code_point moves pos forward, so pos stays a byte offset while count counts characters.
  // The loop ends at the end of the name or after 40 characters, whichever comes first.
  while (pos < name.size() && count < 40) {
    vq9::next_code_point(name, pos);
    ++count;
  }
  std::string out = name.substr(0, pos);
  // The padding is worked out from characters, not bytes: a 12-character name gets 28 spaces even
  // if some characters take several bytes. count never passes 40, so the unsigned subtraction
  // cannot wrap.
  out.append(40 - count, ' ');
  return out;
}

// Standard output is shared by the main thread's progress lines and the
// workers' refusal lines: whole lines only, one at a time.
std::mutex out_mu;

// Passed to run_jobs, so that lines written through it take the same lock as the progress lines.
// out_mu is not recursive: code that already holds it must not call this sink, or it deadlocks.
class LockedSink final : public vq9::Sink {
 public:
  void line(std::string_view text) override {
    std::lock_guard<std::mutex> lock(out_mu);
    std::cout << text << std::endl;
  }
  void note(std::string_view text) override {
    std::lock_guard<std::mutex> lock(out_mu);
    std::cerr << text << std::endl;
  }
};

}  // namespace

// Runs in two stages with separate error handling. Parsing problems print the help text and give
// the usage status. From the file search on, an exception is reported on standard error and gives
// status 1, even when the migration itself has already finished.
int command_line(int argc, char** argv) {
  set_encode_workers_default();
  const std::string prog = argc > 0 ? fs::path(argv[0]).filename().string() : "ferryman";
  CLI::App app{"Bulk parallel migration of a data estate to VQ-9.", prog};
  std::string src, dst, mode = "thread", codec = "auto", optimize = "query", ext, manifest;
  // hardware_concurrency may return 0 when the count is unknown; two workers are used then, since
  // the check after parsing demands at least one.
  unsigned hw = std::thread::hardware_concurrency();
  int64_t workers = hw ? static_cast<int64_t>(hw) : 2;
  double project_tb = 600, timeout = 600;
  app.add_option("SRC", src)->required();
  app.add_option("DST", dst)->required();
  app.add_option("--workers", workers)->capture_default_str();
  app.add_option("--mode", mode)->check(CLI::IsMember({"thread", "process"}))->capture_default_str();
  app.add_option("--codec", codec, "'auto' (default) or a codec name");
  app.add_option("--optimize", optimize, "auto policy: 'query' keeps files searchable (default), 'size' smallest")
      ->check(CLI::IsMember({"query", "size"}));
  app.add_option("--project-tb", project_tb)->capture_default_str();
  app.add_option("--ext", ext, "comma list of extensions (default: common data types)");
  app.add_option("--timeout", timeout, "per-file timeout (s)")->capture_default_str();
  app.add_option("--manifest", manifest);
  try {
    app.parse(argc, argv);
    // Thrown inside the try so that it takes the same usage-error path as the library's own
    // checks. The lower bound matters because workers is later cast to size_t, where a negative
    // number would become a huge one.
    if (workers < 1) throw CLI::ValidationError("--workers", "must be at least 1");
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help() << prog << ": error: " << e.what() << std::endl;
    return vq9::exit_status(vq9::ErrorCode::kUsage);
  }
  try {
    std::vector<std::string> exts;
    if (!ext.empty()) {
      size_t start = 0;
      // Splits on commas and adds a missing dot: "csv,.log" gives ".csv" and ".log". The piece
      // after the last comma is added before the loop breaks, so a list without commas still gives
      // one extension. Spaces are kept as part of the piece.
      while (true) {
        size_t comma = ext.find(',', start);
        std::string piece = ext.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        exts.push_back(piece.starts_with(".") ? piece : "." + piece);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      exts = DEFAULT_EXTS;
    }
    std::vector<std::string> files = _walk(src, exts);
    if (files.empty()) {
      std::cout << "no matching files under " << src << " (extensions: " << join(exts, ", ") << ")" << std::endl;
      return 1;
    }
    std::vector<Job> jobs;
    for (const std::string& f : files) {
      // A purely textual operation that mirrors the source tree under dst: with src "/data",
      // "/data/a/b.csv" becomes "a/b.csv" and is written to dst/a/b.csv.vq9. Appending to the old
      // extension instead of replacing it keeps b.csv and b.log from sharing one output.
      std::string rel = fs::path(f).lexically_relative(src).string();
      jobs.push_back({f, (fs::path(dst) / rel).string() + ".vq9", codec, optimize});
    }
    const size_t n = jobs.size();
    std::cout << "migrating " << n << " files  src=" << src << " -> dst=" << dst << "  mode=" << mode
              << " workers=" << workers << " codec=" << codec << " optimize=" << optimize << std::endl;

    std::vector<ordered_json> results;
    size_t finished = 0;
    double done_bytes = 0;
    const double t0 = wall();
    // Runs once for each result that run_jobs hands over. The counters and the results vector are
    // changed before out_mu is taken, so these calls must not overlap; the lock only protects the
    // output.
    auto collect = [&](size_t, ordered_json r) {
      ++finished;
      if (r["ok"].get<bool>()) done_bytes += r["orig"].get<double>();
      const double elapsed = wall() - t0;
      // An average since the start, in units of 1e6 bytes: 50,000,000 original bytes finished
      // after 4 seconds show as 12.5 MB/s. Failed files add nothing to it.
      const double rate = elapsed > 0 ? done_bytes / 1e6 / elapsed : 0.0;
      std::lock_guard<std::mutex> lock(out_mu);
      // The contains test is needed because operator[] on a non-const JSON object would insert a
      // null for a missing "err", and reading that as a string would throw.
      std::string status = r["ok"].get<bool>() ? "ok" : "FAIL: " + (r.contains("err") ? r["err"].get<std::string>() : "");
      std::cout << "  [" << finished << "/" << n << "] " << name_field(r["src"].get<std::string>()) << " " << status
                << "  | " << vq9::fixed(rate, 1) << " MB/s agg" << std::endl;
      // The move comes last because the lines above still read from r. Results are therefore kept
      // in the order they arrive, not in job order.
      results.push_back(std::move(r));
    };
    LockedSink sink;
    run_jobs(jobs, mode, static_cast<size_t>(workers), sink, [&](ordered_json r) { collect(0, std::move(r)); });
    const double wall_time = wall() - t0;

    int64_t ok = 0, failed = 0;
    double orig = 0, packed = 0;
    // Sizes are read only from successful results, so the ratio and the throughput describe the
    // files that were really packed.
    for (const auto& r : results) {
      if (r["ok"].get<bool>()) {
        ++ok;
        orig += r["orig"].get<double>();
        packed += r["vq9"].get<double>();
      } else {
        ++failed;
      }
    }
    // Both quotients fall back to 0 when their divisor is not positive, for instance when no file
    // succeeded.
    const double agg = wall_time > 0 ? orig / 1e6 / wall_time : 0.0;
    const double ratio = packed > 0 ? orig / packed : 0.0;
    std::cout << "\n=== migration summary ===\n";
    std::cout << "  files ok           : " << ok << " / " << n;
    if (failed) std::cout << "   FAILED: " << failed;
    std::cout << "\n  original           : " << _human(orig) << "\n";
    std::cout << "  VQ-9               : " << _human(packed) << "   (" << vq9::fixed(ratio, 1) << "x smaller)\n";
    std::cout << "  wall-clock         : " << _fmt_dur(wall_time) << "\n";
    std::cout << "  aggregate encode   : " << vq9::fixed(agg, 1) << " MB/s  ("
              << vq9::fixed(agg / static_cast<double>(std::max<int64_t>(workers, 1)), 1) << " MB/s/core x " << workers
              << ", " << mode << ")\n";
    // A zero rate means there is nothing to project from, and the division below would have no
    // finite answer.
    if (agg != 0) {
      // One TB is 1e6 MB, so 600 TB at 500 MB/s comes to 1,200,000 seconds. The lines for several
      // machines simply divide that by the machine count.
      const double secs = project_tb * 1e6 / agg;
      const std::string tb = general6(project_tb);
      std::cout << "  >> project " << tb << " TB on THIS machine : " << _fmt_dur(secs) << "\n";
      for (int m : {5, 10, 20})
        std::cout << "     ...across " << (m < 10 ? " " : "") << m << " machines like this   : " << _fmt_dur(secs / m)
                  << "\n";
      if (orig != 0) {
        // The stored fraction is the inverse of the ratio: at 4x, q is 0.25, so 600 TB becomes 150
        // TB stored and 450 TB saved.
        const double q = packed / orig;
        std::cout << "  >> at " << vq9::fixed(ratio, 1) << "x, " << tb << " TB -> " << vq9::fixed(project_tb * q, 0)
                  << " TB stored (" << vq9::fixed(project_tb * (1 - q), 0) << " TB saved), and still searchable\n";
      }
    }
    for (const auto& r : results)
      if (!r["ok"].get<bool>())
        std::cout << "  !! FAILED " << r["src"].get<std::string>() << ": " << r.value("err", std::string()) << "\n";
    // The summary lines end in plain newlines, so they are pushed out here, before a failing
    // manifest write could put its error message ahead of them.
    std::cout.flush();
    if (!manifest.empty()) {
      // ordered_json keeps keys in insertion order, so the order of these assignments is the order
      // in the written file.
      ordered_json m;
      m["wall"] = wall_time;
      m["agg_mbps"] = agg;
      m["ratio"] = ratio;
      m["ok"] = ok;
      m["failed"] = failed;
      m["mode"] = mode;
      m["workers"] = workers;
      m["results"] = ordered_json::array();
      for (auto& r : results) m["results"].push_back(r);
      vq9::write_file_atomic(manifest, vq9::json_dumps(m, false, 1));
      std::cout << "  manifest -> " << manifest << std::endl;
    }
    return failed ? STATUS_FILES_FAILED : 0;
  } catch (const std::exception& e) {
    // Flushed first so that pending report lines appear before the error when both streams go to
    // the same terminal.
    std::cout.flush();
    std::cerr << prog << ": " << vq9::error_kind_name(e) << ": " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace ferryman
