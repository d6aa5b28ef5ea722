// The desktop app: its access checks (Host, Origin, key), the confinement of
// request paths to the output folder, the routing and the error answers,
// the operations on a real container, and a gate refusal answered 422 by a
// running server that keeps serving.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "common/json_text.h"
#include "common/sink.h"
#include "query/lectern.h"
#include "servers/homeport/homeport.h"

namespace {

namespace fs = std::filesystem;
using homeport::Answer;
using homeport::App;
using homeport::Headers;
using homeport::Json;

const std::string KEY = "k3y-for-tests";

TEST(HomeportAccess, HostNamesTheLoopbackHostOnly) {
  for (const char* ok : {"localhost:8181", "127.0.0.1", "LOCALHOST", "[::1]:8181", "::1", " localhost ", "[::1"})
    EXPECT_TRUE(homeport::_host_ok(ok)) << ok;
  for (const char* bad : {"", "192.168.1.10:8181", "localhost.:8181", "127.0.0.1:8181:1", "evil.example:8181",
                          "127.0.0.1.nip.io", "[::2]:8181", "localhost@evil"})
    EXPECT_FALSE(homeport::_host_ok(bad)) << bad;
}

TEST(HomeportAccess, OriginMustBeThisServer) {
  for (const char* ok :
       {"http://127.0.0.1:8181", "http://localhost:8181", "http://[::1]:8181", "HTTP://LOCALHOST:8181"})
    EXPECT_TRUE(homeport::origin_ok(ok, 8181)) << ok;
  for (const char* bad : {"null", "", "http://127.0.0.1:8182", "https://127.0.0.1:8181", "http://evil.example:8181",
                          "http://127.0.0.1.evil.example:8181", "http://127.0.0.1:8181/x", "http://u@127.0.0.1:8181",
                          "http://127.0.0.1", "http://127.0.0.1:08181x", "file://", "http://[::1]8181"})
    EXPECT_FALSE(homeport::origin_ok(bad, 8181)) << bad;
  EXPECT_TRUE(homeport::origin_ok("http://localhost", 80));
  EXPECT_FALSE(homeport::origin_ok("http://localhost:8181", 0));  // before the port is known
}

TEST(HomeportAccess, KeyMustMatchExactly) {
  EXPECT_TRUE(homeport::_key_ok(KEY, {{"X-VQ9-Key", KEY}}));
  EXPECT_TRUE(homeport::_key_ok(KEY, {{"x-vq9-KEY", KEY}}));
  EXPECT_FALSE(homeport::_key_ok(KEY, {}));
  EXPECT_FALSE(homeport::_key_ok(KEY, {{"X-VQ9-Key", ""}}));
  EXPECT_FALSE(homeport::_key_ok(KEY, {{"X-VQ9-Key", KEY.substr(0, 5)}}));
  EXPECT_FALSE(homeport::_key_ok(KEY, {{"X-VQ9-Key", KEY + "x"}}));
  EXPECT_FALSE(homeport::_key_ok(KEY, {{"X-VQ9-Keys", KEY}}));
  EXPECT_FALSE(homeport::_key_ok("", {{"X-VQ9-Key", ""}}));  // no key configured grants nothing
  std::string a = homeport::new_run_key(), b = homeport::new_run_key();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
}

TEST(HomeportRequest, UploadNamesStayOneHarmlessComponent) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"some/dir/sales.csv", "sales.csv"},
      {"C:\\Users\\me\\x.log", "x.log"},
      {"dir/", "input.bin"},
      {"", "input.bin"},
      {std::nullopt, "input.bin"},
      {".", "input.bin"},
      {"..", "input.bin"},
      {"a/..", "input.bin"},
      {"bad\nname", "input.bin"},
      {std::string("nul\0x", 5), "input.bin"},
      {".hidden", ".hidden"},
      {"r\xc3\xa9sum\xc3\xa9.csv", "r\xc3\xa9sum\xc3\xa9.csv"},
  };
  for (const auto& [given, want] : cases) {
    Headers h;
    if (given) h.emplace_back("x-filename", *given);
    EXPECT_EQ(homeport::upload_name(h), want) << given.value_or("(none)");
  }
}

TEST(HomeportRequest, QueryParameters) {
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(homeport::parse_query("path="), M{});
  EXPECT_EQ(homeport::parse_query("path&x=1"), (M{{"x", "1"}}));
  EXPECT_EQ(homeport::parse_query("a=1&a=2"), (M{{"a", "1"}}));
  EXPECT_EQ(homeport::parse_query("path=a+b%2Fc%20d"), (M{{"path", "a b/c d"}}));
  EXPECT_EQ(homeport::parse_query("url=x=y"), (M{{"url", "x=y"}}));
  EXPECT_EQ(homeport::parse_query("p=%ff%C3%A9%zz"), (M{{"p", "\xEF\xBF\xBD\xC3\xA9%zz"}}));
  EXPECT_EQ(homeport::parse_query("p=%00"), (M{{"p", std::string(1, '\0')}}));
}

// Runs `f`, expecting it to throw an error of `code` whose message holds `text`.
template <class F>
void expect_error(F f, vq9::ErrorCode code, const std::string& text, const std::string& what) {
  try {
    f();
    ADD_FAILURE() << what << ": no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(vq9::error_code(e), code) << what << ": " << e.what();
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << what << ": " << e.what();
  }
}

class HomeportFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() / "out";
    fs::create_directories(root / "sub");
    vq9::write_file_atomic(root / "a.vq9", "inside");
    vq9::write_file_atomic(root / "sub" / "b.vq9", "inside too");
    vq9::write_file_atomic(tmp.path() / "secret.txt", "outside");
    fs::create_symlink(tmp.path() / "secret.txt", root / "link.vq9");
    fs::create_symlink(root / "a.vq9", root / "inner-link.vq9");
    fs::create_directory_symlink(tmp.path(), root / "up");
    ASSERT_EQ(::mkfifo((root / "pipe.vq9").c_str(), 0600), 0);
  }
  std::string read_confined(const std::string& p) {
    int fd = homeport::open_confined(root, p);
    std::string out(64, '\0');
    ssize_t n = ::read(fd, out.data(), out.size());
    ::close(fd);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  vq9::TempDir tmp;
  fs::path root;
};

TEST_F(HomeportFolder, RequestPathsStayInsideTheOutputFolder) {
  EXPECT_EQ(read_confined("a.vq9"), "inside");
  EXPECT_EQ(read_confined("./sub//b.vq9"), "inside too");
  EXPECT_EQ(read_confined((root / "sub" / "b.vq9").string()), "inside too");
  EXPECT_EQ(read_confined(root.string() + "/./a.vq9"), "inside");

  using vq9::ErrorCode;
  const std::vector<std::tuple<std::string, ErrorCode, std::string>> refused = {
      {"../secret.txt", ErrorCode::kPermissionDenied, "outside the output folder"},
      {"sub/../../secret.txt", ErrorCode::kPermissionDenied, "outside the output folder"},
      {"sub/../a.vq9", ErrorCode::kPermissionDenied, "outside the output folder"},
      {(tmp.path() / "secret.txt").string(), ErrorCode::kPermissionDenied, "outside the output folder"},
      {"/etc/passwd", ErrorCode::kPermissionDenied, "outside the output folder"},
      {root.string() + "/../secret.txt", ErrorCode::kPermissionDenied, "outside the output folder"},
      {root.string() + "x/a.vq9", ErrorCode::kPermissionDenied, "outside the output folder"},
      {"link.vq9", ErrorCode::kPermissionDenied, "outside the output folder"},
      {"inner-link.vq9", ErrorCode::kPermissionDenied, "outside the output folder"},
      {"up/secret.txt", ErrorCode::kPermissionDenied, "outside the output folder"},
      {std::string("a.vq9\0../../x", 13), ErrorCode::kUsage, "embedded null byte"},
      {"missing.vq9", ErrorCode::kNotFound, "missing.vq9"},
      {"sub", ErrorCode::kNotFound, "sub"},
      {"a.vq9/x", ErrorCode::kNotFound, "a.vq9/x"},
      {"", ErrorCode::kNotFound, ""},
      {"pipe.vq9", ErrorCode::kNotFound, "pipe.vq9"},  // not a regular file, and no hang
  };
  for (const auto& [p, code, text] : refused)
    expect_error([&] { ::close(homeport::open_confined(root, p)); }, code, text, p);
  // The file-not-found message is the path itself.
  try {
    homeport::open_confined(root, "nope/x.vq9");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "nope/x.vq9");
  }
}

// A request as the server hands it over.
vq9::http::Request request(std::string method, std::string target, Headers headers = {},
                           std::optional<uint64_t> length = std::nullopt) {
  vq9::http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.content_length = length;
  return r;
}

Json body_of(const vq9::http::Response& r) { return Json::parse(r.body); }

std::string csv_rows(int n) {
  std::string s = "id,city,price\n";
  for (int i = 0; i < n; ++i)
    s += std::to_string(i) + ",c" + std::to_string(i % 7) + "," + std::to_string(i % 500) + "\n";
  return s;
}

class HomeportApp : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.key = KEY;
    cfg.dev = false;
    cfg.outdir = tmp.path() / "out";
  }
  Headers keyed(Headers h = {}) {
    h.emplace_back("Host", "127.0.0.1:8181");
    h.emplace_back("X-VQ9-Key", KEY);
    return h;
  }
  vq9::TempDir tmp;
  homeport::Config cfg;
  vq9::TextSink sink;
};

TEST_F(HomeportApp, AdmitsByMethodHostOriginKeyAndLength) {
  App app(cfg, sink);
  app.set_port(8181);
  const Headers host = {{"Host", "localhost:8181"}};
  const Headers key = keyed();
  auto status = [&](const vq9::http::Request& r) {
    auto a = app.admit(r);
    return a ? a->status : 0;  // 0: let through
  };
  const std::vector<std::tuple<std::string, std::string, Headers, std::optional<uint64_t>, int>> cases = {
      {"GET", "/", host, std::nullopt, 0},
      {"GET", "/?x=1", host, std::nullopt, 0},
      {"GET", "/api/mode", host, std::nullopt, 0},
      {"GET", "/api/schema?path=a", host, std::nullopt, 401},
      {"GET", "/api/schema?path=a", key, std::nullopt, 0},
      {"GET", "/nope", host, std::nullopt, 401},
      {"GET", "/nope", key, std::nullopt, 0},
      {"POST", "/nope", host, 3, 401},
      {"POST", "/api/query", key, 2147483648ULL, 0},
      {"POST", "/api/compress", key, 2147483649ULL, 413},
      {"POST", "/api/compress", host, 2147483649ULL, 401},
      {"PUT", "/", key, std::nullopt, 501},
      {"HEAD", "/", key, std::nullopt, 501},
      {"GET", "/", {{"Host", "evil.example:8181"}}, std::nullopt, 403},
      {"GET", "/", {}, std::nullopt, 403},
      {"GET", "/", {{"Host", "localhost:8181"}, {"Origin", "http://evil.example"}}, std::nullopt, 403},
      {"POST", "/api/query", keyed({{"Origin", "http://localhost:8181"}}), 2, 0},
      {"POST", "/api/query", keyed({{"Origin", "null"}}), 2, 403},
      {"POST", "/api/query", keyed({{"Origin", "http://localhost:9999"}}), 2, 403},
  };
  for (const auto& [m, t, h, len, want] : cases) EXPECT_EQ(status(request(m, t, h, len)), want) << m << " " << t;
  auto refused = app.admit(request("GET", "/", {{"Host", "evil"}}));
  EXPECT_EQ(refused->body, "{\"error\": \"bad Host header\"}");
  refused = app.admit(request("GET", "/api/schema", {{"Host", "localhost"}}));
  EXPECT_EQ(refused->body, "{\"error\": \"missing or invalid VQ-9 key\"}");
  ASSERT_EQ(refused->headers.size(), 2u);
  EXPECT_EQ(refused->headers[0], (std::pair<std::string, std::string>("Content-Type", "application/json")));
  EXPECT_EQ(refused->headers[1].first, "Content-Length");
}

TEST_F(HomeportApp, RoutesAndMode) {
  App app(cfg, sink);
  auto page = request("GET", "/?x=1", keyed());
  auto r = app.handle(page);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers[0].second, "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<title>VQ-9 Desktop</title>"), std::string::npos);
  auto mode = request("GET", "/api/mode", keyed());
  EXPECT_EQ(app.handle(mode).body, "{\"mode\": \"key\"}");
  auto missing = request("POST", "/api/nothing", keyed());
  EXPECT_EQ(app.handle(missing).status, 404);

  homeport::Config dev = cfg;
  dev.dev = true;
  App run_key(dev, sink);
  EXPECT_EQ(run_key.mode_text(), "per-run key (loopback only)");
}

TEST_F(HomeportApp, FailuresMapThroughTheErrorTable) {
  const std::vector<std::tuple<std::string, std::string, int, std::string>> cases = {
      {"GET", "/api/schema?path=missing.vq9", 404, "missing.vq9"},
      {"GET", "/api/schema", 400, "ValueError: give a path or a url"},
      {"GET", "/api/schema?path=..%2Fx.vq9", 403, "PermissionError: path outside the output folder: '../x.vq9'"},
      {"GET", "/api/schema?path=x%00y", 400, "ValueError: embedded null byte"},
      {"POST", "/api/query", 400, "ValueError: give a path or a url"},
  };
  App app(cfg, sink);
  fs::create_directories(cfg.outdir);
  for (const auto& [m, t, status, msg] : cases) {
    auto req = request(m, t, keyed());
    auto r = app.handle(req);
    EXPECT_EQ(r.status, status) << t;
    EXPECT_EQ(body_of(r)["error"], msg) << t;
  }
  vq9::write_file_atomic(cfg.outdir / "plain.vq9", "not a container at all");
  auto req = request("GET", "/api/schema?path=plain.vq9", keyed());
  auto r = app.handle(req);
  EXPECT_EQ(r.status, 415);  // not queryable: the table's status, the reader's message unchanged
  EXPECT_EQ(body_of(r)["error"], lectern::not_queryable_message("plain.vq9"));

  Answer a = homeport::error_answer(vq9::VQ9Error("truncated varint"));
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body["error"], "VQ9Error: truncated varint");
}

TEST_F(HomeportApp, GateRefusalAnswers422AndTheServerKeepsServing) {
  homeport::Services fake = homeport::Services::standard();
  fake.compress = [](const std::string&, const std::string&, const std::string& out, const vq9::CompressOptions&,
                     vq9::Sink& s) -> uint64_t {
    vq9::write_file_atomic(out, "half a container");  // nothing of it may reach the folder
    s.line("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch");
    throw vq9::Refusal("reconstruction mismatch");
  };
  fake.build_page = [](const std::string&, const std::string&, vq9::Sink&) -> folio::BuildResult {
    throw vq9::Refusal("reconstruction mismatch");
  };
  App app(cfg, sink, fake);
  vq9::http::ServerOptions o;
  o.max_body_bytes = homeport::MAX_UPLOAD;
  vq9::http::Server server(
      o, [&](vq9::http::Request& r) { return app.handle(r); },
      [&](const vq9::http::Request& r) { return app.admit(r); });
  uint16_t port = server.start();
  app.set_port(port);

  // One persistent connection carries all three requests.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto exchange = [&](const std::string& method, const std::string& path, const std::string& body) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nX-VQ9-Key: " + KEY +
                      "\r\nX-Filename: t.csv\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(::send(s, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    std::string got;
    char buf[4096];
    for (;;) {
      size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t at = got.find("Content-Length: ");
        size_t len = std::stoul(got.substr(at + 16));
        if (got.size() >= head + 4 + len) return got;
      }
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  };
  std::string a = exchange("POST", "/api/compress", "a,b\n1,2\n");
  EXPECT_TRUE(a.starts_with("HTTP/1.1 422 ")) << a;
  EXPECT_NE(a.find("{\"error\": \"verification gate refused this file (no output written)\"}"), std::string::npos);
  std::string b = exchange("POST", "/api/page", "a,b\n1,2\n");
  EXPECT_TRUE(b.starts_with("HTTP/1.1 422 ")) << b;
  std::string c = exchange("GET", "/api/mode", "");
  EXPECT_TRUE(c.starts_with("HTTP/1.1 200 ")) << c;
  ::close(s);
  server.stop();
  EXPECT_NE(sink.text.find("REFUSING TO TRUST"), std::string::npos);
  // Neither the refused container nor a staging folder is left.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(cfg.outdir)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(HomeportApp, CompressWritesIntoTheFolderAndNeverThroughALink) {
  App app(cfg, sink);
  fs::create_directories(cfg.outdir);
  // A link planted under the output name must not carry the write outside.
  vq9::write_file_atomic(tmp.path() / "victim", "keep me");
  fs::create_symlink(tmp.path() / "victim", cfg.outdir / "sales.csv.vq9");
  Answer a = app.api_compress(csv_rows(300), {{"X-Filename", "some/dir/sales.csv"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["output"], (cfg.outdir / "sales.csv.vq9").string());
  EXPECT_EQ(a.body["codec"], "qcolumnar");
  EXPECT_EQ(a.body["queryable"], true);
  EXPECT_EQ(a.body["verified"], true);
  EXPECT_EQ(vq9::read_file(tmp.path() / "victim"), "keep me");
  EXPECT_FALSE(fs::is_symlink(cfg.outdir / "sales.csv.vq9"));
  EXPECT_EQ(a.body["out_bytes"], fs::file_size(cfg.outdir / "sales.csv.vq9"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.body.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"output", "codec", "in_bytes", "out_bytes", "ratio", "verified", "queryable"}));

  Answer empty = app.api_compress("", {});
  ASSERT_EQ(empty.status, 200) << empty.body.dump();
  EXPECT_EQ(empty.body["output"], (cfg.outdir / "input.bin.vq9").string());
  EXPECT_EQ(vq9::json_dumps(empty.body["ratio"]), "0.0");
}

TEST_F(HomeportApp, PageNamesAndTheBuilderSeesTheUploadUnderItsName) {
  homeport::Services fake = homeport::Services::standard();
  std::vector<std::string> inputs;
  fake.build_page = [&](const std::string& src, const std::string& out, vq9::Sink&) {
    inputs.push_back(fs::path(src).filename().string() + "=" + vq9::read_file(src));
    vq9::write_file_atomic(out, "<html>page</html>");
    folio::BuildResult r;
    r.html_bytes = 17;
    r.archive_bytes = 5;
    r.name = "x.vq9";
    return r;
  };
  App app(cfg, sink, fake);
  fs::create_directories(cfg.outdir);
  vq9::write_file_atomic(tmp.path() / "victim", "keep me");
  fs::create_symlink(tmp.path() / "victim", cfg.outdir / "report.sprigly.html");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dir/report.vq9", "report.sprigly.html"},
      {"report.VQ9", "report.VQ9.sprigly.html"},
      {"data.csv", "data.csv.sprigly.html"},
      {"..", "input.bin.sprigly.html"},
  };
  for (const auto& [name, page] : cases) {
    Answer a = app.api_page("body", {{"X-Filename", name}});
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body["output"], (cfg.outdir / page).string());
    EXPECT_EQ(vq9::read_file(cfg.outdir / page), "<html>page</html>");
    EXPECT_EQ(
        a.body.dump(),
        Json({{"output", (cfg.outdir / page).string()}, {"html_bytes", 17}, {"archive_bytes", 5}, {"name", "x.vq9"}})
            .dump());
  }
  EXPECT_EQ(inputs,
            (std::vector<std::string>{"report.vq9=body", "report.VQ9=body", "data.csv=body", "input.bin=body"}));
  EXPECT_EQ(vq9::read_file(tmp.path() / "victim"), "keep me");
}

TEST_F(HomeportApp, QueryFiltersLimitsAndColumnReferences) {
  App app(cfg, sink);
  ASSERT_EQ(app.api_compress(csv_rows(1500), {{"X-Filename", "t.csv"}}).status, 200);
  auto query = [&](const std::string& body) {
    auto req = request("POST", "/api/query", keyed());
    req.body = body;
    auto r = app.handle(req);
    return std::make_pair(r.status, body_of(r));
  };
  auto [s1, all] = query(R"({"path": "t.csv.vq9"})");
  ASSERT_EQ(s1, 200) << all.dump();
  EXPECT_EQ(all["row_count"], 1000);
  EXPECT_EQ(all["truncated"], true);
  EXPECT_EQ(all["stats"]["matched"], 1500);

  auto [s2, ranged] = query(R"({"where": {"price": [null, 9]}, "limit": "50", "path": "t.csv.vq9"})");
  ASSERT_EQ(s2, 200) << ranged.dump();
  EXPECT_EQ(ranged["stats"]["matched"], 30);  // prices 0..9 in each of three runs of 500
  EXPECT_EQ(ranged["row_count"], 30);
  EXPECT_EQ(ranged["truncated"], false);
  for (const auto& row : ranged["rows"]) EXPECT_LE(std::stoi(row[2].get<std::string>()), 9);

  auto [s3, same] = query(R"({"where": {"2": [0, 9]}, "limit": 5.9, "select": [0], "path": "t.csv.vq9"})");
  ASSERT_EQ(s3, 200) << same.dump();
  EXPECT_EQ(same["row_count"], 5);
  EXPECT_EQ(same["rows"][0].size(), 1u);

  auto [s4, eq] = query(R"({"where": {"city": ["=", "c3"], "id": [0, 20]}, "path": "t.csv.vq9"})");
  ASSERT_EQ(s4, 200) << eq.dump();
  EXPECT_EQ(eq["rows"], Json::parse(R"([["3", "c3", "3"], ["10", "c3", "10"], ["17", "c3", "17"]])"));

  auto [s5, zero] = query(R"({"limit": 0, "path": "t.csv.vq9"})");
  ASSERT_EQ(s5, 200) << zero.dump();
  EXPECT_EQ(zero["row_count"], 0);
  EXPECT_EQ(zero["truncated"], true);

  const std::vector<std::pair<std::string, int>> refused = {
      {R"({"where": {"--1": [1, 2]}, "path": "t.csv.vq9"})", 400},
      {R"({"where": {"2": [1, 2], "price": [1, 2]}, "path": "t.csv.vq9"})", 400},
      {R"({"where": {"nosuch": [1, 2]}, "path": "t.csv.vq9"})", 400},
      {R"({"where": {"2": []}, "path": "t.csv.vq9"})", 400},
      {R"({"where": {"2": "ab"}, "path": "t.csv.vq9"})", 400},
      {R"({"where": [1], "path": "t.csv.vq9"})", 400},
      {R"({"limit": null, "path": "t.csv.vq9"})", 400},
      {R"({"limit": -1, "path": "t.csv.vq9"})", 400},
      {R"({"path": 3})", 400},
      {R"([1, 2])", 400},
      {R"({"path": )", 400},
      {R"({"path": "../t.csv.vq9"})", 403},
  };
  auto [s6, capped] = query(R"({"limit": 500000, "path": "t.csv.vq9"})");
  EXPECT_EQ(capped["row_count"], 1500);
  for (const auto& [body, status] : refused) {
    auto [s, b] = query(body);
    EXPECT_EQ(s, status) << body << " -> " << b.dump();
  }
  auto req = request("GET", "/api/schema?path=t.csv.vq9", keyed());
  Json schema = body_of(app.handle(req));
  EXPECT_EQ(schema["columns"], Json::parse(R"(["id", "city", "price"])"));
  EXPECT_EQ(schema["remote"], false);
  EXPECT_EQ(schema["schema"]["rows"], 1501);  // the reader counts the header line
}

}  // namespace
