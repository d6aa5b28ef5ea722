// strongroom: the vault. A small HTTP service that the owner of one
// queryable container runs to give grantees scoped SQL access to it without
// handing the file over. A grantee POSTs {"token": ..., "sql": ...} to
// "/query"; for every request the vault asks the grant authority whether
// that token may run that query and under which policy, runs an allowed
// query locally through the byte-range reader (only the blocks it touches
// are read), and answers with the match count and the I/O factor
// ("aggregates" mode) or with the first rows up to the policy's limit.
//
// The grant authority is reached by one HTTP POST of the JSON text
// {"token": <token>, "sql": <sql>} to its address; its JSON answer is the
// decision {"allowed", "error", "policy": {"mode", "max_rows"}}. Anything
// else (no answer in time, a transfer error, a status outside 2xx, an answer
// that is not a decision) refuses the query: it never runs.
//
// HTTP/1.0, one request per connection; nothing is logged, tokens least of
// all; no state is kept between requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <semaphore>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/queryable.h"
#include "net/http_server.h"

namespace strongroom {

using Json = nlohmann::ordered_json;

inline constexpr uint16_t DEFAULT_PORT = 8799;
inline constexpr int64_t DEFAULT_MAX_ROWS = 1000;

// Asks the grant authority about one query: the token and the SQL text as
// the grantee sent them. Returns the decision as received (any JSON value;
// the vault checks its form). Throws for a failed or unreadable answer,
// which the vault turns into a refusal. Called from many threads at once.
using Authority = std::function<Json(const Json& token, const std::string& sql)>;

// The authority at `vault_url` over HTTP: POST of {"token", "sql"} as JSON,
// the answer parsed as JSON. `timeout` bounds the whole exchange.
Authority http_authority(std::string vault_url, std::chrono::milliseconds timeout);

struct VaultSettings {
  // The container, as given; opened anew for every query.
  std::string container;
  // The grant authority's address (http or https).
  std::string vault_url;
  // Loopback unless the owner asks for another interface.
  std::string host = "127.0.0.1";
  uint16_t port = DEFAULT_PORT;
  std::chrono::milliseconds authority_timeout{10000};
  // Request bodies beyond this are refused before they are read.
  uint64_t max_body_bytes = 1024 * 1024;
  // The most rows one answer carries, whatever a policy asks for.
  int64_t max_rows_cap = 100000;
  // Queries run at once (0: one per processor); a request that waits longer
  // than `queue_timeout` for its turn is answered 503.
  unsigned max_queries = 0;
  std::chrono::milliseconds queue_timeout{30000};
  // Connections served at once; beyond it the server layer answers 503.
  size_t max_connections = 128;
  // Reading one request, writing one answer.
  std::chrono::milliseconds read_timeout{30000};
};

// The I/O factor of an aggregates answer: file_size / max(file_bytes_read, 1)
// rounded to one decimal place (the exact binary value rounded, a tie to the
// even digit).
double io_factor(int64_t file_size, int64_t file_bytes_read);

// A policy's "max_rows" as a whole number: an integer as it is, a finite
// real without its fraction, a text holding a decimal integer (blanks
// around it allowed); nothing for any other value.
std::optional<int64_t> max_rows_of(const Json& value);

// True for the values the vault counts as empty: null, false, 0, and the
// empty text, list and object.
bool is_empty(const Json& value);

// The request handling of one vault, without sockets: what the HTTP server
// calls for every request.
class Vault {
 public:
  Vault(VaultSettings settings, Authority authority);

  // Before the body is read: 501 for methods other than GET and POST, 404 for
  // unknown targets, 413 for a body over the limit; nothing otherwise.
  std::optional<vq9::http::Response> admit(const vq9::http::Request& req) const;
  // Answers a request whose body (if any) has been read.
  vq9::http::Response handle(const vq9::http::Request& req);

  const VaultSettings& settings() const { return settings_; }

 private:
  vq9::http::Response query(const vq9::http::Request& req);

  VaultSettings settings_;
  Authority authority_;
  std::unique_ptr<std::counting_semaphore<>> slots_;
};

// The first `max_rows` rows as JSON lists of texts, a missing cell as the
// empty text. Cells go out as the reader's bytes: UTF-8 text is written with
// \u escapes, other bytes as \udcXX (the JSON text writer's rule).
Json rows_json(const vq9::ResultRows& rows, size_t max_rows);

// A JSON answer: the status and the body in the vault's JSON text form.
vq9::http::Response json_answer(int status, const Json& body);

// Checks that the container can be queried, binds, prints the three start-up
// lines on `out` and serves until SIGINT or SIGTERM; returns 0 then. Returns
// 1 after the error line on `out` for a container that cannot be queried
// (nothing bound). A failure to bind throws. Blocks SIGINT and SIGTERM in
// the calling thread.
int serve(const VaultSettings& settings, std::ostream& out);

// The command line after "vq9 vault": "serve <container> [--vault-url URL]
// [--port N] ...". Without a subcommand: the help on `out`, status 1; a
// usage error: usage and error on `err`, status 2; -h: the help, status 0.
int cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace strongroom
