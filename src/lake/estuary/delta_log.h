// Reading a Delta Lake table's transaction log ("<root>/_delta_log") for the
// data files of its current version: the newest complete checkpoint (Parquet:
// classic single-file or multi-part, or a named checkpoint with sidecar
// files) followed by the JSON commits after it. The layout is the published
// Delta Lake protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/sink.h"

namespace estuary {

// An active data file as the log names it: its path (percent-decoded once)
// and the size in bytes its add action records, when it records one.
struct LoggedFile {
  std::string path;
  std::optional<int64_t> size;
};

// The paths of the active data files as the log names them, each
// percent-decoded once (the log stores URIs: a file on disk under
// "p=a%20b/" is logged as "p=a%2520b/..."), in a stable order: the
// checkpoint's order, then the order of first addition in the later
// commits (a path removed and added again goes to the end).
//
// Errors: a root without a "_delta_log" folder is vq9::FileError (not found)
// "not a Delta table (no _delta_log): <root>"; a commit missing between the
// checkpoint (or version 0) and the newest commit is std::runtime_error; a
// commit line that is not JSON is std::invalid_argument naming the file and
// line; an action without "path" is vq9::KeyError; an unreadable checkpoint
// is std::invalid_argument. An empty log folder has no files.
std::vector<LoggedFile> delta_log_files(const std::string& root);

// The replay of every JSON commit alone ("*.json" in the log folder, names
// starting with "." left out, in name order), without checkpoints: a table
// whose early commits were cleaned up behind a checkpoint lists too few
// files. When a checkpoint exists, `sink` gets the note "warning: table has
// a checkpoint; install 'deltalake' for an authoritative active-file set
// (the JSON-only fallback may under-count)." first. Errors as above.
std::vector<LoggedFile> replay_json_commits(const std::string& root, vq9::Sink& sink);

// RFC 3986 percent-decoding ("%41" -> "A"); a '%' not followed by two hex
// digits stays as it is.
std::string percent_decode(const std::string& text);

}  // namespace estuary
