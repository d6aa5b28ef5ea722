// stratum: tiers the cold text objects of an S3 bucket into verified
// containers "<key>.vq9" stored beside them, with a hash-chained ledger
// object ".stratum_ledger.jsonl" at the bucket's root.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sink.h"
#include "lake/stratum/s3_client.h"

namespace stratum {

using Json = nlohmann::ordered_json;

inline constexpr const char* LEDGER_KEY = ".stratum_ledger.jsonl";

struct Options {
  std::string bucket;
  std::string endpoint;
  std::string region;
  std::string access_key;  // empty: STRATUM_ACCESS_KEY
  std::string secret_key;  // empty: STRATUM_SECRET_KEY (or STRATUM_SECRET_KEY_FILE)
  std::string prefix;
  std::string older_than = "7d";
  std::string include = "*.csv,*.tsv,*.log,*.json,*.ndjson,*.jsonl";
  bool delete_original = false;
  int64_t interval = 300;
  bool once = false;
  bool dry_run = false;
  std::optional<double> now;
};

// "7d", "12h", "30m", "90s", "2w", "3600" -> whole seconds (truncated).
int64_t dur(const std::string& text);
// Whether a key may be tiered, by its name alone.
bool should_tier(const std::string& key, const std::vector<std::string>& includes);
std::vector<std::string> include_list(const std::string& text);
// An ISO 8601 UTC time ("2024-01-02T03:04:05.000Z") as seconds since the epoch.
double epoch(const std::string& iso);

S3Client make_client(const Options& options);

// Tiers one object: nothing when "<key>.vq9" exists and is recorded, else a
// record ("would_tier", "verify_failed" or "tiered"). A tiered object's
// record is added to the ledger at once; the source is deleted only after
// the uploaded container was read back equal to the local one and was
// recorded. What a stopped run left is finished: a container at "<key>.vq9"
// that the ledger does not record is recorded once it decodes to the source
// (else tiered again over it), and with delete_original a recorded deletion
// that did not happen is done while the source holds the recorded bytes.
// `ledger`: the last "tiered" record of each key, kept up to date (nothing:
// read from the bucket when needed).
std::optional<Json> tier_object(const S3Client& s3, const std::string& bucket, const std::string& key,
                                bool delete_original, bool dry_run, vq9::Sink& sink,
                                std::map<std::string, Json>* ledger = nullptr);

// Appends the records to the ledger object, each chained to the one before.
void append_ledger(const S3Client& s3, const std::string& bucket, const std::vector<Json>& records);

// One pass over the bucket; returns the records of tier_object in listing order.
std::vector<Json> run_once(const S3Client& s3, const Options& options, vq9::Sink& sink);

int main(const std::vector<std::string>& args, vq9::Sink& sink);

}  // namespace stratum
