/*
 * Keeps a table as a folder of segment files beside one JSON manifest, which lists the live
 * segments and a hash-linked log of events. A change locks the folder, reloads the manifest if its
 * text moved on, takes an id, writes and checks a new segment, syncs it, and then replaces the
 * manifest; that replacement is what makes the change count. Reads go from manifest records
 * through a name check to file paths, and then to a catalog scan that can pass over whole
 * segments. Replaying the log rebuilds the live list at an earlier event, and the same replay
 * serves to check the manifest's own list.
 */
#include "table/rowstack.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/hashchain.h"
#include "common/json_text.h"
#include "common/sha256.h"
#include "query/lectern.h"
#include "query/pushdown.h"
#include "query/slicer.h"
#include "table/child.h"
#include "vq9/container.h"
#include "vq9/pipeline.h"

namespace rowstack {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void runtime_error(const std::string& message) { throw vq9::NamedError("RuntimeError", message); }

// Looks at the name itself and does not follow a link, so a dangling link still counts as
// existing. A lookup that fails reads as absent, because the error code is dropped.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A path handed to the child as a positional argument: one that starts with
// "-" would read as an option.
std::string as_argument(const std::string& path) { return !path.empty() && path.front() == '-' ? "./" + path : path; }

// An absolute name would replace dir altogether under this operator, which is one reason names
// read from the manifest pass through path_of first.
std::string join(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

// Opens the file for fsync and syncs it (a segment written by a child).
void sync_file(const std::string& path) {
  // Reading rights are enough here: fsync flushes the file's data whichever process wrote it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw vq9::FileError(errno, path);
  if (::fsync(fd) != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    throw vq9::FileError(e, path);
  }
  ::close(fd);
}

// The compact event's list of merged ids: the text after the last "from=",
// single quotes read as double ones, as a JSON list of integers.
std::vector<int64_t> compacted_ids(const std::string& detail) {
  // For "seg_000007.vq9:<digest>:from=[3, 4]" the text becomes "[3, 4]" and the result is 3 and 4.
  // A detail without the marker is parsed whole and is refused below unless it is itself a list.
  const size_t at = detail.rfind("from=");
  std::string text = at == std::string::npos ? detail : detail.substr(at + 5);
  for (char& c : text)
    if (c == '\'') c = '"';
  // With exceptions off, text that does not parse gives a discarded value, which is not an array
  // and so ends in the same ValueError as a wrong type.
  Json list = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<int64_t> ids;
  if (!list.is_array()) throw vq9::KindError("ValueError", "compact event without a list of merged ids: " + vq9::repr_str(detail));
  for (const Json& id : list) {
    if (!id.is_number_integer() || id.get<int64_t>() < 0)
      throw vq9::KindError("ValueError", "compact event without a list of merged ids: " + vq9::repr_str(detail));
    ids.push_back(id.get<int64_t>());
  }
  return ids;
}

// A missing or null list reads as empty. The result refers into the manifest, so it must not be
// used after the manifest is reloaded or its list replaced.
const Json& events_of(const Json& manifest) {
  static const Json empty = Json::array();
  const auto it = manifest.find("events");
  return it == manifest.end() || it->is_null() ? empty : *it;
}

const Json& segments_of(const Json& manifest) {
  static const Json empty = Json::array();
  const auto it = manifest.find("segments");
  return it == manifest.end() || it->is_null() ? empty : *it;
}

// Restores the container `segment` into bytes through a private temporary file.
vq9::Bytes restore(const std::string& segment, vq9::Sink& sink) {
  vq9::TempFile tmp;
  tmp.close();
  vq9::decompress(segment, tmp.path().string(), sink);
  return vq9::read_file(tmp.path());
}

}  // namespace

// Kills the process at a named step, to exercise recovery. The variable holds a point name with an
// optional count: "append:saved#3" lets two passes through that point go by and kills on the
// third. SIGKILL runs no destructors, so temporary files and half-made segments stay behind as
// after a real crash.
void crash_point(std::string_view point) {
  static const char* env = std::getenv("VQ9_TABLE_CRASH_AT");
  static int hits = 0;
  if (env == nullptr) return;
  std::string_view at(env);
  int nth = 1;
  if (const size_t hash = at.find('#'); hash != std::string_view::npos) {
    nth = std::atoi(std::string(at.substr(hash + 1)).c_str());
    at = at.substr(0, hash);
  }
  // Passes through other points are not counted, because the name is compared before hits is
  // raised.
  if (point == at && ++hits >= nth) ::raise(SIGKILL);
}

// Six digits is a minimum width, not a limit: id 42 gives seg_000042.vq9 and id 1234567 gives
// seg_1234567.vq9.
std::string segment_name(int64_t id) { return fmt::format("seg_{:06d}.vq9", id); }

// Accepts the prefix, six or more digits and the suffix, and nothing else. As no slash or dot can
// stand in the middle, a name that passes cannot lead out of the table's folder.
bool is_segment_name(std::string_view name) {
  if (name.size() < 4 + 6 + 4 || name.substr(0, 4) != "seg_" || name.substr(name.size() - 4) != ".vq9") return false;
  const std::string_view digits = name.substr(4, name.size() - 8);
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

// Counts newlines, plus one for a last line that lacks its own: "a\nb" and "a\nb\n" both give 2.
// Appending and compaction both rely on this rule when they compare row counts.
int64_t _count_rows(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw vq9::FileError(errno ? errno : ENOENT, path);
  std::string buf(1 << 20, '\0');
  int64_t lines = 0;
  // Starting as a newline makes an empty file count as 0 rows instead of 1.
  char last = '\n';
  while (in) {
    // The final short read sets the stream's end and fail flags but still reports its bytes
    // through gcount, so the tail is counted before the loop stops.
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<size_t>(in.gcount());
    for (size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    if (n > 0) last = buf[n - 1];
  }
  // Tells a read error from a normal end of file, which would otherwise give a count that is too
  // low.
  if (in.bad()) throw vq9::FileError(EIO, path);
  return lines + (last != '\n' ? 1 : 0);
}

// Creates the folder if needed and loads the manifest without taking the lock. Opening a new table
// writes no manifest; the first _save does.
AppendableTable::AppendableTable(std::string directory, TableOptions options)
    : dir(std::move(directory)), row_group(options.row_group), options_(std::move(options)) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw vq9::FileError(ec.value(), dir);
  mpath = join(dir, std::string(MANIFEST));
  manifest = _load();
}

// Closing the descriptor gives up the lock, which is held from the first begin_change until here.
AppendableTable::~AppendableTable() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// The lock moves with the object. The source's descriptor is set to -1 so that its destructor does
// not close, and thereby release, the lock the new object now holds.
AppendableTable::AppendableTable(AppendableTable&& o) noexcept
    : dir(std::move(o.dir)),
      row_group(o.row_group),
      mpath(std::move(o.mpath)),
      manifest(std::move(o.manifest)),
      options_(std::move(o.options_)),
      loaded_text_(std::move(o.loaded_text_)),
      lock_fd_(o.lock_fd_) {
  o.lock_fd_ = -1;
}

// Keeps the raw text next to the parsed form, because begin_change compares texts to see whether
// the file moved on. With no file, loaded_text_ is empty and a fresh manifest exists in memory
// alone.
Json AppendableTable::_load() {
  if (exists(mpath)) {
    loaded_text_ = vq9::read_file(mpath);
    return Json::parse(*loaded_text_);
  }
  loaded_text_.reset();
  Json m = Json::object();
  m["created"] = vq9::utc_now_iso();
  m["segments"] = Json::array();
  m["events"] = Json::array();
  return m;
}

// The text is written in full to a neighbouring temporary file and synced before it takes the
// manifest's name, so a crash leaves either the old manifest or the new one. The folder is synced
// afterwards to make the new name itself last.
void AppendableTable::_save() {
  const std::string text = vq9::json_dumps(manifest, false, 2);
  vq9::TempFile tmp = vq9::temp_file_beside(mpath);
  tmp.write(text);
  // The manifest gets the usual permissions of a new file, as the segments do.
  ::fchmod(tmp.fd(), 0666 & ~vq9::process_umask());
  tmp.sync_and_close();
  crash_point("save:tmp-written");
  tmp.commit_to(mpath);
  vq9::sync_dir(dir);
  // Set after the new file is in place, so a failed save leaves loaded_text_ describing the
  // manifest last read or written.
  loaded_text_ = text;
}

// Takes the id from the stored counter, or derives it when the manifest has none. The raised
// counter lives in memory until _save: a failed append uses up its id for this object, while a
// reopened table may hand the same one out again.
int64_t AppendableTable::_next_id() {
  int64_t nid = 0;
  const auto it = manifest.find("next_id");
  if (it != manifest.end() && !it->is_null()) {
    nid = it->get<int64_t>();
  } else {
    std::optional<int64_t> top;
    for (const Json& rec : segments_of(manifest)) {
      const int64_t id = rec.at("id").get<int64_t>();
      if (!top || id > *top) top = id;
    }
    // Events are searched too, because they still name segments that a compaction removed. If the
    // highest live id is 7 but an event names segment 9, the next id is 10.
    for (const Json& ev : events_of(manifest)) {
      const std::string detail = ev.at("detail").get<std::string>();
      const std::string name = detail.substr(0, detail.find(':'));
      if (!is_segment_name(name)) continue;
      const std::string digits = name.substr(4, name.size() - 8);
      if (digits.size() > 18) continue;  // beyond any id this table hands out
      // At most 18 digits are left here, which fit int64_t, so stoll cannot overflow.
      const int64_t id = std::stoll(digits);
      if (!top || id > *top) top = id;
    }
    nid = top ? *top + 1 : 0;
  }
  if (nid < 0) throw vq9::KindError("ValueError", "manifest next_id is negative: " + std::to_string(nid));
  manifest["next_id"] = nid + 1;
  return nid;
}

// Adds an event whose hash covers the previous hash, the operation, the detail and the time, so
// altering an earlier event breaks the links after it. It changes the manifest in memory; the
// caller must follow with _save.
void AppendableTable::_chain(const std::string& op, const std::string& detail) {
  if (!manifest.contains("events") || manifest["events"].is_null()) manifest["events"] = Json::array();
  Json& events = manifest["events"];
  const std::string prev = events.empty() ? std::string(vq9::CHAIN_SEED) : events.back().at("chain").get<std::string>();
  // Read once, because the stored time must be the very text that went into the hash for
  // verify_chain to reproduce it.
  const std::string at = vq9::utc_now_iso();
  Json ev = Json::object();
  ev["op"] = op;
  ev["detail"] = detail;
  ev["prev"] = prev;
  ev["chain"] = vq9::event_chain(prev, op, detail, at);
  ev["at"] = at;
  events.push_back(std::move(ev));
}

// Checks two things for each event: that it points to the hash before it, and that its own hash
// comes out the same from its fields. An empty log passes; an event lacking a field throws instead
// of returning false.
bool AppendableTable::verify_chain() const {
  std::string prev(vq9::CHAIN_SEED);
  for (const Json& ev : events_of(manifest)) {
    if (ev.at("prev").get<std::string>() != prev) return false;
    const std::string chain = vq9::event_chain(prev, ev.at("op").get<std::string>(), ev.at("detail").get<std::string>(),
                                               ev.at("at").get<std::string>());
    if (ev.at("chain").get<std::string>() != chain) return false;
    prev = chain;
  }
  return true;
}

// The gate between names in the manifest and files on disk; replay also calls it just for its
// refusal.
std::string AppendableTable::path_of(const std::string& name) const {
  if (!is_segment_name(name))
    throw vq9::KindError("ValueError", "manifest names an invalid segment file: " + vq9::repr_str(name));
  return join(dir, name);
}

std::string AppendableTable::segment_path(const Json& record) const { return path_of(record.at("file").get<std::string>()); }

std::vector<std::string> AppendableTable::segment_paths() const {
  std::vector<std::string> out;
  for (const Json& rec : segments_of(manifest)) out.push_back(segment_path(rec));
  return out;
}

// Hashes each live segment in full, so the cost grows with the table's size. A missing file gives
// false, not an error. The event log is not consulted; that is verify_chain's part.
bool AppendableTable::verify_immutable() const {
  for (const Json& rec : segments_of(manifest)) {
    const std::string path = segment_path(rec);
    if (!exists(path)) return false;
    if (vq9::sha256_file_hex(path) != rec.at("sha256").get<std::string>()) return false;
  }
  return true;
}

// Sums what the records say and opens no segment.
Json AppendableTable::stats() const {
  int64_t n = 0, rows = 0, bytes = 0;
  for (const Json& rec : segments_of(manifest)) {
    ++n;
    rows += rec.at("rows").get<int64_t>();
    bytes += rec.at("bytes").get<int64_t>();
  }
  Json s = Json::object();
  s["segments"] = n;
  s["rows"] = rows;
  s["bytes"] = bytes;
  return s;
}

// Searches from the newest event back, so the latest digest recorded for a name wins. The pointer
// is into this object and lasts as long as its list is unchanged. Live names have an entry, since
// replay records the digest before it adds the name.
const std::string* AppendableTable::Replayed::digest_of(const std::string& name) const {
  for (auto it = digests.rbegin(); it != digests.rend(); ++it)
    if (it->first == name) return &it->second;
  return nullptr;
}

// Applies events 0 to upto_event in order; -1 gives an empty table. Three appends of segments 0, 1
// and 2 followed by a compaction of 0 and 1 into 3 leave 2 and 3 live, in that order.
AppendableTable::Replayed AppendableTable::replay(int64_t upto_event) const {
  const Json& evs = events_of(manifest);
  Replayed r;
  for (int64_t i = 0; i <= upto_event && i < static_cast<int64_t>(evs.size()); ++i) {
    const Json& ev = evs[static_cast<size_t>(i)];
    const std::string detail = ev.at("detail").get<std::string>();
    const std::string op = ev.at("op").get<std::string>();
    const size_t c1 = detail.find(':');
    const std::string name = detail.substr(0, c1);
    std::string digest;
    if (c1 != std::string::npos) {
      // An append's detail has one colon and its digest runs to the end. A compaction's detail has
      // a second colon before the merged ids, where the digest must stop.
      const size_t c2 = detail.find(':', c1 + 1);
      digest = detail.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    }
    if (op == "append" || op == "compact") path_of(name);  // refuses names outside the folder's pattern
    r.digests.emplace_back(name, digest);
    if (op == "append") {
      r.live.push_back(name);
    } else if (op == "compact") {
      std::set<std::string> gone;
      for (int64_t id : compacted_ids(detail)) gone.insert(segment_name(id));
      std::vector<std::string> kept;
      for (const std::string& n : r.live)
        if (!gone.count(n)) kept.push_back(n);
      kept.push_back(name);
      r.live = std::move(kept);
    }
  }
  return r;
}

// The chain is verified before the replay, because the replay takes names and digests from event
// details. Index -1 is allowed and means the state before the first event.
std::vector<std::string> AppendableTable::segments_as_of(int64_t event_idx) const {
  if (!verify_chain()) runtime_error("event chain verification failed -- history may be tampered");
  const int64_t n = static_cast<int64_t>(events_of(manifest).size());
  if (event_idx < -1 || event_idx >= n)
    throw vq9::ErrorWithKind<std::out_of_range>("IndexError",
                                                "event_idx out of range (have " + std::to_string(n) + " events)");
  const Replayed r = replay(event_idx);
  // Collects the absent names before failing, so that one error lists them all. Compaction deletes
  // the files it merged, so earlier events that need them end here.
  std::vector<std::string> missing;
  for (const std::string& name : r.live)
    if (!exists(path_of(name))) missing.push_back(name);
  if (!missing.empty())
    throw vq9::NamedError("FileNotFoundError", "time travel to event " + std::to_string(event_idx) +
                                                   " needs reclaimed segment(s): " + vq9::repr_str_list(missing));
  std::vector<std::string> out;
  for (const std::string& name : r.live) {
    const std::string path = path_of(name);
    // Compares with the digest in the event log, not the one in the manifest's segment list.
    if (vq9::sha256_file_hex(path) != *r.digest_of(name))
      runtime_error("segment " + name + " does not match its chained digest -- refusing");
    out.push_back(path);
  }
  return out;
}

// Gives the last event at or before the time, or -1 if there is none, which segments_as_of accepts
// as the empty table. With events at 10:00:00 and 10:00:05, asking for 10:00:03 gives index 0.
int64_t AppendableTable::event_at(const std::string& utc) const {
  static const std::string form = "dddd-dd-ddTdd:dd:ddZ";
  // The fixed shape is what allows the plain text comparison below: fields of equal width, largest
  // unit first.
  bool ok = utc.size() == form.size();
  for (size_t i = 0; ok && i < form.size(); ++i)
    ok = form[i] == 'd' ? (utc[i] >= '0' && utc[i] <= '9') : utc[i] == form[i];
  if (!ok) throw vq9::KindError("ValueError", "time must be written %Y-%m-%dT%H:%M:%SZ, got " + vq9::repr_str(utc));
  // The texts compare as the times do; events are made in order.
  int64_t idx = -1;
  const Json& evs = events_of(manifest);
  for (size_t i = 0; i < evs.size(); ++i)
    if (evs[i].at("at").get<std::string>() <= utc) idx = static_cast<int64_t>(i);
  return idx;
}

// Runs from cheap to costly: the chain, then the replayed list against the manifest's list, and
// last the hashing of the files.
void AppendableTable::verify_table() const {
  if (!verify_chain()) runtime_error("event chain verification failed -- history may be tampered");
  const Replayed r = replay(static_cast<int64_t>(events_of(manifest).size()) - 1);
  // Compared without regard to order, because replay puts a merged segment last while compact
  // lists it first. Multisets still count repeats, so a segment listed twice does not match one
  // recorded once.
  std::multiset<std::pair<std::string, std::string>> history, listed;
  for (const std::string& name : r.live) history.emplace(name, *r.digest_of(name));
  for (const Json& rec : segments_of(manifest)) {
    listed.emplace(rec.at("file").get<std::string>(), rec.at("sha256").get<std::string>());
    segment_path(rec);
  }
  if (history != listed)
    runtime_error("segment list does not match the event history -- manifest may be tampered");
  for (const Json& rec : segments_of(manifest)) {
    const std::string name = rec.at("file").get<std::string>();
    const std::string path = path_of(name);
    if (!exists(path)) throw vq9::NamedError("FileNotFoundError", "segment " + name + " is missing");
    if (vq9::sha256_file_hex(path) != rec.at("sha256").get<std::string>())
      runtime_error("segment " + name + " does not match its recorded digest -- refusing");
  }
}

// Must come before _next_id and any edit of the manifest, since it may replace the manifest with a
// newer one. Further calls return at once, so one object can make many changes under a single
// lock.
void AppendableTable::begin_change() {
  if (lock_fd_ >= 0) return;
  const std::string lock_path = join(dir, std::string(LOCK_FILE));
  // Close-on-exec matters because the compress child would otherwise inherit the descriptor and
  // could keep the lock held after this object is gone. A symbolic link at this name is refused.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw vq9::FileError(errno, lock_path);
  // Does not wait: a second writer gets an error at once.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) runtime_error("table " + vq9::repr_str(dir) + " is being changed by another writer");
    throw vq9::FileError(e, lock_path);
  }
  lock_fd_ = fd;
  // Another writer may have saved between this object's load and the lock.
  std::optional<std::string> now;
  if (exists(mpath)) now = vq9::read_file(mpath);
  // If neither side has a manifest the two compare equal, and the fresh one in memory is kept.
  if (now != loaded_text_) manifest = _load();
}

std::vector<std::string> AppendableTable::vq9_argv(const std::string& csv_path, const std::string& segpath) const {
  std::string program = options_.vq9_program;
  if (program.empty()) {
    const auto found = find_program("vq9");
    if (!found) throw vq9::FileError(ENOENT, "vq9", "vq9 program not found beside this program or on PATH");
    program = *found;
  }
  std::vector<std::string> argv{program, "compress", "qcolumnar", as_argument(csv_path), as_argument(segpath),
                                "--keep-queryable"};
  // Zero is treated like nothing given: the option is left out and the codec's default applies.
  if (row_group && *row_group != 0) {
    argv.push_back("--row-group");
    argv.push_back(std::to_string(*row_group));
  }
  return argv;
}

// A child process compresses the batch; the result is then checked, synced, recorded and chained
// before the manifest is saved. A compress or check failure removes the new file and throws before
// any record or event is added.
Json AppendableTable::append_csv(const std::string& csv_path) {
  begin_change();
  const int64_t nid = _next_id();
  const std::string seg = segment_name(nid);
  const std::string segpath = join(dir, seg);
  // A file at the new name is an orphan of a change that ended before its
  // save: no manifest names it, and it must not pass for this child's output.
  vq9::remove_quietly(segpath);
  const ChildResult child = run_child(vq9_argv(csv_path, segpath),
                                      std::chrono::duration_cast<std::chrono::milliseconds>(options_.child_time_limit));
  crash_point("append:child-done");
  int64_t rows = 0;
  // Stays empty as long as all goes well; the first check that fails fills it, and a single exit
  // below handles the clean-up.
  std::string why;
  if (child.timed_out) {
    why = "vq9 compress did not finish within " + std::to_string(options_.child_time_limit.count()) + " s";
  } else if (!child.exit_status) {
    why = "vq9 compress ended by signal " + std::to_string(child.signal);
  } else if (*child.exit_status != 0) {
    why = "vq9 compress ended with status " + std::to_string(*child.exit_status);
  } else if (!exists(segpath)) {
    why = "vq9 compress wrote no segment";
  } else {
    try {
      rows = _count_rows(csv_path);
      slicer::RangeReader reader(segpath);
      // The fallback -1 can never equal a row count, so a segment without this field is reported
      // as a mismatch.
      const int64_t nlines = reader.meta().value("nlines", int64_t{-1});
      if (reader.kind() != "qcolumnar")
        why = "the segment is not a qcolumnar container";
      else if (nlines != rows)
        why = "the segment holds " + std::to_string(nlines) + " lines, the batch " + std::to_string(rows);
      reader.close();
      if (why.empty()) {
        // The child wrote the segment only after decoding it back to the
        // batch byte for byte; its trailer names what it was proven against,
        // which must be this batch.
        const vq9::SplitIntegrity split = vq9::split_integrity(vq9::read_file(segpath));
        if (!split.digest || vq9::to_hex(*split.digest) != vq9::sha256_file_hex(csv_path))
          why = "the segment does not restore to the batch";
      }
    } catch (const std::exception& e) {
      why = std::string("the segment or its batch does not open: ") + e.what();
    } catch (const vq9::Refusal& r) {
      why = "the segment does not restore: " + r.reason();
    }
  }
  if (!why.empty()) {
    vq9::remove_quietly(segpath);
    std::string err = child.err;
    if (!err.empty() && err.back() != '\n') err += "\n";
    runtime_error("segment compress failed: " + child.out + "\n" + err + why);
  }
  // File and folder are synced before the manifest is saved; otherwise a power loss could leave a
  // manifest naming a segment that never reached the disk.
  sync_file(segpath);
  vq9::sync_dir(dir);
  // The digest is of the container file, not of the batch text. The same value goes into the
  // record and the event, and verify_table expects the pair to agree.
  const std::string digest = vq9::sha256_file_hex(segpath);
  Json rec = Json::object();
  rec["id"] = nid;
  rec["file"] = seg;
  rec["rows"] = rows;
  rec["bytes"] = static_cast<int64_t>(fs::file_size(segpath));
  rec["sha256"] = digest;
  rec["added"] = vq9::utc_now_iso();
  if (!manifest.contains("segments") || manifest["segments"].is_null()) manifest["segments"] = Json::array();
  manifest["segments"].push_back(rec);
  _chain("append", seg + ":" + digest);
  crash_point("append:before-save");
  _save();
  crash_point("append:saved");
  return rec;
}

// Merges the first n segments of the list into one. The originals are untouched until the merged
// text has been counted, compressed, restored for comparison and saved in the manifest.
std::optional<Json> AppendableTable::compact(std::optional<int64_t> upto, vq9::Sink& sink) {
  const int64_t nsegs = static_cast<int64_t>(segments_of(manifest).size());
  int64_t n = upto ? *upto : nsegs;
  // Tested before the lock, so a call with nothing to merge takes none.
  if (n < 2) return std::nullopt;
  begin_change();
  // A copy, because the list in the manifest is replaced below while the old records are still
  // needed to delete their files.
  const Json segs = segments_of(manifest);  // possibly reloaded by begin_change
  // Clamped to the list as it stands under the lock: asking for 10 of 3 segments merges 3.
  n = std::min<int64_t>(upto ? *upto : static_cast<int64_t>(segs.size()), static_cast<int64_t>(segs.size()));
  if (n < 1) return std::nullopt;

  // The merged text keeps every line of every segment, so a header line of a
  // later segment would become a data row of the new one (and show up in
  // scans that never returned it before): such a run is not merged.
  bool first_header = false;
  for (int64_t i = 0; i < n; ++i) {
    const std::string name = segs[static_cast<size_t>(i)].at("file").get<std::string>();
    slicer::RangeReader reader(path_of(name));
    const auto h = reader.meta().find("header");
    const bool header = h != reader.meta().end() && h->is_boolean() && h->get<bool>();
    reader.close();
    if (i == 0) first_header = header;
    else if (header)
      runtime_error("compaction would merge the header line of " + name + " as a data row; table unchanged");
  }

  vq9::TempFile merged(".csv");
  int64_t recorded = 0;
  std::vector<int64_t> ids;
  // Records whether the text so far ends in a newline. Merging "a\nb" and "c\n" inserts one and
  // gives 3 rows, matching the recorded 2 + 1; without it "b" and "c" would join into one row.
  bool ended_nl = true;
  for (int64_t i = 0; i < n; ++i) {
    const Json& rec = segs[static_cast<size_t>(i)];
    recorded += rec.at("rows").get<int64_t>();
    ids.push_back(rec.at("id").get<int64_t>());
    const vq9::Bytes piece = restore(segment_path(rec), sink);
    // An empty piece adds nothing and has no last byte to look at, so ended_nl keeps its value.
    if (piece.empty()) continue;
    if (!ended_nl) merged.write("\n");
    merged.write(piece);
    ended_nl = piece.back() == '\n';
  }
  merged.sync_and_close();
  crash_point("compact:merged");
  const int64_t counted = _count_rows(merged.path().string());
  if (counted != recorded)
    runtime_error("compaction row-count mismatch (" + std::to_string(counted) + " != " + std::to_string(recorded) +
                  "); table unchanged");

  const int64_t nid = _next_id();
  const std::string seg = segment_name(nid);
  const std::string segpath = join(dir, seg);
  vq9::remove_quietly(segpath);
  // Until the manifest names it, the new segment is removed on every way out.
  struct Unref {
    std::string path;
    bool keep = false;
    ~Unref() {
      if (!keep) vq9::remove_quietly(path);
    }
  } unref{segpath};
  vq9::CompressOptions co;
  co.row_group = row_group && *row_group != 0 ? row_group : std::nullopt;
  co.keep_queryable = true;
  co.quiet = true;
  co.header = first_header;  // the new segment starts as its first merged segment did
  vq9::compress("qcolumnar", merged.path().string(), segpath, co, sink);
  // Restores the new segment and compares it byte for byte with the merged text, while the
  // originals still exist.
  if (restore(segpath, sink) != vq9::read_file(merged.path())) runtime_error("compaction verify failed; table unchanged");
  sync_file(segpath);
  vq9::sync_dir(dir);
  crash_point("compact:segment-written");

  Json rec = Json::object();
  rec["id"] = nid;
  rec["file"] = seg;
  rec["rows"] = recorded;
  rec["bytes"] = static_cast<int64_t>(fs::file_size(segpath));
  rec["sha256"] = vq9::sha256_file_hex(segpath);
  rec["added"] = vq9::utc_now_iso();
  rec["compacted_from"] = ids;
  Json next = Json::array();
  next.push_back(rec);
  // The merged segment goes first and the rest follow, so rows keep their order: merging the first
  // two of 0, 1, 2 into 3 lists 3, 2.
  for (size_t i = static_cast<size_t>(n); i < segs.size(); ++i) next.push_back(segs[i]);
  // Taken after _next_id, so putting it back undoes the list and the event but keeps the raised
  // counter.
  const Json before = manifest;
  manifest["segments"] = std::move(next);
  _chain("compact", seg + ":" + rec["sha256"].get<std::string>() + ":from=" + vq9::json_dumps(Json(ids)));
  try {
    _save();
  } catch (...) {
    manifest = before;  // the manifest on disk still names the merged segments
    throw;
  }
  // Set once the save has returned; from here the manifest names the file, and removing it would
  // break the table.
  unref.keep = true;
  crash_point("compact:saved");
  // Deleting comes after the save, so a crash in this loop leaves extra files that no record
  // lists, not records whose files are gone.
  for (int64_t i = 0; i < n; ++i) {
    const std::string name = segs[static_cast<size_t>(i)].at("file").get<std::string>();
    std::error_code ec;
    fs::remove(path_of(name), ec);  // an operating-system failure leaves an unreferenced file, nothing worse
    if (i == 0) crash_point("compact:deleted-one");
  }
  vq9::sync_dir(dir);
  return rec;
}

namespace {

// Tells a column position from a name: "3" and "-1" are positions, while "-", "1a" and empty text
// are not. A column whose header is all digits can thus not be reached by name.
bool index_text(const std::string& ref) {
  const size_t start = !ref.empty() && ref.front() == '-' ? 1 : 0;
  return ref.size() > start && ref.find_first_not_of("0123456789", start) == std::string::npos;
}

// The catalog's scan over `paths`, with one difference: a segment whose
// first line is not a header (the later batches of a stream carry none)
// resolves column names by the table's header, the names of the first
// segment that has one, instead of by its own first row. Stats as the
// catalog gives them ("files_total", ...).
ScanResult catalog_scan(const std::vector<std::string>& paths, const Where& where, const Select& select) {
  // Names are read only where a column is referred to by name, and then only
  // from the segments that resolve names themselves.
  bool by_name = false;
  for (const auto& [ref, p] : where) by_name = by_name || !index_text(ref);
  if (select)
    for (const auto& ref : *select) by_name = by_name || !index_text(ref);
  const shelfmark::Shelfmark cat(paths, /*read_names=*/false);
  // The catalog leaves out files that are not queryable; a table segment
  // that is not must never be skipped silently.
  if (cat.entries().size() != paths.size()) {
    // Works out which path the catalog left out, so that the error can name it.
    std::set<std::string> seen;
    for (const auto& e : cat.entries()) seen.insert(e.path);
    for (const std::string& p : paths)
      if (!seen.count(p)) throw lectern::NotQueryable("segment " + vq9::repr_str(p) + " is not a queryable container");
  }
  std::vector<shelfmark::Entry> entries = cat.entries();
  // If no segment has a header, the references go unchanged to each segment, which resolves them
  // itself.
  const bool any_header = std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.header; });
  const std::vector<std::string>* names = nullptr;
  if (by_name) {
    for (auto& e : entries) {
      // Headerless segments get translated positions when another has a header, so their own first
      // row is never read for names.
      if (!e.header && any_header) continue;
      slicer::RangeReader reader(e.path);
      e.names = reader.column_names();
      reader.close();
      // Points into entries, which must not grow or shrink from here on.
      if (names == nullptr && e.header && e.names) names = &*e.names;
    }
  }
  const auto translate = [&](const std::string& ref) {
    if (names == nullptr || index_text(ref)) return ref;
    // With the header id, city, temp, "temp" becomes "2". The first of two equal names wins, and
    // an unknown name is passed on unchanged for the segment's reader to handle.
    for (size_t i = 0; i < names->size(); ++i)
      if ((*names)[i] == ref) return std::to_string(i);
    return ref;
  };
  Where header_where;
  for (const auto& [ref, p] : where) header_where.emplace_back(translate(ref), p);
  Select header_select;
  if (select) {
    header_select.emplace();
    for (const auto& ref : *select) header_select->push_back(translate(ref));
  }

  ScanResult out;
  int64_t scanned = 0, skipped = 0;
  uint64_t bytes = 0, total = 0, matched = 0;
  // Sums all segments, skipped ones included, so it can be set against the bytes actually read.
  for (const auto& e : entries) total += e.size;
  for (const auto& e : entries) {
    const Where& w = e.header || !any_header ? where : header_where;
    const Select& s = e.header || !any_header ? select : header_select;
    // Decided from the catalog entry, before a reader is opened for the segment.
    if (!shelfmark::Shelfmark::file_can_match(e, w)) {
      ++skipped;
      continue;
    }
    slicer::RangeReader reader(e.path);
    ScanResult r = reader.scan(w, s);
    reader.close();
    for (auto& row : r.rows) out.rows.push_back(std::move(row));
    ++scanned;
    bytes += r.stats.value("file_bytes_read", uint64_t{0});
    matched += r.stats.value("matched", uint64_t{0});
  }
  out.stats = Json::object();
  out.stats["files_total"] = entries.size();
  out.stats["files_scanned"] = scanned;
  out.stats["files_skipped"] = skipped;
  out.stats["file_bytes_read"] = bytes;
  out.stats["total_size"] = total;
  out.stats["matched"] = matched;
  return out;
}

}  // namespace

// Runs the catalog scan over the live segments and renames its three file counts to segment
// counts; other figures pass through. Names are checked, but the files are not hashed first.
ScanResult AppendableTable::scan(const Where& where, const Select& select) const {
  ScanResult r = catalog_scan(segment_paths(), where, select);
  Json out = Json::object();
  const auto take = [&](const char* key, int64_t fallback) {
    const auto it = r.stats.find(key);
    return it == r.stats.end() ? fallback : it->get<int64_t>();
  };
  const int64_t total = take("files_total", static_cast<int64_t>(segments_of(manifest).size()));
  const int64_t skipped = take("files_skipped", 0);
  const int64_t scanned = take("files_scanned", 0);
  for (auto it = r.stats.begin(); it != r.stats.end(); ++it)
    if (it.key() != "files_total" && it.key() != "files_skipped" && it.key() != "files_scanned") out[it.key()] = it.value();
  out["segments_total"] = total;
  out["segments_skipped"] = skipped;
  out["segments_scanned"] = scanned;
  r.stats = std::move(out);
  return r;
}

// Unlike scan, this verifies the chain and each file's digest before reading, and keeps the
// catalog's "files_" keys.
ScanResult AppendableTable::scan_as_of(int64_t event_idx, const Where& where, const Select& select) const {
  ScanResult r = catalog_scan(segments_as_of(event_idx), where, select);
  r.stats["as_of_event"] = event_idx;
  return r;
}

Json AppendableTable::extract(const std::string& out_vq9, const Where& where, const ExtractSelect& select,
                              std::optional<int64_t> as_of, vq9::Sink& sink) const {
  // The output must not replace a file of the table it is read from.
  vq9::refuse_same_file(out_vq9, {fs::path(mpath)});
  for (const std::string& p : segment_paths()) vq9::refuse_same_file(out_vq9, {fs::path(p)});
  Select projection;
  bool given = false;
  if (const auto* text = std::get_if<std::string>(&select)) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
      // Splits at commas and trims the blanks around each piece: "a, b" gives "a" and "b". An
      // empty piece between two commas is kept.
      const size_t comma = text->find(',', start);
      std::string piece = text->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      const size_t b = piece.find_first_not_of(" \t\n\r\f\v");
      const size_t e = piece.find_last_not_of(" \t\n\r\f\v");
      pieces.push_back(b == std::string::npos ? std::string() : piece.substr(b, e - b + 1));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    projection = pieces;
    given = !text->empty();
  } else if (const auto* list = std::get_if<std::vector<std::string>>(&select)) {
    projection = *list;
    given = !list->empty();
  }
  const ScanResult r = as_of ? scan_as_of(*as_of, where, projection) : scan(where, projection);
  std::vector<std::string> header;
  if (given) {
    // The references are used as written, so selecting "2,0" gives the header fields 2 and 0, not
    // the columns' names.
    header = *projection;
  } else {
    const std::vector<std::string> paths = segment_paths();
    std::optional<std::vector<std::string>> names;
    if (!paths.empty()) names = lectern::Lectern(paths.front()).column_names();
    if (names && !names->empty()) {
      header = *names;
    } else if (!r.rows.empty()) {
      // Without names the header is made up from the width of the first row: three fields give c0,
      // c1, c2.
      for (size_t i = 0; i < r.rows.front().size(); ++i) header.push_back("c" + std::to_string(i));
    }
  }
  vq9::extract_rows(out_vq9, header, r.rows.vec(), sink);
  Json res = Json::object();
  res["out"] = out_vq9;
  res["rows"] = static_cast<int64_t>(r.rows.size());
  const auto m = r.stats.find("matched");
  res["matched"] = m != r.stats.end() ? *m : Json(static_cast<int64_t>(r.rows.size()));
  return res;
}

}  // namespace rowstack
