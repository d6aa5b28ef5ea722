#include "servers/strongroom/strongroom.h"

#include <pthread.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>

#include "common/errors.h"
#include "common/json_text.h"
#include "net/http_client.h"
#include "query/querylet.h"
#include "query/slicer.h"

namespace strongroom {

using vq9::http::Request;
using vq9::http::Response;

namespace {

// Refusal texts of the vault itself (a decision's own "error" goes out as
// the authority wrote it).
constexpr const char* AUTHORITY_UNAVAILABLE = "grant authority unavailable";
constexpr const char* NOT_A_DECISION = "grant authority gave no valid decision";

// The reply of a grant authority is a small JSON object.
constexpr size_t MAX_DECISION_BYTES = 64 * 1024;

Response not_found() { return json_answer(404, Json{{"error", "not_found"}}); }

Json error_body(const char* text) { return Json{{"error", text}}; }

// The text a grantee sees for a query that failed. Faults of the query text
// (it does not parse, names a column the container lacks, compares a number
// column with a word) are the grantee's to fix and are shown; faults of the
// container or the machine (a missing file, an I/O error, damaged bytes)
// would show the owner's paths and system messages, and get a fixed text.
std::string failure_detail(const std::exception& e) {
  if (dynamic_cast<const querylet::IncompleteQuery*>(&e)) return e.what();
  if (const auto* err = dynamic_cast<const vq9::Error*>(&e)) {
    const vq9::ErrorCode code = err->code();
    if (code == vq9::ErrorCode::kUsage || code == vq9::ErrorCode::kUnknownColumn) return e.what();
    return std::string("the container cannot be read (") + vq9::error_code_info(code).name + ")";
  }
  // The query language's own errors are plain invalid-value errors.
  if (dynamic_cast<const std::invalid_argument*>(&e)) return e.what();
  return std::string("the query could not run (") + vq9::error_code_info(vq9::error_code(e)).name + ")";
}


bool is_text_digits(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

double io_factor(int64_t file_size, int64_t file_bytes_read) {
  const double x = static_cast<double>(file_size) / static_cast<double>(std::max<int64_t>(file_bytes_read, 1));
  // printf rounds the exact binary value (a tie to even); reading the digits
  // back gives the nearest double to the rounded decimal.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  return std::strtod(buf, nullptr);
}

std::optional<int64_t> max_rows_of(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
    return value.get<int64_t>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    const double t = std::trunc(d);
    if (t >= 9.2e18) return INT64_MAX;
    if (t <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(t);
  }
  if (value.is_string()) {
    std::string_view s = value.get_ref<const std::string&>();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    if (!is_text_digits(s)) return std::nullopt;
    if (s[0] == '+') s.remove_prefix(1);
    int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec == std::errc::result_out_of_range) return s[0] == '-' ? INT64_MIN : INT64_MAX;
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

bool is_empty(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  // nlohmann's empty() is false for every text: its length decides.
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return true;
}

Json rows_json(const vq9::ResultRows& rows, size_t max_rows) {
  Json out = Json::array();
  const size_t n = std::min(rows.size(), max_rows);
  for (size_t i = 0; i < n; ++i) {
    Json cells = Json::array();
    for (const vq9::Cell& c : rows.row(i)) cells.push_back(c ? Json(*c) : Json(""));
    out.push_back(std::move(cells));
  }
  return out;
}

Response json_answer(int status, const Json& body) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = vq9::json_dumps(body);
  r.close = true;
  return r;
}

Authority http_authority(std::string vault_url, std::chrono::milliseconds timeout) {
  const long seconds = std::max<long>(1, static_cast<long>((timeout.count() + 999) / 1000));
  return [url = std::move(vault_url), seconds](const Json& token, const std::string& sql) -> Json {
    Json request = Json::object();
    request["token"] = token;
    request["sql"] = sql;
    const std::string reply = vq9::http_post(url, vq9::json_dumps(request),
                                             {"Content-Type: application/json", "Accept: application/json"},
                                             seconds, MAX_DECISION_BYTES, seconds);
    return Json::parse(reply);
  };
}

// ---------------------------------------------------------------------------

Vault::Vault(VaultSettings settings, Authority authority)
    : settings_(std::move(settings)), authority_(std::move(authority)) {
  unsigned n = settings_.max_queries;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  slots_ = std::make_unique<std::counting_semaphore<>>(static_cast<std::ptrdiff_t>(n));
}

std::optional<Response> Vault::admit(const Request& req) const {
  if (req.method != "GET" && req.method != "POST")
    return vq9::http::error_page(501, "Unsupported method (" + req.method + ")");
  if (req.method == "GET") return req.target == "/health" ? json_answer(200, Json{{"ok", true}}) : not_found();
  if (req.target != "/query") return not_found();
  if (req.content_length && *req.content_length > settings_.max_body_bytes)
    return json_answer(413, error_body("body too large"));
  return std::nullopt;
}

Response Vault::handle(const Request& req) {
  if (auto early = admit(req)) return *early;
  try {
    return query(req);
  } catch (const std::exception& e) {
    // Nothing the steps below leave uncaught is the grantee's doing: the
    // answer names the fault's code only.
    const vq9::ErrorCode code = vq9::error_code(e);
    return json_answer(vq9::http_status(code), error_body(vq9::error_code_info(code).name));
  }
}

Response Vault::query(const Request& req) {
  Json body;
  try {
    body = Json::parse(req.body.empty() ? std::string("{}") : req.body);
  } catch (const Json::exception&) {
    return json_answer(400, error_body("invalid_body"));
  }
  if (!body.is_object()) return json_answer(400, error_body("invalid_body"));

  static const Json absent;
  auto field = [&](const char* name) -> const Json& {
    auto it = body.find(name);
    return it == body.end() ? absent : *it;
  };
  const Json& token = field("token");
  const Json& sql_value = is_empty(field("sql")) ? field("query") : field("sql");
  if (is_empty(token)) return json_answer(401, error_body("token required"));
  if (is_empty(sql_value)) return json_answer(400, error_body("sql required"));
  if (!sql_value.is_string())
    return json_answer(400, Json{{"error", "query_failed"}, {"detail", "the query must be a text"}});
  const std::string& sql = sql_value.get_ref<const std::string&>();

  // The decision. Whatever goes wrong on the way refuses the query.
  Json decision;
  try {
    decision = authority_(token, sql);
  } catch (...) {
    return json_answer(403, error_body(AUTHORITY_UNAVAILABLE));
  }
  if (!decision.is_object()) return json_answer(403, error_body(NOT_A_DECISION));
  auto member = [&](const char* name) -> const Json& {
    auto it = decision.find(name);
    return it == decision.end() ? absent : *it;
  };
  if (is_empty(member("allowed"))) {
    const Json& why = member("error");
    return json_answer(403, Json{{"error", why.is_null() ? Json("denied") : why}});
  }
  Json policy = is_empty(member("policy")) ? Json::object() : member("policy");
  if (!policy.is_object()) return json_answer(403, error_body(NOT_A_DECISION));
  const Json mode = policy.contains("mode") ? policy["mode"] : Json("aggregates");
  int64_t max_rows = DEFAULT_MAX_ROWS;
  if (policy.contains("max_rows")) {
    auto n = max_rows_of(policy["max_rows"]);
    if (!n) return json_answer(403, error_body(NOT_A_DECISION));
    max_rows = *n;
  }
  max_rows = std::clamp<int64_t>(max_rows, 0, settings_.max_rows_cap);

  // One of a bounded number of queries at a time: each holds its whole
  // result in memory.
  if (!slots_->try_acquire_for(settings_.queue_timeout)) {
    const vq9::ErrorCode busy = vq9::ErrorCode::kResourceExhausted;
    return json_answer(vq9::http_status(busy), error_body("busy"));
  }
  struct Release {
    std::counting_semaphore<>& s;
    ~Release() { s.release(); }
  } release{*slots_};

  querylet::SqlResult result;
  try {
    result = querylet::run_sql(settings_.container, sql);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return json_answer(400, Json{{"error", "query_failed"}, {"detail", failure_detail(e)}});
  }
  // The container file is released however this request ends.
  struct Close {
    querylet::SqlResult& r;
    ~Close() {
      if (r.reader) r.reader->close();
    }
  } close{result};

  const Json& stats = result.result.stats;
  auto stat = [&](const char* key, int64_t missing) -> int64_t {
    auto it = stats.find(key);
    return it != stats.end() && it->is_number_integer() ? it->get<int64_t>() : missing;
  };
  const auto& rows = result.result.rows;
  const int64_t matched = stat("matched", static_cast<int64_t>(rows.size()));

  Json answer = Json::object();
  answer["ok"] = true;
  answer["mode"] = mode;
  if (mode.is_string() && mode.get_ref<const std::string&>() == "aggregates") {
    answer["matched"] = matched;
    answer["io_x"] = io_factor(stat("file_size", 0), stat("file_bytes_read", 1));
    return json_answer(200, answer);
  }
  answer["rows"] = rows_json(rows, static_cast<size_t>(max_rows));
  answer["matched"] = matched;
  return json_answer(200, answer);
}

// ---------------------------------------------------------------------------

int serve(const VaultSettings& settings, std::ostream& out) {
  // The readers' own test: a container that opens for a query (a framed or
  // non-queryable file would start a vault on which every query fails).
  try {
    slicer::RangeReader probe(settings.container);
  } catch (const std::exception&) {
    out << "error: container is not a queryable .vq9 (compress with keep_queryable=True / --optimize query)"
        << std::endl;
    return 1;
  }

  // SIGINT and SIGTERM go to the wait below only: every thread the server
  // starts inherits the mask.
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &interrupts, &previous);

  Vault vault(settings, http_authority(settings.vault_url, settings.authority_timeout));
  vq9::http::ServerOptions so;
  so.host = settings.host;
  so.port = settings.port;
  so.max_connections = settings.max_connections;
  so.max_body_bytes = settings.max_body_bytes;
  so.read_timeout = settings.read_timeout;
  so.write_timeout = settings.read_timeout;
  so.idle_timeout = settings.read_timeout;
  so.keep_alive = false;
  so.http10 = true;
  so.server_name = "vq9-vault";
  vq9::http::Server server(
      so, [&vault](Request& r) { return vault.handle(r); }, [&vault](const Request& r) { return vault.admit(r); });
  uint16_t port = 0;
  try {
    port = server.start();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }

  out << "vault self-host: serving " << settings.container << " on :" << port << "\n"
      << "  grant authority: " << vq9::redact_url(settings.vault_url)
      << "  \u00b7  grantees POST {token, sql} to http://<this-host>:" << port << "/query\n"
      << "  the container never leaves this machine; only query RESULTS are returned." << std::endl;

  int sig = 0;
  while (sigwait(&interrupts, &sig) != 0) {
  }
  server.stop();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return 0;
}

}  // namespace strongroom
