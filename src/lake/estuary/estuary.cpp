#include "lake/estuary/estuary.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/hashchain.h"
#include "common/kill_point.h"
#include "common/sha256.h"
#include "lake/arrow_io.h"
#include "lake/estuary/delta_log.h"
#include "lake/plankway.h"

namespace fs = std::filesystem;

namespace estuary {

using vq9::Bytes;

namespace {

// Absolute, without "." or ".." components, doubled or trailing separators.
fs::path normalised(const fs::path& p) {
  fs::path n = fs::absolute(p).lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

// Whether `p` lies strictly inside `root` (both normalised).
bool inside(const fs::path& p, const fs::path& root) {
  const fs::path rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// Whether a logged path names a data file of this table that tiering may
// delete and rehydration may write: inside the root, not in the log folder,
// not the ledger, also after symbolic links are resolved.
bool confined(const fs::path& p, const fs::path& root) {
  const auto allowed = [](const fs::path& file, const fs::path& top) {
    if (!inside(file, top)) return false;
    const fs::path rel = file.lexically_relative(top);
    if (*rel.begin() == "_delta_log") return false;
    return rel != LEDGER_NAME;
  };
  if (!allowed(p, root)) return false;
  std::error_code e1, e2;
  const fs::path real = fs::weakly_canonical(p, e1);
  const fs::path real_root = fs::weakly_canonical(root, e2);
  if (e1 || e2) return false;
  return allowed(real, real_root);
}

// A URI scheme before the first '/' ("s3:", "abfss:"), RFC 3986 style.
bool has_other_scheme(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  if (text.find('/') < colon) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The logged files as absolute paths of files inside the table.
std::vector<LoggedFile> to_table_paths(const fs::path& root, const std::vector<LoggedFile>& logged, vq9::Sink& sink) {
  std::vector<LoggedFile> out;
  std::set<std::string> seen;
  for (const auto& file : logged) {
    std::string text = file.path;
    for (size_t at; (at = text.find("file://")) != std::string::npos;) text.erase(at, 7);
    if (has_other_scheme(text)) {
      sink.note("warning: skipping data file that is not a local file: " + text);
      continue;
    }
    const fs::path p = normalised(root / fs::path(text));
    if (!confined(p, root)) {
      sink.note("warning: skipping data file outside the table root: " + text);
      continue;
    }
    if (seen.insert(p.string()).second) out.push_back({p.string(), file.size});
  }
  return out;
}

std::vector<std::string> paths_of(const std::vector<LoggedFile>& files) {
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

bool tables_equal(const arrow::Table& got, const arrow::Table& want) {
  const auto options = arrow::EqualOptions::Defaults().nans_equal(true).signed_zeros_equal(false);
  return got.num_rows() == want.num_rows() && got.Equals(want, /*check_metadata=*/false, options);
}

// Pads a Parquet file to `size` bytes with zero bytes placed just before its
// footer metadata, where no offset of the footer points, so every offset it
// holds stays valid. False (nothing changed) when the file is larger or has
// no sound footer.
bool pad_parquet(Bytes& file, uint64_t size) {
  if (file.size() > size || file.size() < 12 || file.compare(file.size() - 4, 4, "PAR1") != 0) return false;
  const auto* end = reinterpret_cast<const unsigned char*>(file.data() + file.size() - 8);
  const uint64_t len = end[0] | (end[1] << 8) | (end[2] << 16) | (static_cast<uint64_t>(end[3]) << 24);
  if (len > file.size() - 12) return false;
  file.insert(file.size() - 8 - len, size - file.size(), '\0');
  return true;
}

// The Parquet bytes a rehydrated data file is written with. Delta readers
// take a data file's size from the log and look for its footer there, so
// the file is made exactly the logged size when a compression gives one no
// larger: padded before the footer, and read back equal before it is used.
// Otherwise (or with no logged size) the Snappy form, with a warning.
Bytes rehydrated_bytes(const arrow::Table& table, const LoggedFile& file, vq9::Sink& sink) {
  Bytes first;
  for (auto codec : {arrow::Compression::SNAPPY, arrow::Compression::ZSTD, arrow::Compression::BROTLI}) {
    Bytes plain = arrow_io::write_parquet(table, {.compression = codec, .row_group_rows = 1 << 20});
    if (!file.size) return plain;
    Bytes padded = plain;
    if (pad_parquet(padded, static_cast<uint64_t>(*file.size)) && tables_equal(*arrow_io::read_parquet(padded), table))
      return padded;
    if (first.empty()) first = std::move(plain);
  }
  sink.note("warning: " + file.path + " is written with " + vq9::with_thousands(static_cast<int64_t>(first.size())) +
            " bytes where the log records " + vq9::with_thousands(*file.size) +
            ": readers that take the size from the log cannot read it");
  return first;
}

bool regular(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string name_of(const std::string& p) { return fs::path(p).filename().string(); }

// The names a container is made under before it is verified and put in
// place: hidden, beside the data file, and the same on every run, so that
// the next run can clear what a stopped one left.
std::string partial_path(const std::string& p) {
  const fs::path path(p);
  return (path.parent_path() / ("." + path.filename().string() + VQ9_SUFFIX + ".estuary-partial")).string();
}

// Removes, once per folder and run, the partial containers (and the
// temporaries their writers made beside them) that a stopped run left.
void clear_partials(const std::string& p, std::set<std::string>& cleared) {
  const fs::path dir = fs::path(p).parent_path();
  if (!cleared.insert(dir.string()).second) return;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 1 && name[0] == '.' && name.find(std::string(VQ9_SUFFIX) + ".estuary-partial") != std::string::npos)
      vq9::remove_quietly(it->path());
  }
}

// The partial container and its sidecar: removed when this object dies (or
// the process is stopped by a signal) unless kept.
struct PartialFiles {
  explicit PartialFiles(const std::string& p)
      : container(partial_path(p)),
        sidecar(plankway::schema_path(container)),
        slots{vq9::temp_registry::enter(container), vq9::temp_registry::enter(sidecar)} {}
  ~PartialFiles() {
    if (!keep) {
      vq9::remove_quietly(container);
      vq9::remove_quietly(sidecar);
    }
    for (int slot : slots) vq9::temp_registry::clear(slot);
  }
  PartialFiles(const PartialFiles&) = delete;
  PartialFiles& operator=(const PartialFiles&) = delete;

  std::string container;
  std::string sidecar;
  int slots[2];
  bool keep = false;
};

// Whether the container reads back as the same table as the Parquet file:
// same row count, then the same column names, types and nullability in the
// same order and equal values (chunking and schema metadata aside). A NaN
// equals a NaN, or no column holding one could ever be tiered, and -0.0
// must come back as -0.0, not as 0.0.
bool reads_back_equal(const std::string& container, const std::string& parquet, vq9::Sink& sink) {
  return tables_equal(*plankway::from_vq9_table(container, std::nullopt, sink), *arrow_io::read_parquet_file(parquet));
}

// The last "tiered" record of each data file in the ledger. Lines that are
// not JSON objects are passed over, except the last non-blank line, which
// the next append chains to and so must be sound.
std::map<std::string, Json> recorded(const std::string& ledger) {
  std::map<std::string, Json> out;
  std::error_code ec;
  if (!fs::exists(ledger, ec)) return out;
  const auto lines = vq9::ledger_file_lines(ledger);
  size_t last = lines.size();
  for (size_t i = lines.size(); i-- > 0;) {
    if (lines[i].find_first_not_of(" \t\f\v") != std::string::npos) {
      last = i;
      break;
    }
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find_first_not_of(" \t\f\v") == std::string::npos) continue;
    Json r;
    if (i == last) {
      r = Json::parse(lines[i]);
      (void)r.at("chain");
    } else {
      r = Json::parse(lines[i], nullptr, false);
    }
    if (!r.is_object() || !r.contains("path") || !r["path"].is_string()) continue;
    if (r.value("action", "") == "tiered") out[r["path"].get<std::string>()] = r;
  }
  return out;
}

}  // namespace

std::vector<std::string> active_data_files(const std::string& table_path, vq9::Sink& sink) {
  const fs::path root = normalised(table_path);
  return paths_of(to_table_paths(root, delta_log_files(root.string()), sink));
}

std::vector<std::string> active_from_log(const std::string& table_path, vq9::Sink& sink) {
  const fs::path root = normalised(table_path);
  return paths_of(to_table_paths(root, replay_json_commits(root.string(), sink), sink));
}

std::string ledger_path(const std::string& table_path) { return (normalised(table_path) / LEDGER_NAME).string(); }

void append_ledger(const std::string& table_path, const std::vector<Json>& records) {
  vq9::append_ledger_file(ledger_path(table_path), records);
}

std::vector<Json> tier_table(const std::string& table_path, const TierOptions& options, vq9::Sink& sink) {
  const auto files = active_data_files(table_path, sink);
  // Read before any file is touched: a ledger the next record could not be
  // chained to stops the run here.
  std::map<std::string, Json> ledger = options.dry_run ? std::map<std::string, Json>{} : recorded(ledger_path(table_path));
  std::vector<Json> results;
  std::set<std::string> cleared;
  int64_t tiered = 0, reclaimed = 0;

  // Records a verified container that stands at its final name, then removes
  // the Parquet file when asked.
  const auto finish = [&](const std::string& p, const std::string& container, int64_t parquet_bytes) {
    const auto vq9_bytes = static_cast<int64_t>(fs::file_size(container));
    Json rec;
    rec["path"] = p;
    rec["vq9_path"] = container;
    rec["action"] = "tiered";
    rec["parquet_bytes"] = parquet_bytes;
    rec["vq9_bytes"] = vq9_bytes;
    rec["ratio"] = vq9::round_half_even(
        static_cast<double>(parquet_bytes) / static_cast<double>(std::max<int64_t>(vq9_bytes, 1)), 3);
    rec["sha256_parquet"] = vq9::sha256_file_hex(p);
    rec["ts"] = static_cast<int64_t>(std::time(nullptr));
    if (options.delete_original) rec["original_deleted"] = true;
    append_ledger(table_path, {rec});
    ledger[p] = rec;
    vq9::kill_point("estuary-recorded");
    if (options.delete_original) {
      fs::remove(p);
      vq9::sync_dir(fs::path(p).parent_path());
    }
    sink.line("  tiered " + name_of(p) + ": " + vq9::with_thousands(parquet_bytes) + " -> " +
              vq9::with_thousands(vq9_bytes) + " (" + vq9::shortest_float(rec["ratio"].get<double>()) + "x)" +
              (options.delete_original ? "  [original removed]" : ""));
    ++tiered;
    reclaimed += parquet_bytes - vq9_bytes;
    results.push_back(rec);
  };

  for (const auto& p : files) {
    const std::string container = p + VQ9_SUFFIX;
    if (!options.dry_run) clear_partials(p, cleared);
    if (!regular(p)) {
      if (regular(container)) {
        sink.line("  skip (already tiered): " + name_of(p));
      } else {
        sink.line("  !! active file missing entirely: " + p);
      }
      continue;
    }
    if (regular(container)) {
      if (options.dry_run) {
        sink.line("  skip (already tiered): " + name_of(p));
        continue;
      }
      const auto rec = ledger.find(p);
      if (rec != ledger.end()) {
        // A run stopped between the record of a removal and the removal
        // itself: finish it while the file still holds the recorded bytes.
        if (options.delete_original && rec->second.value("original_deleted", false) &&
            rec->second.value("sha256_parquet", "") == vq9::sha256_file_hex(p)) {
          fs::remove(p);
          vq9::sync_dir(fs::path(p).parent_path());
          sink.line("  removed original (tiered earlier): " + name_of(p));
        } else {
          sink.line("  skip (already tiered): " + name_of(p));
        }
        continue;
      }
      // A container nobody recorded (a run stopped before its record, or
      // another writer): recorded once it reads back equal, else redone.
      const auto parquet_bytes = static_cast<int64_t>(fs::file_size(p));
      bool equal = false;
      try {
        equal = reads_back_equal(container, p, sink);
      } catch (const vq9::Refusal&) {
        throw;
      } catch (const std::exception& e) {
        sink.note("  unrecorded container unreadable: " + name_of(p) + ": " + e.what());
      }
      if (equal) {
        finish(p, container, parquet_bytes);
        continue;
      }
      sink.line("  !! unrecorded container does not match, redoing: " + name_of(p));
      fs::remove(container);
      vq9::remove_quietly(plankway::schema_path(container));
    }
    if (options.dry_run) {
      sink.line("  would tier: " + name_of(p));
      results.push_back(Json{{"path", p}, {"action", "would_tier"}});
      continue;
    }

    const auto parquet_bytes = static_cast<int64_t>(fs::file_size(p));
    PartialFiles partial(p);
    plankway::ToVq9Options to;
    to.out = partial.container;
    to.row_group = options.row_group;
    plankway::to_vq9(p, to, sink);
    if (!reads_back_equal(partial.container, p, sink)) {
      sink.line("  !! VERIFY FAILED, not tiering: " + name_of(p));
      results.push_back(Json{{"path", p}, {"action", "verify_failed"}});
      continue;
    }
    // The sidecar first: a container never stands without its types.
    fs::rename(partial.sidecar, plankway::schema_path(container));
    fs::rename(partial.container, container);
    partial.keep = true;
    vq9::sync_dir(fs::path(p).parent_path());
    vq9::kill_point("estuary-placed");
    finish(p, container, parquet_bytes);
  }
  sink.line("== tiered " + std::to_string(tiered) + " data file(s); reclaimed " + vq9::with_thousands(reclaimed) +
            " bytes ==");
  return results;
}

int64_t rehydrate(const std::string& table_path, vq9::Sink& sink) {
  int64_t count = 0;
  const fs::path root = normalised(table_path);
  for (const auto& file : to_table_paths(root, delta_log_files(root.string()), sink)) {
    const std::string& p = file.path;
    const std::string container = p + VQ9_SUFFIX;
    if (regular(p) || !regular(container)) continue;
    const auto table = plankway::from_vq9_table(container, std::nullopt, sink);
    // Written whole under a temporary name and renamed, so a stopped run
    // never leaves a partial file under the data file's name.
    vq9::write_file_atomic(p, rehydrated_bytes(*table, file, sink));
    ++count;
    sink.line("  rehydrated " + name_of(p));
  }
  sink.line("== rehydrated " + std::to_string(count) + " data file(s) ==");
  return count;
}

void list(const std::string& table_path, vq9::Sink& sink) {
  for (const auto& p : active_data_files(table_path, sink))
    sink.line((regular(p + VQ9_SUFFIX) && !regular(p) ? "[vq9] " : "[pq ] ") + p);
}

}  // namespace estuary
