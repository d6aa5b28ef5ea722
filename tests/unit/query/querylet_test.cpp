// The SQL-ish language: tokens, compiled select lists and conditions, the
// predicates built for each column type, and the errors for queries it
// cannot read.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "query/querylet.h"

namespace querylet {
namespace {

using Strings = std::vector<std::string>;

// The tokens keep their own spelling: quotes stay on a string, a dotted name is one word and a
// minus sign belongs to its number. `>=` is one operator, but `=>` is not, so it comes out as `=`
// followed by `>`.
TEST(QueryletTokens, CutsOperatorsStringsWordsAndNumbers) {
  EXPECT_EQ(tokenize("SELECT a.b, *  WHERE x>=-3.5 AND y=>'q r'"),
            (Strings{"SELECT", "a.b", ",", "*", "WHERE", "x", ">=", "-3.5", "AND", "y", "=", ">", "'q r'"}));
  // Unicode white space, letters and digits, and white space at the end.
  EXPECT_EQ(tokenize("SELECT\u00a0t\u00e9st WHERE n = \u0663\u0664  \u3000"),
            (Strings{"SELECT", "t\u00e9st", "WHERE", "n", "=", "\u0663\u0664"}));
  // White space alone gives an empty list, not an error; compile_sql is what refuses such a query,
  // for want of a SELECT.
  EXPECT_EQ(tokenize("   "), Strings{});
}

// The quoted text starts where the last good token ended, so it includes the blank before the
// offending character: `a = +5` reports ' +5', while `1;` has no blank to show. At most 24
// characters are quoted; the last case has 28 left and loses four digits. The message switches to
// double quotes when the text itself holds a single quote.
TEST(QueryletTokens, ParseErrorsQuoteTheTextThatFollows) {
  const std::map<std::string, std::string> cases = {
      {"SELECT * WHERE a = 1;", "parse error near ';'"},
      {"SELECT * WHERE a != 1", "parse error near ' != 1'"},
      {"SELECT * WHERE a = +5", "parse error near ' +5'"},
      {"SELECT * WHERE a = .5", "parse error near ' .5'"},
      {"SELECT * WHERE a = 'open", "parse error near \" 'open\""},
      {"SELECT * WHERE a = 1 ~ 0123456789012345678901234", "parse error near ' ~ 012345678901234567890'"},
  };
  for (const auto& [query, message] : cases) {
    try {
      tokenize(query);
      // ADD_FAILURE records the miss and lets the loop go on, so one wrongly accepted query does
      // not hide the results of the rest.
      ADD_FAILURE() << query;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message) << query;
    }
  }
}

TEST(QueryletCompile, SelectLists) {
  struct Case {
    std::string query;
    // std::nullopt stands for `*`, while an empty list means that no column was named at all. The
    // two must stay apart, as `SELECT` and `SELECT *` show.
    std::optional<Strings> select;
    // Counts the columns that have conditions, not the comparisons: compile_sql groups comparisons
    // by column.
    size_t conditions;
  };
  // Keywords match in any case while names keep theirs, so Price and price are two columns. Commas
  // are as good as blanks, a doubled comma adds no empty name, and keywords can serve as column
  // names where a name is expected. A trailing AND with nothing after it is accepted.
  const std::vector<Case> cases = {
      {"SELECT", Strings{}, 0},
      {"SELECT *", std::nullopt, 0},
      {"select *  where", std::nullopt, 0},
      {"SELECT WHERE a = 1", Strings{}, 1},
      {"SELECT a b", Strings{"a", "b"}, 0},
      {"SELECT a,,b WHERE a = 1", Strings{"a", "b"}, 1},
      {"Select Price, price where price >= 42000", Strings{"Price", "price"}, 1},
      {"SELECT and, select WHERE and = 1", Strings{"and", "select"}, 1},
      {"SELECT * WHERE a = 1 AND", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    Compiled got = compile_sql(c.query);
    EXPECT_EQ(got.select, c.select) << c.query;
    EXPECT_EQ(got.conditions.size(), c.conditions) << c.query;
  }
}

// Three comparisons on x and one on y give two entries. The later comparisons on x join its first
// entry in query order, although y stands between them; a map holding one condition per column
// would lose some of them.
TEST(QueryletCompile, ConditionsKeepEveryComparisonPerColumn) {
  Compiled got = compile_sql("SELECT * WHERE x > 3 AND y = 'a b' AND x BETWEEN 1 and \"7\" AND x <= 9");
  ASSERT_EQ(got.conditions.size(), 2u);
  EXPECT_EQ(got.conditions[0].first, "x");
  // In each literal the flag tells whether it was quoted, so "7" is {true, "7"} and a bare 1 is
  // {false, "1"}. The third member is filled only for BETWEEN, as its upper end.
  EXPECT_EQ(got.conditions[0].second,
            (std::vector<Condition>{
                {">", {false, "3"}, {}}, {"BETWEEN", {false, "1"}, {true, "7"}}, {"<=", {false, "9"}, {}}}));
  EXPECT_EQ(got.conditions[1].second, (std::vector<Condition>{{"=", {true, "a b"}, {}}}));
}

TEST(QueryletCompile, RefusesWhatItCannotRead) {
  const std::map<std::string, std::string> value_errors = {
      {"", "query must start with SELECT"},
      {"  ", "query must start with SELECT"},
      {"FROM t SELECT *", "query must start with SELECT"},
      {"SELECT * WHERE a LIKE 'x'", "unsupported operator 'LIKE'"},
      {"SELECT * WHERE a BETWEEN 1 OR 5", "BETWEEN expects AND"},
      // Nothing after a complete query is dropped silently.
      {"SELECT * WHERE a = 1 OR b = 2", "unexpected token 'OR'"},
      {"SELECT * LIMIT 5", "unexpected token 'LIMIT'"},
      {"SELECT * FROM t WHERE x = 1", "unexpected token 'FROM'"},
      {"SELECT * WHERE a > 1e5", "unexpected token 'e5'"},
      {"SELECT * WHERE a = 1 LIMIT 5", "unexpected token 'LIMIT'"},
  };
  for (const auto& [query, message] : value_errors) {
    try {
      compile_sql(query);
      ADD_FAILURE() << query;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message) << query;
    }
  }
  // A query that stops inside a condition has its own exception type, apart from the messages
  // above. `a = 1 AND b` belongs here because b has begun a new condition, whereas a bare trailing
  // AND passes in SelectLists.
  for (const char* query : {"SELECT * WHERE a", "SELECT * WHERE a = 1 AND b", "SELECT * WHERE a >",
                            "SELECT * WHERE a BETWEEN 1", "SELECT * WHERE a BETWEEN 1 AND"})
    EXPECT_THROW(compile_sql(query), IncompleteQuery) << query;
}

// Predicates built against fixed column types: i integer, d decimal, t text.
std::vector<std::pair<std::string, vq9::Predicate>> where(const std::string& query) {
  // Stands in for a file's schema: the first letter of the name decides the type, and a name
  // starting with neither i nor d is text.
  auto type = [](const std::string& col) {
    if (col.rfind("i", 0) == 0) return vq9::T_INT;
    if (col.rfind("d", 0) == 0) return vq9::T_DEC;
    return vq9::T_TEXT;
  };
  return build_where(type, compile_sql(query).conditions);
}

vq9::Predicate range(vq9::Bound lo, vq9::Bound hi) { return vq9::Predicate::range(std::move(lo), std::move(hi)); }

TEST(QueryletWhere, BoundsByColumnType) {
  using P = std::vector<std::pair<std::string, vq9::Predicate>>;
  // A default Bound is an open side, with no limit in that direction.
  const vq9::Bound open;
  // Predicate ranges include both ends, so a strict comparison moves its bound by one step: `i >
  // 5` becomes a lower bound of 6.
  EXPECT_EQ(where("SELECT * WHERE i > 5"), (P{{"i", range(int64_t{6}, open)}}));
  EXPECT_EQ(where("SELECT * WHERE i >= 1 AND i <= 9"),
            (P{{"i", range(int64_t{1}, open)}, {"i", range(open, int64_t{9})}}));
  // A quoted number still serves as an integer bound, and two conditions on one column stay two
  // predicates instead of being merged.
  EXPECT_EQ(where("SELECT * WHERE i < -3 AND i BETWEEN '2' AND 4"),
            (P{{"i", range(open, int64_t{-4})}, {"i", range(int64_t{2}, int64_t{4})}}));
  // One above the largest int64_t does not fit the type, so the bound is carried as decimal text
  // instead of wrapping round to a negative number.
  EXPECT_EQ(where("SELECT * WHERE i > 9223372036854775807"),
            (P{{"i", range(std::string("9223372036854775808"), open)}}));
  EXPECT_EQ(where("SELECT * WHERE i > 99999999999999999999"),
            (P{{"i", range(std::string("99999999999999999999"), open)}}));
  // For a decimal column the step is to the neighbouring double, so `d < 2.5` ends at the largest
  // double below 2.5. `d >= 5` needs no step.
  EXPECT_EQ(where("SELECT * WHERE d >= 5 AND d < 2.5"),
            (P{{"d", range(5.0, open)}, {"d", range(open, std::nextafter(2.5, -HUGE_VAL))}}));
  // The exponent form has to be quoted here, because the tokenizer would cut a bare 1e3 into 1 and
  // e3.
  EXPECT_EQ(where("SELECT * WHERE d > '1e3'"), (P{{"d", range(std::nextafter(1000.0, HUGE_VAL), open)}}));
  // Equality keeps the text as typed, on any column type, beside the ranges.
  EXPECT_EQ(
      where("SELECT * WHERE i = 007 AND i > 7 AND t = 'x y'"),
      (P{{"i", vq9::Predicate::equal("007")}, {"i", range(int64_t{8}, open)}, {"t", vq9::Predicate::equal("x y")}}));
}

// An integer column takes neither a fraction nor a word. A decimal column refuses 'nan' although
// it is a floating-point value, since NaN has no order against other numbers. A text column
// refuses ranges whatever the literal looks like.
TEST(QueryletWhere, RefusesLiteralsTheColumnCannotCompare) {
  for (const char* query : {"SELECT * WHERE i > 1.5", "SELECT * WHERE i > abc", "SELECT * WHERE d < 'x'",
                            "SELECT * WHERE d < 'nan'", "SELECT * WHERE t > 5", "SELECT * WHERE t BETWEEN 1 AND 2"})
    EXPECT_THROW(where(query), std::invalid_argument) << query;
  try {
    where("SELECT * WHERE t >= 5");
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "range predicate on text column 't'");
  }
}

}  // namespace
}  // namespace querylet
