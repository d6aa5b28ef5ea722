/*
 * Checks the text helpers of the stratum code (durations, include lists and the key filter they
 * feed, URI encoding, timestamps) on literals alone, with no state shared between tests.
 */
#include <gtest/gtest.h>

#include "lake/stratum/s3_client.h"
#include "lake/stratum/stratum.h"

TEST(Stratum, Durations) {
  // A unit may be in either case and may follow a blank; a bare number counts seconds. 1.5h gives
  // 5400.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"7d", 604800}, {"12h", 43200}, {"30m", 1800}, {"90s", 90}, {"3600", 3600}, {"1.5h", 5400},
      {"2W", 1209600}, {" 0 ", 0}, {"0.5s", 0}, {"-1d", -86400}, {"7 d", 604800}};
  for (const auto& [text, want] : cases) EXPECT_EQ(stratum::dur(text), want) << text;
  for (const char* bad : {"", "d", "x", "inf", "nan", "7dd"}) EXPECT_THROW(stratum::dur(bad), std::invalid_argument) << bad;
}

TEST(Stratum, KeyFilter) {
  const auto def = stratum::include_list("*.csv,*.tsv,*.log,*.json,*.ndjson,*.jsonl");
  // The ledger name is held back at the root only; under logs/ it is an ordinary .jsonl key.
  EXPECT_FALSE(stratum::should_tier(".stratum_ledger.jsonl", def));
  EXPECT_TRUE(stratum::should_tier("logs/.stratum_ledger.jsonl", def));
  EXPECT_FALSE(stratum::should_tier("reports/2024/data.csv.vq9", def));
  EXPECT_FALSE(stratum::should_tier("x.csv.gz", def));
  // An empty list filters nothing by pattern, so keys that match none of the usual suffixes pass.
  EXPECT_TRUE(stratum::should_tier("x.csv.GZ", stratum::include_list("")));
  EXPECT_TRUE(stratum::should_tier("logs/app.log", def));
  EXPECT_FALSE(stratum::should_tier("dir/", def));
  EXPECT_TRUE(stratum::should_tier("dir/", stratum::include_list(" , ")));
  EXPECT_FALSE(stratum::should_tier("data.parquet", def));
  EXPECT_EQ(stratum::include_list(" a , ,b"), (std::vector<std::string>{"a", "b"}));
}

TEST(Stratum, UriEncodingAndTimes) {
  // The flag keeps slashes; é is two bytes in UTF-8, so it becomes two escapes.
  EXPECT_EQ(stratum::uri_encode("a b/c+d~é", true), "a%20b/c%2Bd~%C3%A9");
  EXPECT_EQ(stratum::uri_encode("a/b", false), "a%2Fb");
  EXPECT_DOUBLE_EQ(stratum::epoch("1970-01-02T00:00:01.500Z"), 86401.5);
  EXPECT_THROW(stratum::epoch("yesterday"), std::invalid_argument);
}
