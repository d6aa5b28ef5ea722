#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/files.h"
#include "common/sha256.h"
#include "lake/rowcellar/rowcellar.h"

namespace fs = std::filesystem;
using rowcellar::Json;

TEST(RowcellarDialect, PlaceholdersAndQuoting) {
  EXPECT_EQ(rowcellar::Dialect("pyformat").placeholder(1), "%s");
  EXPECT_EQ(rowcellar::Dialect("qmark", "`").placeholder(2), "?");
  EXPECT_EQ(rowcellar::Dialect("numeric").placeholder(2), "$2");
  EXPECT_EQ(rowcellar::Dialect("named").placeholder(1), "?");

  const rowcellar::Dialect dq("qmark");
  const rowcellar::Dialect bq("qmark", "`");
  EXPECT_EQ(dq.ident("orders"), "\"orders\"");
  EXPECT_EQ(dq.ident("a`b"), "\"a`b\"");
  EXPECT_EQ(bq.ident("a\"b"), "`a\"b`");
  EXPECT_EQ(dq.ident(""), "\"\"");
  for (const auto& [d, name] : std::vector<std::pair<rowcellar::Dialect, std::string>>{
           {dq, "a\"b"}, {dq, "order lines"}, {bq, "a`b"}, {dq, "a\nb"}, {dq, std::string("a\0b", 3)}}) {
    try {
      d.ident(name);
      ADD_FAILURE() << name;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind("invalid identifier: ", 0), 0u);
    }
  }
}

TEST(RowcellarDialect, MysqlUrls) {
  auto u = rowcellar::parse_mysql_url("mysql://dbhost/sales");
  EXPECT_EQ(*u.host, "dbhost");
  EXPECT_EQ(u.port, 3306);
  EXPECT_FALSE(u.user);
  EXPECT_FALSE(u.password);
  EXPECT_EQ(u.database, "sales");
  u = rowcellar::parse_mysql_url("mysql://Bob:s%40cret@DBHost:3307/x?ssl=1");
  EXPECT_EQ(*u.host, "dbhost");
  EXPECT_EQ(u.port, 3307);
  EXPECT_EQ(*u.user, "Bob");
  EXPECT_EQ(*u.password, "s@cret");
  EXPECT_EQ(u.database, "x");
  EXPECT_EQ(rowcellar::parse_mysql_url("mysql://dbhost:0/x").port, 3306);
  EXPECT_EQ(rowcellar::parse_mysql_url("mysql://dbhost").database, "");
  u = rowcellar::parse_mysql_url("mysql://[::1]:3310/db");
  EXPECT_EQ(*u.host, "::1");
  EXPECT_EQ(u.port, 3310);
  EXPECT_THROW(rowcellar::parse_mysql_url("mysql://h:70000/x"), std::invalid_argument);
  EXPECT_THROW(rowcellar::parse_mysql_url("mysql://h:12a/x"), std::invalid_argument);
}

TEST(RowcellarCsv, CellsAndTextForms) {
  EXPECT_EQ(rowcellar::csv_line({Json(1), Json(nullptr), Json(""), Json("a,b"), Json("q\"x"), Json("l\nf"), Json("c\rr")}),
            "1,,\"\",\"a,b\",\"q\"\"x\",\"l\nf\",c\rr\n");
  EXPECT_EQ(rowcellar::csv_line({Json(nullptr)}), "\"\"\n");
  EXPECT_EQ(rowcellar::csv_line({Json(1.5), Json(10.0), Json(1e16), Json(true), Json(-3)}), "1.5,10.0,1e+16,True,-3\n");
  EXPECT_EQ(rowcellar::text_form(Json(nullptr)), "None");
  EXPECT_LT(rowcellar::compare_watermarks(Json(99), Json(100)), 0);
  EXPECT_LT(rowcellar::compare_watermarks(Json("2024-03-01 00:00:00"), Json("2024-03-02 00:00:00")), 0);
  EXPECT_LT(rowcellar::compare_watermarks(Json("ab"), Json("abc")), 0);
  EXPECT_THROW(rowcellar::compare_watermarks(Json(1), Json("1")), std::invalid_argument);
}

TEST(RowcellarLedger, CursorAndChain) {
  const vq9::TempDir dir;
  const std::string out = dir.path().string();
  EXPECT_TRUE(rowcellar::last_watermark(out, "orders", "ts").is_null());
  const auto rec = [](const char* table, const char* wm, const char* action, Json high) {
    Json r;
    r["table"] = table;
    r["watermark"] = wm;
    r["action"] = action;
    r["wm_high"] = high;
    return r;
  };
  rowcellar::append_ledger(out, rec("orders", "ts", "archived", 99));
  const std::string first = vq9::read_file(rowcellar::ledger_path(out));
  EXPECT_NE(first.find("\"chain\": \"" +
                       vq9::sha256_hex(R"({"action": "archived", "table": "orders", "watermark": "ts", "wm_high": 99})") +
                       "\"}\n"),
            std::string::npos);
  // A blank line, then a last line that lost its line feed.
  {
    std::ofstream f(rowcellar::ledger_path(out), std::ios::app);
    f << "\n" << R"({"table": "orders", "watermark": "ts", "action": "archived", "wm_high": 100, "chain": "c1"})";
  }
  rowcellar::append_ledger(out, rec("orders", "id", "archived", 500));
  rowcellar::append_ledger(out, rec("other", "ts", "archived", 900));
  rowcellar::append_ledger(out, rec("orders", "ts", "noop", 901));
  EXPECT_EQ(rowcellar::last_watermark(out, "orders", "ts"), Json(100));
  EXPECT_EQ(rowcellar::last_watermark(out, "orders", "id"), Json(500));
  const std::string text = vq9::read_file(rowcellar::ledger_path(out));
  EXPECT_NE(text.find("\"chain\": \"c1\"}\n{\"table\": \"orders\", \"watermark\": \"id\""), std::string::npos);
  rowcellar::append_ledger(out, rec("orders", "ts", "archived", "x"));
  EXPECT_THROW(rowcellar::last_watermark(out, "orders", "ts"), std::invalid_argument);
}

TEST(RowcellarQuery, ArchiveFilesMatchTheTableExactly) {
  const vq9::TempDir dir;
  for (const char* f : {"orders__0123456789ab.vq9", "orders__eu__0123456789ab.vq9", "orders__0123456789AB.vq9",
                        "orders__0123456789ab.vq9.schema.json", "orders__aaaaaaaaaaaa.vq9"})
    std::ofstream(dir.path() / f) << "x";
  const auto files = rowcellar::archive_files(dir.path().string(), "orders");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(fs::path(files[0]).filename(), "orders__0123456789ab.vq9");
  EXPECT_EQ(fs::path(files[1]).filename(), "orders__aaaaaaaaaaaa.vq9");
  const auto ans = rowcellar::query((dir.path() / "none").string(), "orders", {}, std::vector<std::string>{"id", "ts"});
  EXPECT_TRUE(ans.rows.empty());
  EXPECT_EQ(ans.columns, (std::vector<std::string>{"id", "ts"}));
}
