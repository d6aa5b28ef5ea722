/*
 * Compresses files in a folder tree that have not changed for a given time into a .vq9 container
 * beside each one, and can remove the original afterwards. run repeats scan_once, which passes
 * what candidates finds to tier one path at a time. Sizes remembered between scans make a file
 * wait until two scans in a row see the same size. Outcomes go to a ledger in the watched root
 * whose records are hash-chained, each built on the one before. An original is deleted only after
 * its container has been recorded, unpacked again and compared by hash.
 */
#include "tools/lookout.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>


#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/hashchain.h"
#include "common/json_text.h"
#include "common/sha256.h"
#include "tools/tree_walk.h"
#include "vq9/pipeline.h"
#include "vq9/select.h"

namespace lookout {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using vq9::fixed;
using vq9::with_thousands;

// Entries must be lower case, since candidates lower-cases a name's extension before looking it
// up.
const std::set<std::string> SKIP_EXT = {".vq9", ".gz",  ".zst", ".xz",  ".zip", ".bz2",
                                        ".7z",  ".png", ".jpg", ".jpeg", ".mp4", ".pdf"};

namespace {

const std::set<std::string> QUERYABLE_DOMAINS = {"qcolumnar", "qjson", "qjson2", "qlog"};

// The system clock, not a steady one, because candidates subtracts file modification times from
// it.
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string strip(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\n\r\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// The text of a ledger member for the hash input.
std::string member_text(const ordered_json& record, const char* key) {
  const ordered_json& v = record.at(key);
  // Strings are hashed without JSON quotes or escapes, just as _log passes op, detail and time to
  // event_chain. Dumping them here would make verify_ledger reject sound records.
  return v.is_string() ? v.get<std::string>() : vq9::json_dumps(v);
}

// The lines of a ledger's bytes, split at LF, CR LF or CR; a break at the
// very end adds no empty line.
std::vector<std::string> split_ledger_lines(const std::string& data) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\n' || data[i] == '\r') {
      lines.push_back(data.substr(start, i - start));
      if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < data.size()) lines.push_back(data.substr(start));
  return lines;
}

// An empty ledger yields the seed, otherwise the "chain" member of its last line. A last line that
// does not parse throws, so _log does not append behind it.
std::string head_of(const std::string& data) {
  std::vector<std::string> lines = split_ledger_lines(data);
  if (lines.empty()) return std::string(vq9::CHAIN_SEED);
  return ordered_json::parse(lines.back()).at("chain").get<std::string>();
}

// The stale temporary a killed compression leaves beside its container
// (".<name>.vq9.<tag>.tmp"): never a file of the user's to tier.
bool is_container_temporary(const std::string& n) {
  return n.size() > 9 && n[0] == '.' && n.ends_with(".tmp") && n.find(".vq9.") != std::string::npos;
}

bool stat_file(const std::string& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

double mtime_of(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::string hash_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw vq9::FileError(errno ? errno : EIO, p);
  vq9::Sha256 h;
  std::string buf(1 << 20, '\0');
  // The last read usually hits the end of the file and sets the fail state, yet may still have
  // delivered bytes. Hence the count is used inside the loop and only bad() is treated as an
  // error.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) h.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) throw vq9::FileError(EIO, p);
  return vq9::to_hex(h.digest());
}

uint64_t file_size(const std::string& p) {
  struct stat st {};
  if (!stat_file(p, st)) throw vq9::FileError(errno, p);
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

double parse_age(std::string_view s) {
  // Applied to the whole text left after the unit letter. It keeps out forms that strtod alone
  // would accept, such as signs, leading blanks, hexadecimal and "inf".
  static const std::regex number(R"(([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?)");
  double unit = 1;
  std::string_view num = s;
  if (!s.empty()) {
    switch (s.back()) {
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      case 'w': unit = 604800; break;
      default: break;
    }
    // "12h" leaves "12" and gives 43200 seconds; "1.5d" gives 129600. Without a known letter
    // nothing is cut, so "90" means 90 seconds and "5x" fails the pattern.
    if (unit != 1) num.remove_suffix(1);
  }
  std::string text(num);
  if (!std::regex_match(text, number))
    throw std::invalid_argument("bad age threshold '" + std::string(s) + "' (use e.g. 30m, 12h, 7d, 2w or seconds)");
  double v = std::strtod(text.c_str(), nullptr) * unit;
  // The pattern allows large exponents, so "1e999" gets this far and becomes infinite.
  if (!std::isfinite(v)) throw std::invalid_argument("age threshold out of range: '" + std::string(s) + "'");
  return v;
}

Watcher::Watcher(const std::string& root_in, double older_than, const std::optional<std::string>& include_text,
                 bool delete_original, bool dry_run, vq9::Sink& sink)
    : older(older_than), del(delete_original), dry(dry_run), clock(wall_seconds), sink_(sink) {
  // Made absolute and normalised, with trailing slashes cut except for "/" itself: "/data/logs/"
  // becomes "/data/logs". The ledger path and the relative names in its records are derived from
  // this form.
  std::string r = fs::absolute(fs::path(root_in)).lexically_normal().string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  root = r;
  if (include_text) {
    std::string_view t = *include_text;
    size_t start = 0;
    while (true) {
      size_t comma = t.find(',', start);
      std::string piece = strip(t.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      // Empty pieces are dropped, so "*.log, *.csv," gives two patterns. A list with no pattern
      // left filters nothing.
      if (!piece.empty()) include.push_back(piece);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  lpath = (fs::path(root) / LEDGER).string();
}

std::string Watcher::ledger_head() const {
  std::error_code ec;
  if (!fs::exists(lpath, ec)) return std::string(vq9::CHAIN_SEED);
  return head_of(vq9::read_file(lpath));
}

void Watcher::_log(const std::string& op, const std::string& detail) {
  // One lock around reading the chain head and appending: two watchers of
  // one folder never fork the chain.
  int fd = ::open(lpath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw vq9::FileError(errno, lpath);
  // Closing the descriptor also gives up the lock, so this guard releases it on every way out,
  // including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::flock(fd, LOCK_EX) != 0) throw vq9::FileError(errno, lpath);
  std::string data;
  {
    char buf[65536];
    // pread takes its own offset and starts at the beginning; the later writes go to the end of
    // the file because of O_APPEND.
    off_t off = 0;
    while (true) {
      ssize_t n = ::pread(fd, buf, sizeof buf, off);
      if (n < 0) throw vq9::FileError(errno, lpath);
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
      off += n;
    }
  }
  const std::string prev = head_of(data);
  const std::string at = vq9::utc_now_iso();
  ordered_json rec;
  rec["op"] = op;
  rec["detail"] = detail;
  rec["prev"] = prev;
  rec["chain"] = vq9::event_chain(prev, op, detail, at);
  rec["at"] = at;
  std::string line = vq9::json_dumps(rec) + "\n";
  size_t done = 0;
  // write may accept only part of the line, so the loop goes on from the bytes already stored.
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw vq9::FileError(errno, lpath);
    }
    done += static_cast<size_t>(n);
  }
}

// Recomputes the chain from the seed: each record must name the previous chain value and carry the
// hash of its own members, so changing one record's detail already shows there. A missing ledger
// counts as intact; a line that is not JSON throws instead of returning false.
bool Watcher::verify_ledger() const {
  std::error_code ec;
  if (!fs::exists(lpath, ec)) return true;
  std::string expected(vq9::CHAIN_SEED);
  for (const std::string& line : split_ledger_lines(vq9::read_file(lpath))) {
    ordered_json rec = ordered_json::parse(line);
    if (rec.at("prev") != expected) return false;
    std::string chain =
        vq9::event_chain(expected, member_text(rec, "op"), member_text(rec, "detail"), member_text(rec, "at"));
    if (rec.at("chain") != chain) return false;
    expected = chain;
  }
  return true;
}

std::vector<std::string> Watcher::candidates() {
  std::vector<std::string> out;
  const double now = clock();
  const fs::path croot = vq9::tools::canonical_root(root);
  vq9::tools::walk_tree(root, [&](const fs::path& dir, const std::vector<std::string>& names) {
    for (const std::string& n : names) {
      const std::string p = (dir / n).string();
      if (n == LEDGER) continue;
      if (SKIP_EXT.count(vq9::tools::ascii_lower(vq9::tools::name_extension(n)))) continue;
      if (is_container_temporary(n)) continue;
      struct stat st {};
      if (!stat_file(p, st) || !S_ISREG(st.st_mode)) continue;
      if (!vq9::tools::inside_root(p, croot)) continue;
      struct stat cst {};
      // An existing container marks the file as done, which keeps it from being offered again on
      // later scans.
      if (stat_file(p + ".vq9", cst)) continue;
      if (st.st_size == 0) continue;
      if (!include.empty()) {
        bool admitted = false;
        // One matching pattern is enough. Patterns are tested against the bare file name, not the
        // path, and a backslash is an ordinary character.
        for (const std::string& pat : include)
          if (::fnmatch(pat.c_str(), n.c_str(), FNM_NOESCAPE) == 0) admitted = true;
        if (!admitted) continue;
      }
      if (now - mtime_of(st) < older) continue;
      struct stat again {};
      if (!stat_file(p, again)) continue;  // vanished meanwhile
      const auto size = static_cast<uint64_t>(again.st_size);
      // A file that is new or has changed size is noted and left for a later scan. Seen at 500
      // bytes it is skipped, at 700 on the next scan it is skipped again, and once it is still 700
      // it is offered. This holds back files that are growing although their modification time
      // looks old.
      auto it = sizes.find(p);
      if (it == sizes.end() || it->second != size) {
        sizes[p] = size;
        continue;
      }
      out.push_back(p);
    }
  });
  return out;
}

std::optional<ordered_json> Watcher::tier(const std::string& p) {
  // Hashed before compressing. If the file changes in between, the restored copy will not match
  // this value and the original is kept.
  const std::string src_sha = hash_file(p);
  const std::string out = p + ".vq9";
  // A dry run returns here, before a container or a ledger record is written.
  if (dry) {
    sink_.line("  would tier " + p + " (" + with_thousands(static_cast<int64_t>(file_size(p))) + " B)");
    return std::nullopt;
  }
  // These defaults stand when auto_select throws; a file whose format cannot be determined is then
  // compressed as a log.
  std::string domain = "log";
  std::string delimiter = ",";
  try {
    vq9::AutoChoice choice = vq9::auto_select(p, "query");
    domain = choice.domain;
    if (choice.delimiter && !choice.delimiter->empty()) delimiter = *choice.delimiter;
  } catch (const std::exception&) {
  }
  // A ledger that cannot take a record is found before anything is written.
  (void)ledger_head();
  vq9::CompressOptions opts;
  opts.delimiter = delimiter;
  opts.quiet = true;
  opts.keep_queryable = QUERYABLE_DOMAINS.count(domain) > 0;
  try {
    vq9::compress(domain, p, out, opts, sink_);
  } catch (const vq9::Refusal&) {
    _log("refused", p + ":gate");
    sink_.line("  !! gate refused " + p + " (left untouched)");
    return std::nullopt;
  }
  const std::string file = fs::path(p).lexically_relative(root).string();
  ordered_json result;
  try {
    result["file"] = file;
    result["codec"] = domain;
    result["in_bytes"] = file_size(p);
    result["out_bytes"] = file_size(out);
    result["sha256"] = src_sha;
    // Recorded before any deletion, so the ledger holds the original's hash and sizes by the time
    // the file may go.
    _log("tier", vq9::json_dumps(result, true));
  } catch (...) {
    // Without its record the container would stand unrecorded beside a
    // file that is then never offered again.
    vq9::remove_quietly(out);
    throw;
  }
  bool deleted = false;
  if (del) {
    std::string restored_sha;
    {
      vq9::TempFile tmp("");
      tmp.close();
      vq9::decompress(out, tmp.path().string(), sink_);
      restored_sha = hash_file(tmp.path().string());
    }
    // The original is hashed again right before its removal: bytes written
    // to it since it was compressed would otherwise be lost.
    if (restored_sha == src_sha && hash_file(p) == src_sha) {
      if (::unlink(p.c_str()) != 0) throw vq9::FileError(errno, p);
      deleted = true;
      _log("delete-original", file + ":" + src_sha);
    } else {
      _log("delete-refused", file + ":verify-mismatch");
      sink_.line("  !! re-verify failed for " + p + "; original KEPT");
    }
  }
  const double in_b = static_cast<double>(result["in_bytes"].get<uint64_t>());
  const double out_b = static_cast<double>(result["out_bytes"].get<uint64_t>());
  sink_.line("  tiered " + file + ": " + with_thousands(result["in_bytes"].get<int64_t>()) + " -> " +
             with_thousands(result["out_bytes"].get<int64_t>()) + " B (" + fixed(out_b > 0 ? in_b / out_b : 0.0, 1) +
             "x, " + domain + ")" + (deleted ? ", original deleted" : ""));
  return result;
}

// Dry runs and gate refusals return no result and so are missing from the list. A FileError is
// tolerated only when it names the candidate itself; one about the ledger ends the scan, since
// going on would leave work unrecorded.
std::vector<ordered_json> Watcher::scan_once() {
  std::vector<ordered_json> results;
  for (const std::string& p : candidates()) {
    try {
      if (auto r = tier(p)) results.push_back(std::move(*r));
    } catch (const vq9::FileError& e) {
      // The candidate vanished, changed kind or became unreadable since the
      // walk: the scan goes on with the others.
      if (e.path() != p) throw;
      sink_.line("  !! skipped " + p + " (" + e.kind() + ": " + e.what() + ")");
    }
  }
  return results;
}

// Has no normal return: the loop ends only through an exception, either from a scan or from the
// check for a negative interval.
void Watcher::run(int64_t interval) {
  const char* mode = dry ? "DRY RUN" : del ? "delete-original" : "keep originals";
  sink_.line("lookout: " + root + " (older than " + fixed(older, 0) + "s, every " + std::to_string(interval) + "s, " +
             mode + ")");
  sink_.flush();
  while (true) {
    std::vector<ordered_json> results = scan_once();
    if (!results.empty()) {
      int64_t in = 0, out = 0;
      for (const auto& r : results) {
        in += r["in_bytes"].get<int64_t>();
        out += r["out_bytes"].get<int64_t>();
      }
      sink_.line("  scan: tiered " + std::to_string(results.size()) + " file(s), " + with_thousands(in) + " -> " +
                 with_thousands(out) + " B");
    }
    // Flushed before sleeping, so that the scan's lines do not sit in a buffer for the whole
    // interval.
    sink_.flush();
    if (interval < 0) throw std::invalid_argument("sleep length must be non-negative");
    std::this_thread::sleep_for(std::chrono::seconds(interval));
  }
}


}  // namespace lookout
