// estuary: stores the active data files of a Delta Lake table as verified
// queryable containers beside them ("<file>.vq9" with its schema sidecar),
// keeps a hash-chained ledger of what it tiered in the table root, lists
// which files are held only as containers, and writes Parquet files back
// from their containers. The transaction log is only ever read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sink.h"

namespace estuary {

using Json = nlohmann::ordered_json;

inline constexpr const char* VQ9_SUFFIX = ".vq9";
inline constexpr const char* LEDGER_NAME = ".vq9_delta_ledger.jsonl";

// The absolute paths of the data files of the table's current version
// (every file added by a commit and not removed by a later one), in the
// log's order. `table_path` may be relative. A logged path is taken only
// when it names a file inside the table root, outside "_delta_log", that is
// not the ledger, also once symbolic links are resolved; any other (an
// absolute path elsewhere, "..", another scheme than file://) is left out
// with a warning note on `sink`, so that no run ever deletes or writes a
// file outside the table. Errors of the log reader propagate.
std::vector<std::string> active_data_files(const std::string& table_path, vq9::Sink& sink);
// The same from a replay of the JSON commits alone (no checkpoint read; a
// checkpoint is only warned about on `sink`).
std::vector<std::string> active_from_log(const std::string& table_path, vq9::Sink& sink);

// The table root made absolute and normalised, joined with LEDGER_NAME.
std::string ledger_path(const std::string& table_path);
// Appends the records to the ledger, chained, and syncs it.
void append_ledger(const std::string& table_path, const std::vector<Json>& records);

struct TierOptions {
  bool delete_original = false;
  bool dry_run = false;
  std::optional<int64_t> row_group;  // rows per row group of the containers; nothing: the codec's default
};

// Converts every active data file that has no container yet into one, reads
// it back as an Arrow table and compares it with the Parquet file, and
// only then puts the container in place (container and sidecar are made
// under temporary names, so a container at its final name has always been
// verified). Each tiered file's record is appended to the ledger (and
// synced) as soon as the file is done, and with delete_original the Parquet
// file is removed only after that. A run also finishes what a stopped run
// left: a container nobody recorded is verified again and recorded (or
// removed and redone when it does not match), and with delete_original a
// recorded removal that did not happen is done when the file still holds
// the recorded bytes. Returns the records of this call ("tiered",
// "would_tier", "verify_failed") in active-set order; progress lines go to
// `sink`.
std::vector<Json> tier_table(const std::string& table_path, const TierOptions& options, vq9::Sink& sink);

// Writes the Parquet file back from its container for every active data
// file held only as a container (atomically, never over an existing file);
// returns how many were written. The file holds the same names, types and
// values, not the same bytes; since Delta readers find a file's footer at
// the size the log records, it is made exactly that size where one of
// Snappy, Zstandard or Brotli compression gives a file no larger (padded
// before its footer), else written with Snappy and a warning on `sink`.
int64_t rehydrate(const std::string& table_path, vq9::Sink& sink);

// "[vq9] <path>" for each active file held only as a container, else "[pq ] <path>".
void list(const std::string& table_path, vq9::Sink& sink);

// The command line: tier | rehydrate | list TABLE. Returns the exit status:
// 0, 2 for a usage error or the pipeline's refusal, 1 for any other error.
int main(const std::vector<std::string>& args, vq9::Sink& sink);

}  // namespace estuary
