// The appendable table: a folder of immutable queryable segments (qcolumnar
// containers), one manifest that lists the current segments, and a history
// of table events chained by SHA-256 so that an altered, reordered or
// removed event is detected.
//
// Folder layout:
//   "_manifest.json"   the manifest (JSON, indent 2), replaced whole and
//                      atomically by every save
//   "seg_NNNNNN.vq9"   one segment per id (six digits at least), never
//                      modified once the manifest names it
//   "_manifest.lock"   taken (flock) by the one object that writes the table
//
// Manifest: {"created", "segments": [record...], "events": [event...],
// "next_id"}. A segment record holds "id", "file", "rows", "bytes",
// "sha256", "added" and, after compaction, "compacted_from". A table event
// holds "op" ("append" or "compact"), "detail" ("<file>:<sha256>", plus
// ":from=[ids]" for compact), "prev", "chain" = sha256(prev|op|detail|at)
// and "at"; the first event's "prev" is vq9::CHAIN_SEED.
//
// Every change follows one order: take an id, write and sync the new
// segment file, change "segments", chain the event, save the manifest (temp
// file, fsync, rename, fsync of the folder); files that a change makes
// unreferenced are deleted only after that save. A crash at any point leaves
// the previous or the new manifest, never one that names a missing or
// unfinished file.
//
// Readers of the API (the attestation tool among them): `dir`, `manifest`,
// verify_chain(), verify_immutable() and verify_table().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/codec.h"
#include "common/queryable.h"
#include "common/sink.h"
#include "query/shelfmark.h"

namespace rowstack {

using vq9::Json;

// The manifest's file name inside the table folder.
inline constexpr std::string_view MANIFEST = "_manifest.json";
// The writer's lock file inside the table folder.
inline constexpr std::string_view LOCK_FILE = "_manifest.lock";

// Predicates keyed by column reference (an index text or a column name) and
// a projection of column references, resolved per segment by the catalog.
using Where = shelfmark::Where;
using Select = shelfmark::Select;

struct TableOptions {
  // Rows per row group asked of new segments; nothing or 0: the codec's
  // default.
  std::optional<int64_t> row_group;
  // The `vq9` program that builds appended segments; empty: the one beside
  // the running program, else the first on PATH.
  std::string vq9_program;
  // How long one segment build may take before the child is killed and the
  // append fails.
  std::chrono::seconds child_time_limit{3600};
};

// "seg_" + id zero-padded to six digits + ".vq9".
std::string segment_name(int64_t id);
// True for the names segment_name makes: "seg_", six or more digits, ".vq9".
bool is_segment_name(std::string_view name);

// The number of lines of a file read as bytes: every "\n" ends a line and a
// non-empty tail without one is one more line ("\r" is an ordinary byte).
// Reads in pieces; FileError when the file cannot be read.
int64_t _count_rows(const std::string& path);

// What a scan returns: the rows and the scan stats.
using ScanResult = vq9::QueryResult;

// Projection of an extraction: nothing, a list of column references, or one
// text of references separated by commas.
using ExtractSelect = std::variant<std::monostate, std::vector<std::string>, std::string>;

class AppendableTable {
 public:
  // Creates `directory` (and missing parents) and loads its manifest, or
  // starts a fresh one in memory. Writes no file. FileError when the folder
  // cannot be made or the manifest read; nlohmann::json::parse_error when it
  // is not JSON.
  explicit AppendableTable(std::string directory, TableOptions options = {});
  ~AppendableTable();
  AppendableTable(AppendableTable&&) noexcept;
  AppendableTable(const AppendableTable&) = delete;
  AppendableTable& operator=(const AppendableTable&) = delete;

  std::string dir;                  // as given (a relative path stays relative)
  std::optional<int64_t> row_group;  // from the options
  std::string mpath;                // dir joined with MANIFEST
  Json manifest;                    // the working copy; reaches disk only through _save

  // -- core steps (every change calls them in this order) ------------------
  // The manifest file parsed, or a fresh manifest ("created", "segments",
  // "events") when there is no file.
  Json _load();
  // Writes `manifest` atomically and durably (see the folder notes above).
  void _save();
  // The id of the next segment: "next_id", else one more than the largest id
  // named by a record or by an event detail (0 for none); advances "next_id"
  // in memory.
  int64_t _next_id();
  // Appends one chained event to the in-memory history.
  void _chain(const std::string& op, const std::string& detail);

  // -- integrity ----------------------------------------------------------
  // True when every event's "prev" is the chain before it and its "chain"
  // is the digest of prev|op|detail|at. Checks the history alone; a history
  // cut short at its end still verifies. KeyError-like nlohmann errors for
  // an event lacking a key.
  bool verify_chain() const;
  // True when every current segment file exists and hashes to its record's
  // "sha256".
  bool verify_immutable() const;
  // The whole check, with the first problem as an error: a broken chain, a
  // segment list that is not what the history says it is (files and
  // digests), a missing segment file, a segment file that does not match its
  // digest. Returns normally when all holds.
  void verify_table() const;
  // {"segments", "rows", "bytes"} over the current records; opens no file.
  Json stats() const;

  // -- changes --------------------------------------------------------------
  // Builds a new segment from the CSV file `csv_path` by running
  // `vq9 compress qcolumnar <csv> <segment> --keep-queryable [--row-group n]`
  // as a child, records it ("rows" = _count_rows of the batch) and chains an
  // "append" event. The append counts only when the child exited with status
  // 0 and the segment opens as a qcolumnar container holding that many lines
  // and restores to the batch byte for byte; otherwise the file is removed and a runtime error
  // "segment compress failed: <output>\n<errors>" is raised with the manifest
  // unchanged. Returns the new record.
  Json append_csv(const std::string& csv_path);
  // Merges the first `upto` segments (all when nothing) into one new
  // segment, checked by row count and by decoding it back; the new record
  // (with "compacted_from") goes first, a "compact" event is chained, the
  // manifest saved and then the merged files deleted. Nothing (and no
  // change) when fewer than two segments are to be merged. The pipeline's
  // decompress summaries go to `sink`.
  std::optional<Json> compact(std::optional<int64_t> upto, vq9::Sink& sink);

  // -- reads ----------------------------------------------------------------
  // dir joined with each record's "file", in manifest order.
  std::vector<std::string> segment_paths() const;
  // The segment paths after event `event_idx` (-1: before the first), by
  // replaying the verified history; every file must exist ("time travel to
  // event N needs reclaimed segment(s): [...]") and match the digest its
  // event recorded.
  std::vector<std::string> segments_as_of(int64_t event_idx) const;
  // The index of the last event made at or before the UTC time `utc`
  // ("%Y-%m-%dT%H:%M:%SZ", the form of the events' "at"), -1 when the first
  // event is later: time travel by time is segments_as_of(event_at(utc)).
  // ValueError for a text of another form.
  int64_t event_at(const std::string& utc) const;
  // A scan (as scan() resolves columns) over segments_as_of(event_idx);
  // stats keep the catalog's "files_*" names and end with "as_of_event".
  ScanResult scan_as_of(int64_t event_idx, const Where& where = {}, const Select& select = std::nullopt) const;
  // A catalog scan over the current segments; the catalog's file counts come
  // last as "segments_total", "segments_skipped", "segments_scanned".
  // Segments whose bounds exclude `where` are not read; a segment that is
  // not a queryable container is an error (NotQueryable), never skipped. A
  // column name resolves in a segment with a header line by that header, in
  // one without (the later batches of a stream) by the header of the first
  // segment that has one. Segment digests are not checked here
  // (verify_table does that).
  ScanResult scan(const Where& where = {}, const Select& select = std::nullopt) const;
  // Writes the rows matching `where`, projected by `select`, as a new
  // verified queryable container at `out_vq9` (optionally from the table as
  // it stood after event `as_of`). Returns {"out", "rows", "matched"}. The
  // compress summary goes to `sink`.
  Json extract(const std::string& out_vq9, const Where& where, const ExtractSelect& select,
               std::optional<int64_t> as_of, vq9::Sink& sink) const;

 private:
  struct Replayed {
    std::vector<std::string> live;                        // file names, in replay order
    std::vector<std::pair<std::string, std::string>> digests;  // name -> digest recorded by its event
    const std::string* digest_of(const std::string& name) const;
  };
  Replayed replay(int64_t upto_event) const;
  std::string segment_path(const Json& record) const;
  std::string path_of(const std::string& name) const;
  // Takes the writer's lock (once per object) and reloads the manifest when
  // another writer saved it since this object loaded it.
  void begin_change();
  std::vector<std::string> vq9_argv(const std::string& csv_path, const std::string& segpath) const;

  TableOptions options_;
  std::optional<std::string> loaded_text_;  // the manifest file as loaded
  int lock_fd_ = -1;
};

// Test hook: when the environment variable VQ9_TABLE_CRASH_AT equals `point`
// (or "<point>#N": at the N-th time the point is reached), the process kills
// itself with SIGKILL here. The table calls it between the
// steps of its changes so that tests can show that a crash at any of them
// leaves a consistent table.
void crash_point(std::string_view point);

}  // namespace rowstack
