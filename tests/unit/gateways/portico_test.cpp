// portico: signature checks against the published S3 example and each
// refusal, the text helpers, the object layer, listings with continuation,
// select over a real queryable container, and request routing.
#include <gtest/gtest.h>

#include <ctime>

#include "common/files.h"
#include "common/sink.h"
#include "gateway_test_util.h"
#include "gateways/portico.h"
#include "gateways/s3_text.h"
#include "gateways/sigv4.h"
#include "vq9/pipeline.h"

namespace portico {
namespace {

namespace fs = std::filesystem;

// The GetObject example of the S3 SigV4 documentation.
constexpr double kExampleTime = 1369353600;  // 2013-05-24T00:00:00Z
const char* kExampleSignature = "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41";

HeaderMap example_headers(const std::string& signed_headers = "host;range;x-amz-content-sha256;x-amz-date",
                          const std::string& signature = kExampleSignature,
                          const std::string& credential = "AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request") {
  return {{"host", "examplebucket.s3.amazonaws.com"},
          {"range", "bytes=0-9"},
          {"x-amz-content-sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
          {"x-amz-date", "20130524T000000Z"},
          {"authorization", "AWS4-HMAC-SHA256 Credential=" + credential + ",SignedHeaders=" + signed_headers +
                                ",Signature=" + signature}};
}

SigV4Verifier example_verifier(double now = kExampleTime, std::string region = "us-east-1") {
  SigV4Options o;
  o.region = std::move(region);
  o.now = [now] { return now; };
  return SigV4Verifier("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", o);
}

TEST(SigV4, PublishedExampleAndEachRefusal) {
  auto ok = example_verifier().verify("GET", "/test.txt", "", example_headers());
  EXPECT_TRUE(ok.ok) << ok.reason;
  EXPECT_TRUE(example_verifier(kExampleTime + 900).verify("GET", "/test.txt", "", example_headers()).ok);

  struct Case {
    std::string what;
    Verdict got;
    std::string reason;
  };
  HeaderMap no_auth = example_headers();
  no_auth.erase("authorization");
  HeaderMap bare = example_headers();
  bare["authorization"] = "AWS4-HMAC-SHA256";
  HeaderMap no_sig = example_headers();
  no_sig["authorization"] = "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,SignedHeaders=host";
  HeaderMap bad_date = example_headers();
  bad_date["x-amz-date"] = "2013-05-24T00:00:00Z";
  HeaderMap no_range = example_headers();
  no_range.erase("range");
  std::string upper = kExampleSignature;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto v = example_verifier();
  Case cases[] = {
      {"no header", v.verify("GET", "/test.txt", "", no_auth), "missing SigV4 Authorization header"},
      {"bare algorithm", v.verify("GET", "/test.txt", "", bare), "missing SigV4 Authorization header"},
      {"no signature", v.verify("GET", "/test.txt", "", no_sig), "malformed Authorization header"},
      {"four parts", v.verify("GET", "/test.txt", "", example_headers("host", "x", "AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3")),
       "malformed Authorization header"},
      {"other key", v.verify("GET", "/test.txt", "", example_headers("host", "x", "AKIAOTHER/20130524/us-east-1/s3/aws4_request")),
       "unknown access key"},
      {"terminator", v.verify("GET", "/test.txt", "", example_headers("host", "x", "AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_requestx")),
       "unknown access key"},
      {"date form", v.verify("GET", "/test.txt", "", bad_date), "missing or malformed x-amz-date"},
      {"stale", example_verifier(kExampleTime + 901).verify("GET", "/test.txt", "", example_headers()),
       "request time too far from server time"},
      {"future", example_verifier(kExampleTime - 901).verify("GET", "/test.txt", "", example_headers()),
       "request time too far from server time"},
      {"scope date", v.verify("GET", "/test.txt", "", example_headers("host", "x", "AKIAIOSFODNN7EXAMPLE/20130523/us-east-1/s3/aws4_request")),
       "credential scope date does not match x-amz-date"},
      {"region", example_verifier(kExampleTime, "eu-west-1").verify("GET", "/test.txt", "", example_headers()),
       "credential scope names another region"},
      {"service", v.verify("GET", "/test.txt", "", example_headers("host", "x", "AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/ec2/aws4_request")),
       "credential scope names another service"},
      {"host unsigned", v.verify("GET", "/test.txt", "", example_headers("range;x-amz-content-sha256;x-amz-date")),
       "host and x-amz-date must be signed"},
      {"body hash unsigned", v.verify("POST", "/test.txt", "select", example_headers("host;range;x-amz-date"), true),
       "payload hash must be signed"},
      {"absent header", v.verify("GET", "/test.txt", "", no_range), "signed header 'range' absent from request"},
      {"other path", v.verify("GET", "/test2.txt", "", example_headers()), "signature mismatch"},
      {"upper-case hex", v.verify("GET", "/test.txt", "", example_headers("host;range;x-amz-content-sha256;x-amz-date", upper)),
       "signature mismatch"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.got.ok) << c.what;
    EXPECT_EQ(c.got.reason, c.reason) << c.what;
  }
  SigV4Verifier wrong_secret("AKIAIOSFODNN7EXAMPLE", "not-the-secret", SigV4Options{"us-east-1", "s3", [] { return kExampleTime; }});
  EXPECT_EQ(wrong_secret.verify("GET", "/test.txt", "", example_headers()).reason, "signature mismatch");
}

TEST(SigV4, CanonicalQuery) {
  EXPECT_EQ(canonical_query(""), "");
  EXPECT_EQ(canonical_query("b=2&a=1&a"), "a=&a=1&b=2");
  EXPECT_EQ(canonical_query("location"), "location=");
  EXPECT_EQ(canonical_query("a=1&&b=%2f"), "a=1&b=%2f");
}

TEST(S3Text, ErrorDocumentAndCells) {
  EXPECT_EQ(xml_error("AccessDenied", "unknown access key"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code><Message>unknown access key</Message></Error>");
  EXPECT_EQ(xml_error("", "a<b>&\"'"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code></Code><Message>a&lt;b&gt;&amp;\"'</Message></Error>");
  std::pair<std::string, std::string> cells[] = {
      {"\"S1\"", "S1"}, {"\"a\"\"b\"", "a\"b"}, {"\"\"", ""}, {"\"\"\"", "\""}, {"\"", "\""},
      {"", ""}, {"a\"\"b", "a\"\"b"}, {"\"ab", "\"ab"}, {"ab\"", "ab\""},
  };
  for (const auto& [in, out] : cells) EXPECT_EQ(csv_cell(in), out) << in;
}

struct Bucket {
  vq9::TempDir tmp{"portico-test-"};
  fs::path root = tmp.path() / "root";
  Bucket() { fs::create_directories(root); }
  PorticoOptions options() const {
    PorticoOptions o;
    o.cache_dir = (tmp.path() / "cache").string();
    return o;
  }
  static std::string fake_parquet(const fs::path& p) { return "PQ:" + vq9::read_file(p); }
};

vq9::http::Request request(const std::string& method, const std::string& target, std::string body = "",
                           std::string peer = "127.0.0.1") {
  vq9::http::Request r;
  r.method = method;
  r.target = target;
  r.body = std::move(body);
  r.peer_address = std::move(peer);
  if (!r.body.empty()) r.content_length = r.body.size();
  return r;
}

std::string header_of(const vq9::http::Response& r, const std::string& name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "";
}

TEST(Portico, ObjectLayerAndListing) {
  Bucket b;
  gwtest::write(b.root / "a.parquet.vq9", "container-a");
  gwtest::write(b.root / "a.parquet.vq9.schema.json", "{}");
  gwtest::write(b.root / "b.csv", "x,y\n");
  gwtest::write(b.root / "B.csv", "upper");
  gwtest::write(b.root / ".hidden", "h");
  fs::create_directories(b.root / "sub");
  Portico p(b.root.string(), b.options(), Bucket::fake_parquet);
  EXPECT_EQ(p.list_keys(), (std::vector<std::string>{"B.csv", "a.parquet", "b.csv"}));
  EXPECT_EQ(p.list_keys("a"), (std::vector<std::string>{"a.parquet"}));
  auto st = p.stat("a.parquet");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 14u);
  EXPECT_EQ(st->etag.size(), 32u);
  EXPECT_FALSE(p.stat("nothing"));
  EXPECT_EQ(p.core().misses(), 1);
  p.stat("a.parquet");
  EXPECT_EQ(p.core().misses() + p.core().hits(), 1);  // memoised

  std::string page1 = p.list_objects_xml("", 2);
  EXPECT_NE(page1.find("<KeyCount>2</KeyCount>"), std::string::npos);
  EXPECT_NE(page1.find("<IsTruncated>true</IsTruncated>"), std::string::npos);
  size_t t = page1.find("<NextContinuationToken>");
  ASSERT_NE(t, std::string::npos);
  std::string token = page1.substr(t + 23, page1.find('<', t + 23) - t - 23);
  std::string page2 = p.list_objects_xml("", 2, "", token);
  EXPECT_NE(page2.find("<Key>b.csv</Key>"), std::string::npos);
  EXPECT_NE(page2.find("<IsTruncated>false</IsTruncated>"), std::string::npos);
  EXPECT_EQ(page2.find("NextContinuationToken"), std::string::npos);
  std::string none = p.list_objects_xml("", 0);
  EXPECT_NE(none.find("<KeyCount>0</KeyCount>"), std::string::npos);
  EXPECT_NE(none.find("<IsTruncated>true</IsTruncated>"), std::string::npos);
  EXPECT_NE(p.list_objects_xml("a&", 10).find("<Prefix>a&amp;</Prefix>"), std::string::npos);
  EXPECT_THROW(p.list_objects_xml("", 2, "", "zz"), std::invalid_argument);

  // Credentials must come in pairs.
  PorticoOptions half = b.options();
  half.access_key = "k";
  EXPECT_THROW(Portico(b.root.string(), half), std::invalid_argument);
}

TEST(Portico, Routing) {
  Bucket b;
  std::string obj = "0123456789abcdef";
  gwtest::write(b.root / "o.bin", obj);
  Portico p(b.root.string(), b.options(), Bucket::fake_parquet);
  auto r0 = request("GET", "/vq9/o.bin");
  auto full = p.handle(r0);
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body, obj);
  auto r1 = request("GET", "/vq9/o.bin");
  r1.headers = {{"Range", "bytes=0-3"}};
  auto part = p.handle(r1);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "0123");
  EXPECT_EQ(header_of(part, "ETag"), header_of(full, "ETag"));
  EXPECT_EQ(header_of(part, "Content-Range"), "bytes 0-3/16");
  EXPECT_EQ(p.counters().objects_served, 2);
  EXPECT_EQ(p.counters().bytes_served, 20);

  struct Case {
    std::string method, target, range;
    int status;
    std::string needle;
  } cases[] = {
      {"GET", "/other/o.bin", "", 404, "<Code>NoSuchBucket</Code><Message>other</Message>"},
      {"GET", "/", "", 404, "<Code>NoSuchBucket</Code><Message></Message>"},
      {"GET", "/vq9?location", "", 200, ">us-east-1</LocationConstraint>"},
      {"GET", "/vq9?max-keys=abc", "", 400, "<Message>max-keys</Message>"},
      {"GET", "/vq9?list-type=2&max-keys=5000", "", 200, "<MaxKeys>1000</MaxKeys>"},
      {"GET", "/vq9?max-keys=-3", "", 200, "<KeyCount>0</KeyCount>"},
      {"GET", "/vq9/a..b", "", 403, "path traversal"},
      {"GET", "/vq9/c:d", "", 403, "path traversal"},
      {"GET", "/vq9/dir%2Fx", "", 404, "<Code>NoSuchKey</Code><Message>dir/x</Message>"},
      {"GET", "/vq9/o.bin?select", "", 405, "select requires POST"},
      {"GET", "/vq9/missing", "", 404, "<Code>NoSuchKey</Code>"},
      {"GET", "/vq9/o.bin", "bytes=5-2", 416, "unsatisfiable"},
      {"GET", "/vq9/o.bin", "bytes=abc", 400, "malformed Range"},
      {"GET", "/vq9/o.bin", "items=0-1", 200, obj},
      {"POST", "/vq9/o.bin?select", "", 409, "object is not backed by a queryable VQ-9 file"},
      {"POST", "/vq9/o.bin?selected=1", "", 200, obj},
      {"GET", "/_vq9/nothing", "", 404, "<Message>/_vq9/nothing</Message>"},
      {"GET", "/_vq9/ticker", "", 200, "VQ-9 savings ticker"},
  };
  for (const auto& c : cases) {
    auto req = request(c.method, c.target);
    if (!c.range.empty()) req.headers = {{"Range", c.range}};
    auto r = p.handle(req);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_NE(r.body.find(c.needle), std::string::npos) << c.target << ": " << r.body;
  }
  auto bad_json = request("POST", "/vq9/o.bin?select", "{nope");
  EXPECT_EQ(p.handle(bad_json).status, 400);
  auto head = request("HEAD", "/vq9/missing");
  auto hr = p.handle(head);
  EXPECT_EQ(hr.status, 404);
  EXPECT_FALSE(hr.include_body);
  EXPECT_EQ(header_of(hr, "Content-Length"), std::to_string(hr.body.size()));
  auto remote = request("GET", "/_vq9/stats", "", "10.0.0.5");
  EXPECT_EQ(p.handle(remote).status, 403);
  auto proxied = request("GET", "/_vq9/stats");
  proxied.headers = {{"X-Forwarded-For", "10.0.0.5"}};
  EXPECT_EQ(p.handle(proxied).status, 403);

  // Admission before any body is read.
  EXPECT_EQ(p.admit(request("PUT", "/vq9/o.bin"))->status, 405);
  EXPECT_EQ(p.admit(request("DELETE", "/vq9/o.bin"))->status, 405);
  EXPECT_EQ(p.admit(request("POST", "/vq9/o.bin"))->status, 405);
  auto big = request("POST", "/vq9/o.bin?select");
  big.headers = {{"Content-Length", "1048577"}};
  EXPECT_EQ(p.admit(big)->status, 413);
  big.headers = {{"Content-Length", "1048576"}};
  EXPECT_FALSE(p.admit(big));

  // With credentials: unsigned requests are refused, the loopback pages are not.
  PorticoOptions o = b.options();
  o.access_key = "AK";
  o.secret_key = "SK";
  Portico s(b.root.string(), o, Bucket::fake_parquet);
  auto unsigned_get = request("GET", "/vq9/o.bin");
  auto denied = s.handle(unsigned_get);
  EXPECT_EQ(denied.status, 403);
  EXPECT_NE(denied.body.find("missing SigV4 Authorization header"), std::string::npos);
  auto stats = request("GET", "/_vq9/stats");
  auto sr = s.handle(stats);
  EXPECT_EQ(sr.status, 200);
  EXPECT_EQ(sr.body.substr(0, 19), "{\"objects_served\": ");
}

TEST(Portico, BindRules) {
  Bucket b;
  PorticoOptions o = b.options();
  o.host = "0.0.0.0";
  Portico anon(b.root.string(), o);
  try {
    anon.start();
    ADD_FAILURE() << "bound without credentials";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "refusing to bind non-loopback host without credentials");
  }
  o.host = "127.0.0.2";
  EXPECT_THROW(Portico(b.root.string(), o).start(), std::runtime_error);
  o.host = "localhost";
  Portico local(b.root.string(), o);
  std::string url = local.start();
  EXPECT_EQ(url, "http://localhost:" + std::to_string(local.port()));
  local.stop();
  local.stop();
}

// A queryable container of 1500 rows: id,name,price with a quoted name.
struct Queryable : Bucket {
  Queryable() {
    std::string csv = "id,name,price\n";
    for (int i = 0; i < 1500; ++i) csv += std::to_string(i) + ",\"n, " + std::to_string(i) + "\"," + std::to_string(i * 10) + "\n";
    gwtest::write(tmp.path() / "t.csv", csv);
    vq9::CompressOptions co;
    co.quiet = true;
    co.keep_queryable = true;
    co.quote_aware = true;
    vq9::NullSink sink;
    vq9::compress("qcolumnar", (tmp.path() / "t.csv").string(), (root / "t.csv.vq9").string(), co, sink);
  }
};

TEST(Portico, SelectPushdown) {
  Queryable q;
  Portico p(q.root.string(), q.options(), Bucket::fake_parquet);
  auto sel = [&](const Json& req) { return p.select("t.csv", req); };
  auto [st, all] = sel(Json::object());
  ASSERT_EQ(st, 200) << all.dump();
  EXPECT_EQ(all["columns"], (Json{"id", "name", "price"}));
  EXPECT_EQ(all["row_count"], 1000);
  EXPECT_EQ(all["truncated"], true);

  auto [s2, one] = sel(Json::parse(R"({"where": {"id": ["=", "7"]}, "select": ["price", 1]})"));
  ASSERT_EQ(s2, 200) << one.dump();
  EXPECT_EQ(one["columns"], (Json{"price", "name"}));
  EXPECT_EQ(one["rows"], Json::parse(R"([["70", "n, 7"]])"));

  auto [s3, range] = sel(Json::parse(R"({"where": {"0": [10, 19]}, "select": [0]})"));
  ASSERT_EQ(s3, 200) << range.dump();
  EXPECT_EQ(range["row_count"], 10);
  EXPECT_EQ(range["stats"]["matched"], 10);
  auto [s3b, beyond] = sel(Json::parse(R"({"select": [5]})"));
  EXPECT_EQ(s3b, 400);
  EXPECT_EQ(beyond["error"].get<std::string>().rfind("query error: ", 0), 0u) << beyond.dump();

  struct Limit {
    const char* json;
    int status;
    int64_t rows;
  } limits[] = {{"0", 200, 0}, {"-5", 200, 0}, {"250000", 200, 1500}, {"\"25\"", 200, 25}, {"12.9", 200, 12},
                {"\"abc\"", 400, -1}, {"null", 400, -1}, {"[1]", 400, -1}};
  for (const auto& l : limits) {
    auto [s, a] = sel(Json::parse(std::string("{\"limit\": ") + l.json + "}"));
    EXPECT_EQ(s, l.status) << l.json;
    if (l.rows >= 0) EXPECT_EQ(a["row_count"], l.rows) << l.json;
    else EXPECT_EQ(a["error"], "limit must be an integer") << l.json;
  }
  auto [s4, bad] = sel(Json::parse(R"({"where": {"price": 5}, "limit": "abc"})"));
  EXPECT_EQ(s4, 400);
  EXPECT_EQ(bad["error"], "bad predicate for 'price': [lo,hi] or ['=',v]");
  auto [s5, unknown] = sel(Json::parse(R"({"select": ["nope"]})"));
  EXPECT_EQ(s5, 400);
  EXPECT_EQ(unknown["error"].get<std::string>().rfind("\"unknown column/field 'nope'", 0), 0u) << unknown.dump();
  auto [s6, kind] = sel(Json::parse(R"({"where": 5})"));
  EXPECT_EQ(s6, 400);

  // Through the handler: counters follow the scan statistics.
  auto req = request("POST", "/vq9/t.csv?select", R"({"where": {"id": [0, 9]}})");
  auto r = p.handle(req);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(header_of(r, "Content-Type"), "application/json");
  EXPECT_EQ(p.counters().selects, 1);
  EXPECT_EQ(p.counters().select_rows, 10);
  Json doc = p.stats_document();
  EXPECT_EQ(doc["at_rest_bytes"], static_cast<int64_t>(fs::file_size(q.root / "t.csv.vq9")));
  EXPECT_GE(doc["pushdown_bytes_saved"].get<int64_t>(), 0);
}

}  // namespace
}  // namespace portico
