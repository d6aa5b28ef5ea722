// The savings report: measures a folder's files with the real pipeline on
// bounded head samples, prints a table with extrapolated totals and a
// yearly storage saving, and can write a self-contained HTML report.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/sink.h"

namespace triage {

// Extensions (lower case) never measured: compressed kinds and containers.
extern const std::set<std::string> SKIP_EXT;

// Candidate files under root, in walk order, at most max_files (the limit is
// tested after an append, so at least one when there is one).
std::vector<std::string> _candidates(const std::string& root, int64_t max_files);

// The file's head of at most sample_bytes, cut after its last newline when
// the file is longer; and the file's size.
std::pair<vq9::Bytes, uint64_t> _sample(const std::string& path, uint64_t sample_bytes);

// One measurement record (success or {"file","size","error"}). Pipeline
// lines (the gate's refusal) go to `sink`.
nlohmann::ordered_json measure(const std::string& path, int64_t sample_mb, vq9::Sink& sink);

// Measures, prints the table and the totals on `sink`, writes the report
// when `report` is a non-empty path; returns the rows. A root that is not an
// existing folder is an error.
std::vector<nlohmann::ordered_json> scan(const std::string& root, int64_t sample_mb, int64_t max_files,
                                         double rate_storage, const std::optional<std::string>& report,
                                         vq9::Sink& sink);

void _write_html(const std::string& path, const std::string& root, const std::vector<nlohmann::ordered_json>& rows,
                 double total, double est_after, double yearly, double rate, int64_t sample_mb);


}  // namespace triage
