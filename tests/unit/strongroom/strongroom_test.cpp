/*
 * Exercises the small conversions around a query's answer (read ratio, row cap, emptiness, row
 * text) and then the request handler. The handler tests give Vault a lambda as its authority and a
 * container path that does not exist. The status therefore tells how far a request came: 403 means
 * it was refused at the authority, 400 that it went on to the container. admit judges method and
 * declared length before handle looks at the body.
 */
#include "servers/strongroom/strongroom.h"

#include <gtest/gtest.h>

#include "common/json_text.h"

namespace strongroom {
namespace {

TEST(IoFactor, RoundsTheExactQuotientToOneDecimal) {
  struct Case {
    int64_t size, read;
    const char* text;
  };
  const Case cases[] = {
      {1000000, 80000, "12.5"},
      {1000000, 0, "1000000.0"},  // nothing read counts as one byte
      {1, 4, "0.2"},              // 0.25 is exact: the tie goes to the even digit
      {3, 4, "0.8"},              // 0.75 likewise
      {35, 100, "0.3"},           // 0.35 lies just below the half
      {0, 5, "0.0"},
      {10, 10, "1.0"},
  };
  // Comparing the JSON text rather than the double also pins the trailing ".0" of whole results.
  for (const Case& c : cases) EXPECT_EQ(vq9::json_float(io_factor(c.size, c.read)), c.text) << c.size << "/" << c.read;
}

TEST(MaxRows, ConvertsWhatAPolicyMayHold) {
  EXPECT_EQ(max_rows_of(Json(25)), 25);
  EXPECT_EQ(max_rows_of(Json(-3)), -3);
  // Numbers lose their fraction toward zero, so -7.9 gives -7 and not -8; a text must be a whole
  // integer, which is why "4.5" is refused below.
  EXPECT_EQ(max_rows_of(Json(7.9)), 7);
  EXPECT_EQ(max_rows_of(Json(-7.9)), -7);
  EXPECT_EQ(max_rows_of(Json(" 42 ")), 42);
  EXPECT_EQ(max_rows_of(Json("+5")), 5);
  EXPECT_EQ(max_rows_of(Json("99999999999999999999999")), INT64_MAX);
  // Too large values stop at the limit. A plain cast of UINT64_MAX would wrap to -1.
  EXPECT_EQ(max_rows_of(Json(UINT64_MAX)), INT64_MAX);
  for (const Json& bad : {Json("4.5"), Json("many"), Json(""), Json(nullptr), Json(true), Json::array({1}),
                          Json(std::numeric_limits<double>::infinity())})
    EXPECT_EQ(max_rows_of(bad), std::nullopt) << bad.dump();
}

TEST(Empty, FollowsTheTruthOfJsonValues) {
  for (const Json& v : {Json(), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()})
    EXPECT_TRUE(is_empty(v)) << v.dump();
  // Texts and containers count by length, not content: "0", " " and [0] are not empty.
  for (const Json& v : {Json(true), Json(1), Json(-0.5), Json("0"), Json(" "), Json::array({0}), Json{{"a", 0}}})
    EXPECT_FALSE(is_empty(v)) << v.dump();
}

TEST(RowsJson, CapsRowsAndWritesMissingCellsAsEmptyTexts) {
  vq9::ResultRows rows(std::vector<vq9::Row>{{"5", std::nullopt, "x"}, {"6", "y", "caf\xc3\xa9"}, {"7", "", ""}});
  EXPECT_EQ(vq9::json_dumps(rows_json(rows, 2)), R"([["5", "", "x"], ["6", "y", "caf\u00e9"]])");
  EXPECT_EQ(rows_json(rows, 0), Json::array());
  EXPECT_EQ(rows_json(rows, 100).size(), 3u);
}

// The handler with a stand-in authority: what reaches the authority, and
// that a query it refuses (or cannot answer) never runs.
class VaultHandler : public ::testing::Test {
 protected:
  vq9::http::Request post(const std::string& body) {
    vq9::http::Request r;
    r.method = "POST";
    r.target = "/query";
    r.body = body;
    // admit goes by this declared length, so a test can set it apart from the real body.
    r.content_length = body.size();
    return r;
  }
  VaultSettings settings() {
    VaultSettings s;
    s.container = "/nonexistent/container.vq9";  // any query that runs fails
    return s;
  }
};

TEST_F(VaultHandler, AskedAuthorityFailuresRefuse) {
  std::vector<std::pair<Json, std::string>> asked;
  Vault throws(settings(), [&](const Json& token, const std::string& sql) -> Json {
    // Recorded before the throw, which lets the test prove that the authority was asked although
    // the answer is a refusal.
    asked.emplace_back(token, sql);
    throw std::runtime_error("connection refused");
  });
  auto r = throws.handle(post(R"({"token": "t", "sql": "SELECT *", "other": 1})"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error": "grant authority unavailable"})");
  ASSERT_EQ(asked.size(), 1u);
  // Just the token and the SQL are handed on; the extra member "other" is not part of the call.
  EXPECT_EQ(asked[0], std::make_pair(Json("t"), std::string("SELECT *")));

  // An allowed query on a missing container: a fixed detail, never the path.
  Vault allows(settings(), [](const Json&, const std::string&) { return Json{{"allowed", true}}; });
  r = allows.handle(post(R"({"token": "t", "sql": "SELECT *"})"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"x({"error": "query_failed", "detail": "the container cannot be read (not_found)"})x");
  EXPECT_EQ(r.body.find("nonexistent"), std::string::npos);
}

TEST_F(VaultHandler, AdmitAnswersBeforeTheBody) {
  Vault v(settings(), [](const Json&, const std::string&) -> Json { throw std::logic_error("not asked"); });
  vq9::http::Request big = post("");
  // Declares 5 MiB over an empty body, so the 413 can come from the declared length alone.
  big.content_length = 5u << 20;
  auto r = v.admit(big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  vq9::http::Request put = post("{}");
  put.method = "PUT";
  EXPECT_EQ(v.admit(put)->status, 501);
  // No value means that admit has no objection and the request may go on to handle.
  EXPECT_FALSE(v.admit(post("{}")));
}

}  // namespace
}  // namespace strongroom
