// Chain digests checked against Python's hashlib and json.dumps(sort_keys=True).
#include "common/hashchain.h"

#include <gtest/gtest.h>

#include <regex>

namespace vq9 {
namespace {

using ojson = nlohmann::ordered_json;

TEST(HashChain, EventChain) {
  EXPECT_EQ(event_chain("seed", "create", "t1", "2024-01-02T03:04:05Z"),
            "ef967c814150f9a494d6862c7658ed39fd49eb0bcada0737f7d0285088d2cdb9");
  EXPECT_EQ(event_chain("p", "op", "d\xc3\xbcx", ""), "5197cfdaa833c0d015d32d07b8adffcc4cbdc506268a4310d7d5fd9806d93061");
}

TEST(HashChain, LedgerChainHashesSortedRecordAfterPreviousChain) {
  const ojson r1 = ojson::parse(R"({"key": "a.csv", "action": "tiered", "ratio": 2.5})");
  const std::string c1 = ledger_chain("", r1);
  EXPECT_EQ(c1, "37b74a59bd26f18364c0c07fad8618176e9d361d0825b7c67d3d25f9ce57b9a2");

  const ojson r2 = ojson::parse(R"({"key": "a.csv", "action": "verify_failed"})");
  const std::string c2 = ledger_chain(c1, r2);
  EXPECT_EQ(c2, "71766cbdfef0a5389a14a6b6ea8b127ae9b2c4789f5a31bab246424372897830");

  // Non-ASCII keys as \u escapes, float forms 10.0 / 1e-05 / 1e+16.
  const ojson r3 = ojson::parse(
      R"({"k\u00fcy": "x", "n": 10.0, "e": 1e-05, "b": 1e+16, "z": null, "t": true, "l": [1, "\ud83d\ude00"]})");
  EXPECT_EQ(ledger_chain(c2, r3), "169b29371d07e1d43f67bfba746e534770edaf90a0f3062f886c6cc2d8f052dc");
}

TEST(HashChain, UtcIso) {
  EXPECT_EQ(utc_iso(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_iso(1700000000), "2023-11-14T22:13:20Z");
  EXPECT_TRUE(std::regex_match(utc_now_iso(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

}  // namespace
}  // namespace vq9
