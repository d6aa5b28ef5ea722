/*
 * Estimates what a folder would save by compressing a sample from the head of each file and
 * scaling the measured ratio up to the full size. scan drives the work: _candidates picks the
 * files, measure turns each into a JSON row using _sample, and the rows are then summed, printed
 * and optionally passed to _write_html. A row holds either an error text or the measured fields,
 * and the readers tell the two apart with is_error before touching the rest.
 */
#include "tools/triage.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>


#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "tools/tree_walk.h"
#include "vq9/container.h"
#include "vq9/pipeline.h"
#include "vq9/select.h"

namespace triage {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using vq9::fixed;
using vq9::with_thousands;

// Lookups lower-case the file's extension first, so an entry added here with a capital letter or
// without its dot would not match.
const std::set<std::string> SKIP_EXT = {".gz",  ".zst", ".xz",  ".zip", ".bz2", ".7z",  ".vq9", ".png",
                                        ".jpg", ".jpeg", ".mp4", ".pdf", ".gif", ".woff", ".woff2"};

namespace {

constexpr uint64_t MIB = 1048576;

// The first `width` code points of a text.
std::string cut(const std::string& s, size_t width) {
  // pos moves by whole code points while n counts them, so the cut cannot split a multi-byte
  // character.
  size_t pos = 0, n = 0;
  while (pos < s.size() && n < width) {
    vq9::next_code_point(s, pos);
    ++n;
  }
  return s.substr(0, pos);
}

// Pads by code points rather than bytes, which keeps table columns aligned for names outside
// ASCII; a text already wide enough is returned unchanged.
std::string ljust(const std::string& s, size_t width) {
  size_t pos = 0, n = 0;
  while (pos < s.size()) {
    vq9::next_code_point(s, pos);
    ++n;
  }
  return n >= width ? s : s + std::string(width - n, ' ');
}

// contains has to come first: on a const JSON object, operator[] with an absent key is undefined,
// not null.
bool is_error(const ordered_json& r) { return r.contains("error") && !r["error"].get<std::string>().empty(); }

// Both sides are made absolute and normalized as text, without resolving links, so a linked file
// is shown under its own name and not its target's.
std::string relative_to(const std::string& file, const std::string& root) {
  return fs::absolute(file).lexically_normal().lexically_relative(fs::absolute(root).lexically_normal()).string();
}

}  // namespace

std::vector<std::string> _candidates(const std::string& root, int64_t max_files) {
  std::vector<std::string> out;
  bool full = false;
  const fs::path croot = vq9::tools::canonical_root(root);
  vq9::tools::walk_tree(root, [&](const fs::path& dir, const std::vector<std::string>& names) {
    for (const std::string& n : names) {
      // This return leaves only the current visit. The walk itself goes on, and later folders add
      // nothing once the limit is reached.
      if (full) return;
      const fs::path p = dir / n;
      if (SKIP_EXT.count(vq9::tools::ascii_lower(vq9::tools::name_extension(n)))) continue;
      struct stat st {};
      // stat follows links, so a link to a regular file passes here and inside_root then judges
      // where it leads. Pipes and devices are dropped, since reading one could block.
      if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!vq9::tools::inside_root(p, croot)) continue;
      if (st.st_size == 0) continue;
      out.push_back(p.string());
      if (static_cast<int64_t>(out.size()) >= max_files) full = true;
    }
  });
  return out;
}

std::pair<vq9::Bytes, uint64_t> _sample(const std::string& path, uint64_t sample_bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw vq9::FileError(errno, path);
  const auto size = static_cast<uint64_t>(st.st_size);
  vq9::Bytes head = vq9::read_file_range(path, 0, sample_bytes);
  if (size > head.size()) {
    // A longer file is cut back to a whole line so the sample does not end in half a record: a
    // head of "ab\ncd" becomes "ab\n". Without a newline, or with one only at position 0, the full
    // head is kept. A file read to its end keeps its unfinished last line.
    size_t nl = head.rfind('\n');
    if (nl != std::string::npos && nl > 0) head.resize(nl + 1);
  }
  return {std::move(head), size};
}

// Only a failure inside compress becomes an error row. A negative sample size, a failed stat or a
// failed write of the sample throws to the caller instead.
ordered_json measure(const std::string& path, int64_t sample_mb, vq9::Sink& sink) {
  if (sample_mb < 0) throw std::invalid_argument("sample size must not be negative");
  auto [sample, size] = _sample(path, static_cast<uint64_t>(sample_mb) * MIB);
  // Both temporary files are used by path alone, so their handles are closed before anything is
  // written: the sample goes into one, the container into the other.
  vq9::TempFile sample_file("");
  sample_file.close();
  vq9::TempFile out_file(".vq9");
  out_file.close();
  vq9::write_file_atomic(sample_file.path(), sample);
  // These defaults stay in force when auto_select throws, and the comma also when it reports no
  // delimiter or an empty one. Detection can therefore fail without costing the file its
  // measurement.
  std::string domain = "log", delimiter = ",";
  try {
    vq9::AutoChoice c = vq9::auto_select(sample_file.path().string());
    domain = c.domain;
    if (c.delimiter && !c.delimiter->empty()) delimiter = *c.delimiter;
  } catch (const std::exception&) {
  }
  ordered_json r;
  // file and size are set before compressing because error rows need them too: scan adds the size
  // to its totals and prints both.
  r["file"] = path;
  r["size"] = size;
  try {
    vq9::CompressOptions opts;
    opts.delimiter = delimiter;
    opts.quiet = true;
    vq9::compress(domain, sample_file.path().string(), out_file.path().string(), opts, sink);
  } catch (const vq9::Refusal&) {
    r["error"] = "did not verify (gate refused)";
    return r;
  } catch (const std::exception& e) {
    r["error"] = vq9::error_kind_name(e);
    return r;
  }
  const uint64_t out = fs::file_size(out_file.path());
  vq9::Bytes head = vq9::read_file_range(out_file.path(), 4, 1);
  r["sample"] = sample.size();
  r["out"] = out;
  // The ratio is sample bytes over container bytes, not file size over container: a 1,000,000-byte
  // sample stored in 250,000 bytes gives 4.0. An empty output gives 0 rather than a division by
  // zero.
  r["ratio"] = out ? static_cast<double>(sample.size()) / static_cast<double>(out) : 0.0;
  r["codec"] = domain;
  // The byte at offset 4 is compared with RAW_ID to detect the fallback. The size test guards
  // head[0] when the output is too short to have that byte.
  r["raw_fallback"] = head.size() == 1 && static_cast<uint8_t>(head[0]) == vq9::RAW_ID;
  return r;
}

// Takes the totals scan has already computed, so page and console table agree. The sizes are in
// bytes and yearly is in dollars. The page is built in memory and written in one call at the end.
void _write_html(const std::string& path, const std::string& root, const std::vector<ordered_json>& rows, double total,
                 double est_after, double yearly, double rate, int64_t sample_mb) {
  using vq9::tools::html_escape;
  std::string root_name = fs::absolute(root).lexically_normal().filename().string();
  // A root with a trailing slash, such as /data/logs/, has an empty filename; its parent path is
  // /data/logs, which yields "logs". For / the name stays empty.
  if (root_name.empty()) root_name = fs::absolute(root).lexically_normal().parent_path().filename().string();
  std::string h =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>VQ-9 savings scan</title>\n<style>body{font:14px/1.5 "
      "system-ui,sans-serif;max-width:900px;margin:2rem auto;color:#1b2733}\ntable{border-collapse:collapse;width:100%;"
      "font-size:13px}td,th{border:1px solid #d4dde5;padding:.3rem .5rem;text-align:left}\n.tot{background:#f2f7fb;"
      "border:1px solid #d4dde5;border-radius:8px;padding:1rem;margin:1rem 0}</style></head><body>\n<h1>VQ-9 savings "
      "scan \u2014 ";
  h += html_escape(root_name);
  h += "</h1>\n<p>Every ratio below was <b>measured</b>: the first ";
  h += std::to_string(sample_mb);
  h += " MB of each file was compressed\nthrough VQ-9's verified pipeline (byte-exact gate). File-level totals are\n"
       "<b>extrapolated</b> from the measured sample ratio. Files where VQ-9 only ties xz are shown, not hidden.</p>\n"
       "<div class=\"tot\"><b>";
  h += fixed(total / 1e9, 3);
  h += " GB scanned</b> \u2192 projected <b>";
  h += fixed(est_after / 1e9, 3);
  h += " GB</b> after VQ-9\n\u2192 <b>~$";
  h += fixed(yearly, 0, true);
  h += "/yr</b> storage saved at $";
  h += vq9::shortest_float(rate);
  h += "/GB-month (<i>rate is an assumption \u2014 your bill may differ</i>)</div>\n<table><tr><th>file</th><th>bytes"
       "</th><th>codec</th><th>sample ratio</th><th>provenance</th></tr>";
  for (const auto& r : rows) {
    // File names and error texts can contain markup characters, so both are escaped before they
    // enter the page.
    h += "<tr><td>" + html_escape(relative_to(r["file"].get<std::string>(), root)) + "</td><td>" +
         with_thousands(r["size"].get<int64_t>()) + "</td>";
    if (is_error(r)) {
      h += "<td>-</td><td>-</td><td>" + html_escape(r["error"].get<std::string>()) + "</td>";
    } else {
      std::string prov = r["raw_fallback"].get<bool>()
                             ? std::string("ties xz \u2014 no structural win")
                             : "measured on first " +
                                   std::to_string(std::min(r["size"].get<int64_t>(), r["sample"].get<int64_t>())) +
                                   " bytes";
      h += "<td>" + html_escape(r["codec"].get<std::string>()) + "</td><td>" + fixed(r["ratio"].get<double>(), 2) +
           "x</td><td>" + prov + "</td>";
    }
    h += "</tr>";
  }
  h += "</table>\n</body></html>";
  vq9::write_file_atomic(path, h);
}

std::vector<ordered_json> scan(const std::string& root, int64_t sample_mb, int64_t max_files, double rate_storage,
                               const std::optional<std::string>& report, vq9::Sink& sink) {
  std::error_code ec;
  // Checked here because walk_tree visits nothing for a missing root, which would look like an
  // empty folder.
  if (!fs::is_directory(root, ec)) throw vq9::FileError(ENOENT, root, "no such folder: " + vq9::repr_str(root));
  std::vector<std::string> files = _candidates(root, max_files);
  std::vector<ordered_json> rows;
  const auto t0 = std::chrono::steady_clock::now();
  for (const std::string& f : files) rows.push_back(measure(f, sample_mb, sink));
  double total = 0, est_after = 0;
  for (const auto& r : rows) {
    const double size = r["size"].get<double>();
    total += size;
    // Rows without a usable ratio count at full size, as if nothing were saved. A 300-byte file at
    // ratio 3 plus a failed 100-byte file gives total 400 and est_after 200.
    const double ratio = r.contains("ratio") ? r["ratio"].get<double>() : 0.0;
    est_after += ratio != 0 ? size / ratio : size;
  }
  // Savings are floored at zero, while est_after is not, so the projected size can still exceed
  // the total.
  const double saved = total - est_after > 0 ? total - est_after : 0.0;
  // The rate is per GB of 1e9 bytes and month: 500 GB saved at 0.02 makes 500 * 0.02 * 12 = 120 a
  // year.
  const double yearly = saved / 1e9 * rate_storage * 12;
  sink.line(ljust("file", 50) + " " + vq9::rjust("size", 10) + " " + vq9::rjust("codec", 9) + " " +
            vq9::rjust("sample ratio", 12) + "  note");
  for (const auto& r : rows) {
    std::string line = ljust(cut(relative_to(r["file"].get<std::string>(), root), 50), 50) + " " +
                       vq9::rjust(with_thousands(r["size"].get<int64_t>()), 10) + " ";
    if (is_error(r)) {
      line += vq9::rjust("-", 9) + " " + vq9::rjust("-", 12) + "  " + r["error"].get<std::string>();
    } else {
      // The ratio is set in 11 columns and the "x" fills the twelfth, matching the header's width
      // of 12.
      line += vq9::rjust(r["codec"].get<std::string>(), 9) + " " + vq9::rjust(fixed(r["ratio"].get<double>(), 2), 11) +
              "x  " + (r["raw_fallback"].get<bool>() ? "ties xz -- no structural win" : "measured");
    }
    sink.line(line);
  }
  // The clock started after the candidates were collected, so this covers measuring and printing
  // the rows but not the walk.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sink.line("");
  sink.line("scanned " + std::to_string(rows.size()) + " file(s), " + fixed(total / 1e9, 3) + " GB in " +
            fixed(secs, 0) + "s (sample=" + std::to_string(sample_mb) +
            " MB/file -- ratios measured, totals extrapolated)");
  sink.line("projected after VQ-9: " + fixed(est_after / 1e9, 3) + " GB  -> ~$" + fixed(yearly, 0, true) +
            "/yr storage at $" + vq9::shortest_float(rate_storage) + "/GB-mo (assumption)");
  // Flushed before the report is written, so the table is already out if that write throws.
  sink.flush();
  if (report && !report->empty()) {
    _write_html(*report, root, rows, total, est_after, yearly, rate_storage, sample_mb);
    sink.line("report written: " + *report);
  }
  return rows;
}


}  // namespace triage
