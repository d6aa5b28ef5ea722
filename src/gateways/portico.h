// portico: a read-only S3-compatible gateway (path style, SigV4) over one
// cold-tier folder, served as one bucket. A container "<name>.vq9" is the
// object <name>, read as Parquet through floe's materialisation core; any
// other regular file is an object under its own name. It answers
// GetObject/HeadObject with byte ranges, ListObjectsV2 with continuation
// tokens, the bucket location, a JSON select with predicate and projection
// pushdown into queryable containers, and two loopback-only service pages;
// every write is refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateways/floe.h"
#include "gateways/sigv4.h"
#include "net/http_server.h"

namespace lectern {
class Lectern;
}

namespace portico {

using Json = nlohmann::ordered_json;

inline constexpr uint64_t MAX_SELECT_BODY = 1048576;
inline constexpr int64_t MAX_SELECT_ROWS = 100000;

struct PorticoOptions {
  std::string bucket = "vq9";
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // Both or neither; empty counts as not set. Without them the gateway is
  // anonymous and binds loopback hosts only.
  std::string access_key;
  std::string secret_key;
  std::string cache_dir;
  double max_cache_mb = 2048;
  std::string region = "us-east-1";
  // Errors of requests that no answer covers.
  vq9::Sink* errors = nullptr;
  // The clock of signature checks (tests); empty: the system clock.
  std::function<double()> now;
};

struct ObjectStat {
  uint64_t size = 0;
  // The source file's modification time, seconds since the epoch.
  double mtime = 0;
  // Lower-case hexadecimal MD5 of the object's bytes.
  std::string etag;
};

struct ReaderEntry {
  std::shared_ptr<const lectern::Lectern> reader;
  // Column names for select answers (the sidecar's when the container was
  // made from a table without a header row, else the reader's).
  std::optional<std::vector<std::string>> names;
};

class Portico {
 public:
  // std::invalid_argument "access_key and secret_key must be set together";
  // the core's errors (an untrusted cache folder).
  explicit Portico(const std::string& root, PorticoOptions options = {},
                   floe::ParquetWriter to_parquet = floe::container_to_parquet);
  ~Portico();
  Portico(const Portico&) = delete;
  Portico& operator=(const Portico&) = delete;

  // Keys beginning with `prefix`, sorted by byte value.
  std::vector<std::string> list_keys(std::string_view prefix = "") const;
  // Size, time and ETag of an object, memoised by the source's modification
  // time; nothing when there is no such object.
  std::optional<ObjectStat> stat(const std::string& key);
  // The queryable reader behind an object, memoised by the container's
  // modification time; empty for a plain file or a non-queryable container.
  ReaderEntry reader_for(const std::string& key);

  // The JSON select: (status, answer map).
  std::pair<int, Json> select(const std::string& key, const Json& req);

  // One ListObjectsV2 page: the keys after `start_after` (and after the key
  // a continuation token stands for), at most `max_keys` (0 to 1000) of them,
  // with a NextContinuationToken when more follow.
  std::string list_objects_xml(std::string_view prefix, int64_t max_keys, std::string_view start_after = "",
                               const std::optional<std::string>& continuation_token = std::nullopt);

  // The counter document of "/_vq9/stats".
  Json stats_document() const;

  // The HTTP side, for the server layer (and tests).
  std::optional<vq9::http::Response> admit(const vq9::http::Request& req);
  vq9::http::Response handle(vq9::http::Request& req);

  // Binds and serves; returns "http://<host>:<port>". A non-loopback host
  // without credentials is refused (std::runtime_error) before binding.
  std::string start();
  void stop();

  floe::ColdTierGateway& core() { return core_; }
  const PorticoOptions& options() const { return options_; }
  uint16_t port() const { return port_; }
  bool has_verifier() const { return verifier_.has_value(); }

  struct Counters {
    std::atomic<int64_t> objects_served{0}, bytes_served{0}, selects{0}, select_bytes_read{0},
        select_block_bytes_total{0}, select_rows{0};
  };
  const Counters& counters() const { return stats_; }

 private:
  std::optional<std::filesystem::path> container_of(const std::string& key) const;

  PorticoOptions options_;
  floe::ColdTierGateway core_;
  std::optional<SigV4Verifier> verifier_;
  double t0_;
  Counters stats_;
  mutable std::mutex lock_;  // guards sizes_ and readers_
  std::map<std::string, ObjectStat> sizes_;
  struct ReaderMemo {
    double mtime;
    ReaderEntry entry;
  };
  std::map<std::string, ReaderMemo> readers_;
  std::unique_ptr<vq9::http::Server> server_;
  uint16_t port_ = 0;
};

// The live savings page of "/_vq9/ticker".
extern const char* const TICKER_HTML;

}  // namespace portico
