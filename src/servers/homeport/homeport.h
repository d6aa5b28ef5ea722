// homeport: the desktop web app. One HTML page and a small JSON API served on
// 127.0.0.1 only: compress an uploaded file into a verified container (and
// optionally a self-contained query page) in the output folder, and read the
// schema of, or query, a queryable container in that folder or at a URL.
//
// Every request passes three checks before anything else: its Host must name
// the loopback host (no DNS rebinding), an Origin it carries must be this
// server's own (no cross-site use), and every API call must carry the
// per-run key in "X-VQ9-Key". Request paths never leave the output folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sink.h"
#include "net/http_server.h"
#include "tools/folio.h"
#include "vq9/pipeline.h"
#include "vq9/select.h"

namespace homeport {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The largest request body accepted, in bytes (2 GiB).
inline constexpr uint64_t MAX_UPLOAD = 2147483648ULL;
inline constexpr uint16_t DEFAULT_PORT = 8181;

// The settings, filled once before the server binds and read-only after.
struct Config {
  // The key every API call must present. Never empty once the server runs:
  // when none is given, the program makes a random one for the run.
  std::string key;
  // True when the key was made for this run (none was given).
  bool dev = true;
  // Where containers and pages are written and the only folder local
  // queries read from; absolute.
  fs::path outdir;
};

// The output folder when none is configured: "VQ9" in the user's home folder.
fs::path default_outdir();

// A fresh random key: 64 hexadecimal digits from the system's random source.
std::string new_run_key();

// An operation's answer: the HTTP status and the JSON body.
struct Answer {
  int status = 200;
  Json body;
};

// The pipeline and page builder the operations call; tests replace them.
struct Services {
  std::function<vq9::AutoChoice(const std::string& path)> select;
  std::function<uint64_t(const std::string& domain, const std::string& in, const std::string& out,
                         const vq9::CompressOptions& options, vq9::Sink& sink)>
      compress;
  std::function<folio::BuildResult(const std::string& src, const std::string& out, vq9::Sink& sink)> build_page;
  // The real ones.
  static Services standard();
};

// --- access checks --------------------------------------------------------

// True when a Host header value names the loopback host: "127.0.0.1",
// "localhost" or "::1", in any letter case, with or without a port.
bool _host_ok(std::string_view host);

// True when an Origin header value is this server's own origin: http, a
// loopback host name and `port`. "null" and every other origin fail.
bool origin_ok(std::string_view origin, uint16_t port);

// True when the request's "X-VQ9-Key" equals `key` (compared in constant
// time). An empty configured key grants nothing.
bool _key_ok(const std::string& key, const Headers& headers);

// --- request values --------------------------------------------------------

// The value of header `name` (any case), or nothing.
std::optional<std::string> header_value(const Headers& headers, std::string_view name);

// The upload's file name: the last component of "X-Filename" ("/" and "\"
// both separate); "input.bin" when absent, empty, "." or "..", or when it
// holds a control character.
std::string upload_name(const Headers& headers);

// Form-encoded query parameters: "&" between pairs, "=" between name and
// value, "+" for a blank, percent escapes as UTF-8 (bad sequences become
// U+FFFD); pairs without "=" or with an empty value dropped; the first value
// of a repeated name kept.
std::map<std::string, std::string> parse_query(std::string_view query);

// --- the output folder ------------------------------------------------------

// The regular file `request_path` names inside `root`, opened for reading:
// a path relative to `root`, or an absolute one that lies under it. Throws
// ValueError for a NUL byte, PermissionError for a path that would leave
// the folder ("..", another absolute path, any symbolic link on the way),
// and FileNotFoundError whose message is the path itself when nothing
// regular is there. Returns an open descriptor the caller closes.
int open_confined(const fs::path& root, const std::string& request_path);

// --- the app ---------------------------------------------------------------

class App {
 public:
  // `sink` receives the pipeline's own lines (its refusal line).
  App(Config cfg, vq9::Sink& sink, Services services = Services::standard());

  const Config& config() const { return cfg_; }
  // The port the server is bound to; until set, no Origin passes.
  void set_port(uint16_t port) { port_ = port; }
  uint16_t port() const { return port_; }

  // "per-run key (loopback only)" for a key made for this run, else "key".
  std::string mode_text() const;

  // The checks that come before any body is read: method (501), Host (403),
  // Origin (403), key (401), declared length (413). Nothing when the request
  // may go on.
  std::optional<vq9::http::Response> admit(const vq9::http::Request& req) const;
  // Routes an admitted request. Every failure of an operation becomes an
  // error answer; nothing thrown here ends the server.
  vq9::http::Response handle(vq9::http::Request& req) const;

  // The operations, each returning its answer or throwing an error the
  // handler maps to a status. The uploads are staged in a private folder
  // inside the output folder and their results renamed into it; a gate
  // refusal answers 422 and leaves nothing behind.
  Answer api_compress(const std::string& body, const Headers& headers) const;
  Answer api_page(const std::string& body, const Headers& headers) const;
  Answer api_schema(const std::map<std::string, std::string>& params) const;
  Answer api_query(const std::string& body) const;

  // Creates the output folder (with missing parents) and returns it.
  fs::path output_folder() const;

 private:
  Config cfg_;
  vq9::Sink& sink_;
  Services services_;
  std::atomic<uint16_t> port_{0};
};

// The error answer of any failure: the status from the error table, with
// {"error": message} for a missing file or a container that is not
// queryable and {"error": "<kind>: <message>"} for everything else.
Answer error_answer(const std::exception& e);

// A JSON answer with exactly Content-Type and Content-Length of its own.
vq9::http::Response json_response(int status, const Json& body);

// The page.
extern const char* const PAGE;

// Opens `url` in the user's web browser, without a shell: the command named
// by $BROWSER (its first ":"-separated entry, split at blanks, "%s" replaced
// by the URL or the URL added as the last argument), else xdg-open. Its
// output is discarded (the URL may carry the key); waits for the command and
// returns true when it ended with status 0.
bool open_browser(const std::string& url);

}  // namespace homeport
