// The folder watcher: tiers stable, old files of a folder tree into verified
// containers beside them ("<name>.vq9") and records every action in a
// hash-chained JSON-lines ledger in the watched folder.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sink.h"

namespace lookout {

inline constexpr std::string_view LEDGER = ".lookout_ledger.jsonl";

// Extensions (lower case) that are never tiered: containers and kinds that
// are compressed already.
extern const std::set<std::string> SKIP_EXT;

// Age threshold text to seconds: a non-negative decimal number with an
// optional unit letter m, h, d or w. std::invalid_argument for anything
// else (upper-case units, other letters, signs, nan, inf, empty text).
double parse_age(std::string_view s);

class Watcher {
 public:
  // `sink` receives the per-file lines and the pipeline's own lines.
  Watcher(const std::string& root, double older_than, const std::optional<std::string>& include,
          bool delete_original, bool dry_run, vq9::Sink& sink);

  std::string root;                   // absolute and normalised
  double older;                       // seconds
  std::vector<std::string> include;   // glob patterns; empty admits all
  bool del;
  bool dry;
  std::map<std::string, uint64_t> sizes;  // stability memory of the scans
  std::string lpath;                  // root joined with LEDGER

  // Seconds since the epoch; replaceable in tests.
  std::function<double()> clock;

  // Appends one chained record to the ledger (under an exclusive lock).
  void _log(const std::string& op, const std::string& detail);
  // True when every ledger record links to the one before it and recomputes;
  // a line that is not a record throws.
  bool verify_ledger() const;

  // One walk: the files ready to be tiered, in walk order.
  std::vector<std::string> candidates();
  // Tiers one file; the tiering result, or nothing (dry run, gate refusal).
  std::optional<nlohmann::ordered_json> tier(const std::string& p);
  // candidates() then tier() of each; the results in order. A candidate that
  // vanishes or cannot be read meanwhile is reported and skipped.
  std::vector<nlohmann::ordered_json> scan_once();
  // Start line, then scans forever with `interval` seconds after each.
  [[noreturn]] void run(int64_t interval);

 private:
  vq9::Sink& sink_;
  // The chain value the next record links to.
  std::string ledger_head() const;
};


}  // namespace lookout
