/*
 * Finds old text objects in a bucket, compresses each locally, proves the result by decoding it,
 * and stores it beside the source. main parses the options and calls run_once a single time or in
 * a loop. run_once loads the ledger into a map and hands each listed object that passes the name
 * and age filters to tier_object. That function settles what an earlier run left, or builds and
 * uploads a container, and ends in record_and_finish, which writes the ledger through
 * append_ledger before it deletes a source. Map and ledger object must change together, because
 * the map decides whether an existing container counts as finished.
 */
#include "lake/stratum/stratum.h"

#include <fnmatch.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>

#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/hashchain.h"
#include "common/json_text.h"
#include "common/kill_point.h"
#include "common/settings.h"
#include "common/sha256.h"
#include "vq9/pipeline.h"
#include "vq9/select.h"

namespace fs = std::filesystem;

namespace stratum {

namespace {

const char* const kAlready[] = {".vq9", ".gz", ".bz2", ".xz", ".zst", ".zip", ".7z", ".br", ".lz4"};

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// Accepts text only when stod consumes all of it, so "12x" (2 of 3 characters used) is refused.
// Infinity and NaN, which stod can read, fail the isfinite test, and an out-of-range number such
// as "1e999" ends in the same message.
double parse_number(const std::string& text) {
  size_t used = 0;
  double v = 0;
  try {
    v = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || !std::isfinite(v))
    throw std::invalid_argument("could not convert string to float: " + vq9::repr_str(text));
  return v;
}

// The variable wins over the file, and a variable set to empty text counts as unset. The file's
// content is trimmed so that a newline at its end does not become part of the key.
std::string secret_from_env() {
  if (const char* s = std::getenv("STRATUM_SECRET_KEY"); s && *s) return s;
  if (const char* f = std::getenv("STRATUM_SECRET_KEY_FILE"); f && *f) return trim(vq9::read_file(f));
  return "";
}

}  // namespace

// Takes one optional unit letter off the end, in either case, and scales the number before it:
// "12h" gives 12 * 3600 = 43200, and "1.5h" gives 5400 because the product is truncated, not the
// number. Empty text or a lone unit throws from parse_number.
int64_t dur(const std::string& s) {
  std::string t = trim(s);
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double mult = 1;
  if (!t.empty()) {
    switch (t.back()) {
      case 's': mult = 1; t.pop_back(); break;
      case 'm': mult = 60; t.pop_back(); break;
      case 'h': mult = 3600; t.pop_back(); break;
      case 'd': mult = 86400; t.pop_back(); break;
      case 'w': mult = 604800; t.pop_back(); break;
      default: break;
    }
  }
  return static_cast<int64_t>(std::trunc(parse_number(trim(t)) * mult));
}

std::vector<std::string> include_list(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string piece;
  while (std::getline(ss, piece, ',')) {
    piece = trim(piece);
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

bool should_tier(const std::string& key, const std::vector<std::string>& includes) {
  // The default pattern "*.jsonl" would match the ledger's own name, so it is ruled out before the
  // patterns are tried.
  if (key == LEDGER_KEY) return false;
  for (const char* suffix : kAlready) {
    const std::string_view s(suffix);
    if (key.size() >= s.size() && key.compare(key.size() - s.size(), s.size(), s) == 0) return false;
  }
  if (includes.empty()) return true;
  // Patterns see the last path segment alone: "logs/2024/a.csv" is tested as "a.csv".
  const size_t slash = key.rfind('/');
  const std::string base = slash == std::string::npos ? key : key.substr(slash + 1);
  for (const auto& p : includes)
    if (fnmatch(p.c_str(), base.c_str(), 0) == 0) return true;
  return false;
}

double epoch(const std::string& iso) {
  std::tm tm{};
  int ms = 0;
  char frac[16] = {0};
  // Six conversions are required; the seventh, the fraction with whatever follows it, is optional.
  // For "2024-01-02T03:04:05.000Z" frac receives ".000Z", without a fraction just "Z". The width
  // of 15 leaves room for the ending zero byte.
  if (std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%15s", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, frac) < 6)
    throw std::invalid_argument("not an ISO 8601 time: " + vq9::repr_str(iso));
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  double f = 0;
  if (frac[0] == '.') f = std::atof(frac);
  (void)ms;
  // timegm reads the fields as UTC whatever the machine's time zone is; mktime would shift each
  // object's age by the local offset.
  return static_cast<double>(timegm(&tm)) + f;
}

S3Client make_client(const Options& o) {
  if (o.endpoint.empty()) throw std::invalid_argument("--endpoint is required (the S3 store's URL)");
  S3Config c;
  c.endpoint = o.endpoint;
  if (!o.region.empty()) c.region = o.region;
  c.access_key = !o.access_key.empty() ? o.access_key : (std::getenv("STRATUM_ACCESS_KEY") ? std::getenv("STRATUM_ACCESS_KEY") : "");
  c.secret_key = !o.secret_key.empty() ? o.secret_key : secret_from_env();
  return S3Client(c);
}

namespace {

// The ledger's last "tiered" record of each key (empty when there is no ledger).
std::map<std::string, Json> recorded_keys(const S3Client& s3, const std::string& bucket) {
  std::map<std::string, Json> out;
  const vq9::TempDir work("stratum");
  const std::string path = (work.path() / "ledger").string();
  // A bucket without a ledger is a normal first run and gives an empty map. Other failures
  // propagate: an empty map in their place would make recorded containers look unrecorded.
  try {
    s3.get_to_file(bucket, LEDGER_KEY, path);
  } catch (const S3Error& e) {
    if (e.code() != "NoSuchKey") throw;
    return out;
  }
  for (const auto& line : vq9::ledger_file_lines(path)) {
    // With exceptions switched off, a line that is not JSON parses to a discarded value, fails
    // is_object and is skipped. Later lines overwrite earlier ones for the same key.
    const Json r = Json::parse(line, nullptr, false);
    if (r.is_object() && r.contains("key") && r["key"].is_string() && r.value("action", "") == "tiered")
      out[r["key"].get<std::string>()] = r;
  }
  return out;
}

// Records a container that stands verified at "<key>.vq9", then deletes the
// source when asked, once the stored container has been read back equal to
// the local one `out`.
Json record_and_finish(const S3Client& s3, const std::string& bucket, const std::string& key, const std::string& out,
                       int64_t orig_bytes, const std::string& orig_sha, const std::string& codec,
                       bool delete_original, std::map<std::string, Json>& ledger, vq9::Sink& sink) {
  const std::string vkey = key + ".vq9";
  const auto compressed = static_cast<int64_t>(fs::file_size(out));
  Json rec;
  rec["key"] = key;
  rec["vq9_key"] = vkey;
  rec["action"] = "tiered";
  rec["orig_bytes"] = orig_bytes;
  rec["compressed_bytes"] = compressed;
  // The divisor is at least 1, which rules out a division by zero. For example, 1000 bytes stored
  // as 300 give 3.33.
  rec["ratio"] = vq9::round_half_even(static_cast<double>(orig_bytes) / static_cast<double>(std::max<int64_t>(compressed, 1)), 2);
  rec["sha256"] = orig_sha;
  rec["codec"] = codec;
  rec["ts"] = static_cast<int64_t>(std::time(nullptr));
  if (delete_original) {
    // The source goes only once the stored container reads back equal, and
    // only after its record is in the ledger: a run stopped in between
    // leaves a recorded container beside its source, never a deleted source
    // without a record.
    const vq9::TempDir work("stratum");
    const std::string back = (work.path() / "back.vq9").string();
    s3.get_to_file(bucket, vkey, back);
    if (vq9::sha256_file_hex(back) != vq9::sha256_file_hex(out))
      throw std::runtime_error("uploaded container " + vq9::repr_str(vkey) + " does not read back equal; source kept");
    // Set before the deletion happens, so it states an intent. tier_object relies on this: when it
    // finds the flag and a source that still exists, it knows the deletion was cut short.
    rec["original_deleted"] = true;
    append_ledger(s3, bucket, {rec});
    ledger[key] = rec;
    vq9::kill_point("stratum-recorded");
    s3.remove(bucket, key);
  } else {
    append_ledger(s3, bucket, {rec});
    ledger[key] = rec;
  }
  sink.line("  tiered " + key + ": " + vq9::with_thousands(orig_bytes) + " -> " + vq9::with_thousands(compressed) +
            " (" + vq9::shortest_float(rec["ratio"].get<double>()) + "x)" +
            (delete_original ? "  [original deleted]" : ""));
  return rec;
}

}  // namespace

std::optional<Json> tier_object(const S3Client& s3, const std::string& bucket, const std::string& key,
                                bool delete_original, bool dry_run, vq9::Sink& sink,
                                std::map<std::string, Json>* ledger) {
  const std::string vkey = key + ".vq9";
  // Only a 404 means "no container": any other failure of the HEAD ends the
  // pass rather than overwrite a container that may well exist.
  const bool exists = s3.head(bucket, vkey).has_value();
  // A dry run stops at the existence test and does not look at the ledger, so run_once need not
  // load one for it.
  if (exists && dry_run) {
    sink.line("  skip (already tiered): " + key);
    return std::nullopt;
  }
  std::map<std::string, Json> own_ledger;
  // Callers without a map pay for reading the ledger only when a container exists, the one case
  // that consults it.
  if (exists && ledger == nullptr) {
    own_ledger = recorded_keys(s3, bucket);
    ledger = &own_ledger;
  }
  if (exists) {
    const auto rec = ledger->find(key);
    if (rec != ledger->end()) {
      // A run stopped between the record of a deletion and the deletion:
      // finish it while the source still holds the recorded bytes.
      if (delete_original && rec->second.value("original_deleted", false) && s3.head(bucket, key)) {
        const vq9::TempDir work("stratum");
        const std::string in = (work.path() / "in").string();
        s3.get_to_file(bucket, key, in);
        // The hash protects a source that was written anew after its record: different bytes are
        // kept, and the key is reported as skipped.
        if (vq9::sha256_file_hex(in) == rec->second.value("sha256", "")) {
          s3.remove(bucket, key);
          sink.line("  removed original (tiered earlier): " + key);
          return std::nullopt;
        }
      }
      sink.line("  skip (already tiered): " + key);
      return std::nullopt;
    }
  }
  if (dry_run) {
    sink.line("  would tier: " + key);
    return Json{{"key", key}, {"action", "would_tier"}};
  }
  // Reached with a null ledger only when there is no container; record_and_finish still needs a
  // map to write to.
  std::map<std::string, Json> unused;
  if (ledger == nullptr) ledger = &unused;
  const vq9::TempDir work("stratum");
  const std::string in = (work.path() / "in").string();
  const std::string out = (work.path() / "out.vq9").string();
  const std::string chk = (work.path() / "chk").string();
  s3.get_to_file(bucket, key, in);
  const auto orig_bytes = static_cast<int64_t>(fs::file_size(in));
  const std::string orig_sha = vq9::sha256_file_hex(in);
  const vq9::AutoChoice choice = vq9::auto_select(in, "query");
  if (exists) {
    // A container nobody recorded: a run stopped between its upload and its
    // record (or another writer put it there). It is recorded once it
    // decodes to the source; otherwise the object is tiered again over it.
    s3.get_to_file(bucket, vkey, out);
    // Stays false when decoding throws, so an unreadable container is handled like one that
    // decodes to other bytes: both are tiered again below.
    bool equal = false;
    try {
      vq9::decompress(out, chk, sink);
      equal = vq9::sha256_file_hex(chk) == orig_sha;
    } catch (const vq9::Refusal&) {
      // A refusal is passed on instead of being taken for a damaged container, which would lead to
      // overwriting it.
      throw;
    } catch (const std::exception& e) {
      sink.note("  unrecorded container unreadable: " + vkey + ": " + e.what());
    }
    if (equal) return record_and_finish(s3, bucket, key, out, orig_bytes, orig_sha, choice.domain, delete_original,
                                        *ledger, sink);
    sink.line("  !! unrecorded container does not match, redoing: " + key);
  }
  vq9::CompressOptions co;
  co.preset = vq9::DEFAULT_PRESET;
  co.delimiter = choice.delimiter.value_or(",");
  co.backend = vq9::B_XZ;
  co.keep_queryable = true;
  co.quiet = true;
  vq9::compress(choice.domain, in, out, co, sink);
  vq9::decompress(out, chk, sink);
  // The check comes before the upload, so a mismatch costs only this object: nothing is stored,
  // the source is untouched and the pass goes on with the next key.
  if (vq9::sha256_file_hex(chk) != orig_sha) {
    sink.line("  !! VERIFY FAILED, not tiering: " + key);
    return Json{{"key", key}, {"action", "verify_failed"}};
  }
  s3.put_file(bucket, vkey, out);
  vq9::kill_point("stratum-uploaded");
  return record_and_finish(s3, bucket, key, out, orig_bytes, orig_sha, choice.domain, delete_original, *ledger, sink);
}

void append_ledger(const S3Client& s3, const std::string& bucket, const std::vector<Json>& records) {
  if (records.empty()) return;
  const vq9::TempDir work("stratum");
  const std::string path = (work.path() / "ledger").string();
  std::vector<std::string> lines;
  std::string prev;
  try {
    s3.get_to_file(bucket, LEDGER_KEY, path);
    std::stringstream ss(vq9::read_file(path));
    std::string line;
    while (std::getline(ss, line, '\n'))
      if (!trim(line).empty()) lines.push_back(line);
    // The last line's chain value is the starting link for the new records. If that line does not
    // parse or has no "chain", this throws before the upload, so the stored ledger stays as it
    // was.
    if (!lines.empty()) prev = Json::parse(lines.back()).at("chain").get<std::string>();
  } catch (const S3Error& e) {
    if (e.code() != "NoSuchKey") throw;
  }
  for (const auto& r : records) {
    Json line = r;
    // The link is computed from r, before the "chain" field is added, and from the link before it.
    // With two records A and B, B gets the link of A as prev.
    line["chain"] = vq9::ledger_chain(prev, r);
    prev = line["chain"].get<std::string>();
    lines.push_back(vq9::json_dumps(line));
  }
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  vq9::write_file_atomic(path, text);
  s3.put_file(bucket, LEDGER_KEY, path);
}

std::vector<Json> run_once(const S3Client& s3, const Options& o, vq9::Sink& sink) {
  const int64_t threshold = dur(o.older_than);
  const double now = o.now ? *o.now
                           : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto includes = include_list(o.include);
  std::vector<Json> recs;
  int64_t tiered = 0, reclaimed = 0;
  std::map<std::string, Json> ledger = o.dry_run ? std::map<std::string, Json>{} : recorded_keys(s3, o.bucket);
  s3.list(o.bucket, o.prefix, [&](const S3Object& obj) {
    if (!should_tier(obj.key, includes)) return;
    // An object exactly as old as the threshold qualifies. With "7d" the limit is 604800 seconds.
    if (now - epoch(obj.last_modified) < static_cast<double>(threshold)) return;
    auto rec = tier_object(s3, o.bucket, obj.key, o.delete_original, o.dry_run, sink, &ledger);
    if (!rec) return;
    // Skipped keys gave no record at all; "would_tier" and "verify_failed" records are returned
    // but not counted.
    if ((*rec)["action"] == "tiered") {
      ++tiered;
      reclaimed += (*rec)["orig_bytes"].get<int64_t>() - (*rec)["compressed_bytes"].get<int64_t>();
    }
    recs.push_back(std::move(*rec));
  });
  sink.line("== tiered " + std::to_string(tiered) + " object(s); reclaimed " + vq9::with_thousands(reclaimed) +
            " bytes ==");
  return recs;
}

int main(const std::vector<std::string>& args, vq9::Sink& sink) {
  CLI::App app("Transparent S3 cold-tiering to VQ-9", "stratum");
  Options o;
  std::optional<double> now;
  app.add_option("--bucket", o.bucket)->required();
  app.add_option("--endpoint", o.endpoint);
  app.add_option("--region", o.region);
  app.add_option("--access-key", o.access_key);
  app.add_option("--secret-key", o.secret_key, "prefer STRATUM_SECRET_KEY or STRATUM_SECRET_KEY_FILE");
  app.add_option("--prefix", o.prefix);
  app.add_option("--older-than", o.older_than, "age threshold, e.g. 7d / 12h / 30m / 0");
  app.add_option("--include", o.include);
  app.add_flag("--delete-original", o.delete_original);
  app.add_option("--interval", o.interval, "seconds between scans (loop mode)");
  app.add_flag("--once", o.once);
  app.add_flag("--dry-run", o.dry_run);
  app.add_option("--now", now)->group("");
  // CLI11 takes its argument vector in reverse order and consumes it from the back.
  std::vector<std::string> argv(args.rbegin(), args.rend());
  try {
    // CallForHelp derives from ParseError, so its handler has to come first; otherwise asking for
    // help would end as a usage error.
    app.parse(argv);
  } catch (const CLI::CallForHelp&) {
    sink.line(app.help());
    return 0;
  } catch (const CLI::ParseError& e) {
    sink.note(app.help());
    sink.note("stratum: error: " + std::string(e.what()));
    return vq9::exit_status(vq9::ErrorCode::kUsage);
  }
  o.now = now;
  try {
    const S3Client s3 = make_client(o);
    if (o.once) {
      run_once(s3, o, sink);
      return 0;
    }
    for (;;) {
      // In loop mode a failed scan is reported and the next one is tried after the interval,
      // whereas with --once the exception reaches the outer handlers and sets the exit status.
      try {
        run_once(s3, o, sink);
      } catch (const std::exception& e) {
        sink.note(std::string("scan error: ") + e.what());
      }
      sink.flush();
      // Checked after the scan, so a negative interval still gets one pass before the exception
      // leaves the loop.
      if (o.interval < 0) throw std::invalid_argument("sleep length must be non-negative");
      std::this_thread::sleep_for(std::chrono::seconds(o.interval));
    }
  } catch (const vq9::Refusal& r) {
    return r.status();
  } catch (const std::exception& e) {
    sink.note(vq9::error_kind_name(e) + ": " + e.what());
    return vq9::STATUS_ERROR;
  }
}

}  // namespace stratum
