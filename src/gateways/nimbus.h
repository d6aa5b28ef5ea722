// nimbus: a writable S3-compatible object store. Every upload is compressed,
// restored and compared byte for byte before it is kept as a container with
// a JSON metadata sidecar; downloads restore the exact bytes (one byte range
// at a time); objects kept in a queryable container answer a JSON select and
// a small SQL subset over POST "/sql"; "/_vq9/stats" shows the counters to
// loopback clients.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "gateways/portico.h"
#include "gateways/sigv4.h"
#include "net/http_server.h"

namespace nimbus {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

inline constexpr std::string_view VQ9_SUFFIX = ".vq9";
inline constexpr std::string_view META_SUFFIX = ".vq9meta";
// The largest body of a request other than PUT.
inline constexpr uint64_t MAX_SQL_BODY = 1048576;

// Limits read from the environment: NIMBUS_MAX_PUT_MB (default 512, in
// mebibytes), NIMBUS_MAX_ROWS (default 100000), NIMBUS_MAX_ENCODES (default
// 2: uploads compressed and verified at the same time, and as many objects
// restored for reading; the others wait, so the memory of that work does
// not grow with the number of clients) and NIMBUS_CACHE_MB (default 1024: the disk
// kept for restored objects, so reads do not restore them again; 0 keeps
// none). std::invalid_argument when one is not a decimal integer,
// NIMBUS_MAX_ENCODES is below 1 or NIMBUS_CACHE_MB below 0.
struct Limits {
  uint64_t max_put_body = 512ULL << 20;
  int64_t max_sql_rows = 100000;
  int64_t max_encodes = 2;
  uint64_t cache_bytes = 1024ULL << 20;
  static Limits from_environment();
};

class RestoreCache;
class Workers;

// An object's restored bytes as an open file, for reading or sending.
struct Restored {
  std::shared_ptr<const vq9::http::FileBody> file;  // the whole object
  std::string sha256;                               // of the restored bytes
  uint64_t size = 0;
  uint64_t container_bytes = 0;
  int64_t mtime = 0;  // the container's, in whole seconds
};

// ---------------------------------------------------------------------------
// The SQL subset: SELECT cols|* FROM key [WHERE c op lit [AND ...]] [LIMIT n]

class SqlError : public vq9::NamedError {
 public:
  explicit SqlError(const std::string& message) : vq9::NamedError("SqlError", message, vq9::ErrorCode::kUsage) {}
};

using Literal = std::variant<std::string, int64_t, double>;

struct Condition {
  std::string column;
  std::string op;  // "=", ">", ">=", "<", "<="
  Literal value;
  bool operator==(const Condition&) const = default;
};

struct SqlQuery {
  std::string object;
  std::optional<std::vector<std::string>> select;  // nothing for "*"
  std::vector<Condition> where;
  std::optional<int64_t> limit;
};

// SqlError with the message of the first fault met.
SqlQuery parse_sql(std::string_view sql);

// Whether the raw cell text satisfies (op, val); a numeric literal never
// matches a cell that is not a number.
bool exact_ok(std::string_view cell, std::string_view op, const Literal& val);

// ---------------------------------------------------------------------------
// The store

// Counter names, in the order the stats page shows them.
inline constexpr std::array<const char*, 10> COUNTERS = {
    "puts",         "gets", "deletes", "sql", "orig_bytes_in", "stored_bytes", "bytes_served", "sql_bytes_read",
    "sql_block_bytes", "sql_rows"};

class CloudStore {
 public:
  // Creates `root` with its parents when missing. At most `max_encodes`
  // uploads are compressed and verified, and `max_encodes` objects restored,
  // at a time;
  // restored objects are kept on up to `cache_bytes` of disk in a private
  // folder of the system temporary directory.
  explicit CloudStore(const std::string& root, int64_t max_encodes = 2, uint64_t cache_bytes = 1024ULL << 20);
  ~CloudStore();

  // The file of `key` with `suffix`: leading and trailing "/" stripped, then
  // refused (std::invalid_argument "invalid key") when empty, holding a ".."
  // segment, a backslash, a colon or a NUL, resolving outside the root, or
  // passing through a symbolic link below the root.
  fs::path path(const std::string& key, std::string_view suffix = VQ9_SUFFIX) const;

  // Compresses, restores and compares `data`, then keeps it under `key`;
  // returns the metadata. std::invalid_argument "invalid key";
  // std::runtime_error "verify_failed"; vq9::Refusal when the compressor's own
  // check refuses. The root is unchanged by every failure before the move.
  Json put(const std::string& key, const std::string& data,
           const std::string& content_type = "application/octet-stream");
  // The same for an upload already written to the file "in" of its working
  // folder `work` (a private folder of the system temporary directory); the
  // other working files go beside it.
  Json put_spooled(const std::string& key, const fs::path& work,
                   const std::string& content_type = "application/octet-stream");
  // The restored bytes; nothing when there is no such object.
  std::optional<std::string> get(const std::string& key);
  // The restored bytes as an open file, from the cache of restored objects
  // or restored into it; nothing when there is no such object. The bytes
  // always belong to the container found at the time of the call.
  std::optional<Restored> open(const std::string& key);
  // The SHA-256 of an upload's file, taken on the threads that compress.
  std::string upload_sha256(const fs::path& file);
  // The sidecar, or metadata computed from the container when the sidecar is
  // missing or unreadable; nothing when neither exists.
  std::optional<Json> meta(const std::string& key);
  // True when a container was removed. Never throws.
  bool remove(const std::string& key) noexcept;
  // Stored keys beginning with `prefix`, sorted by code point.
  std::vector<std::string> list_keys(std::string_view prefix = "") const;
  // The reader of a queryable object, memoised by the container's
  // modification time; empty for no object or a non-queryable one.
  portico::ReaderEntry reader_for(const std::string& key);

  // Adds to counters under the store's lock.
  void count(std::initializer_list<std::pair<std::string_view, int64_t>> deltas);
  // The counters, in COUNTERS order.
  std::vector<std::pair<std::string, int64_t>> counters() const;
  double t0() const { return t0_; }
  const fs::path& root() const { return root_; }

 private:
  std::mutex& key_lock(const fs::path& p);
  // Moves a verified container into place; the old one's digest (if any)
  // goes out of the cache.
  void commit_container(const fs::path& container, const fs::path& target);

  fs::path root_;
  double t0_;
  mutable std::mutex lock_;  // counters_ and readers_
  std::array<int64_t, COUNTERS.size()> counters_{};
  struct Memo {
    double mtime;
    portico::ReaderEntry entry;
  };
  std::map<std::string, Memo> readers_;
  // Writes of one object (container and sidecar together) are serialised.
  std::array<std::mutex, 64> key_locks_;
  // Uploads' compression and checks, and restorations for reading, each on
  // `max_encodes` threads of their own: a read never waits for an upload.
  std::unique_ptr<Workers> encoders_;
  std::unique_ptr<Workers> restorers_;
  std::unique_ptr<RestoreCache> cache_;
};

// ---------------------------------------------------------------------------
// The service

struct ServiceOptions {
  std::string bucket = "vq9";
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // Both or neither; empty counts as not set.
  std::string access_key;
  std::string secret_key;
  // Bearer token of POST "/sql"; empty: none.
  std::string sql_token;
  std::string region = "us-east-1";
  Limits limits;
  vq9::Sink* errors = nullptr;
  std::function<double()> now;  // signature clock (tests); empty: system clock
};

class CloudService {
 public:
  // std::invalid_argument "access_key and secret_key must be set together"
  // (before the store folder is made).
  CloudService(const std::string& root, ServiceOptions options = {});
  ~CloudService();

  // Binds and serves in the background; "http://<host>:<port>".
  // std::runtime_error "refusing to bind non-loopback host without
  // credentials" before binding.
  std::string start();
  void stop();
  uint16_t port() const { return port_; }

  // Runs one query of the SQL subset. SqlError for the query's faults.
  Json run_sql(const std::string& sql);

  std::optional<vq9::http::Response> admit(const vq9::http::Request& req);
  vq9::http::Response handle(vq9::http::Request& req);

  CloudStore& store() { return store_; }
  const ServiceOptions& options() const { return options_; }

 private:
  vq9::http::Response route(vq9::http::Request& req);
  vq9::http::Response put_object(const std::string& key, vq9::http::Request& req);
  vq9::http::Response get_object(const std::string& key, const vq9::http::Request& req, bool include_body);
  vq9::http::Response list(const std::map<std::string, std::string>& q, bool include_body);
  vq9::http::Response sql(const vq9::http::Request& req);
  // Copies the body of an aws-chunked upload from `in` to `out`, checked;
  // false with a refusal set.
  bool unframe(const vq9::http::Request& req, std::istream& in, std::ostream& out, std::string& refusal) const;
  // Points an upload's body at the file "in" (or "framed") of a new working
  // folder that lives as long as the request.
  static void spool(vq9::http::Request& req);

  ServiceOptions options_;
  CloudStore store_;
  std::optional<portico::SigV4Verifier> verifier_;
  std::unique_ptr<vq9::http::Server> server_;
  uint16_t port_ = 0;
};

}  // namespace nimbus
