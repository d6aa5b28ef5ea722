/*
 * Checks a folder watcher: its age and pattern arguments, its hash-chained ledger and its scan for
 * files that have stopped changing. _log appends one JSON line whose hash covers the previous
 * hash, and verify_ledger follows that chain from CHAIN_SEED. candidates() remembers file sizes
 * between calls on the same Watcher, so a new watcher must scan once before it can list anything.
 * The clock is a replaceable member, which lets the age rule be tested without waiting.
 */
#include "tools/lookout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "common/files.h"
#include "common/hashchain.h"
#include "common/sha256.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) { return vq9::read_file(p); }
// The temporary stream is closed at the end of the statement, so the next line already sees the
// full content. Existing content is replaced.
void spit(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

}  // namespace

TEST(Lookout, ParseAge) {
  // The suffixes are m, h, d and w, and a bare number means seconds. Fractions are allowed: .5h is
  // 0.5 * 3600 = 1800.
  const std::pair<const char*, double> good[] = {{"30m", 1800}, {"7d", 604800}, {"1.5h", 5400}, {"90", 90},
                                                 {"0.4m", 24},  {"2w", 1209600}, {".5h", 1800}, {"0", 0}};
  for (auto [text, secs] : good) EXPECT_DOUBLE_EQ(lookout::parse_age(text), secs) << text;
  // Refused are a missing number, an unknown or upper-case suffix, a sign, a leading space, and
  // values that are not finite, such as 1e999, which overflows a double.
  for (const char* bad : {"", "7D", "10s", "d", "nan", "inf", "-1d", "-5", "1_0", " 7d", "nanm", "1e999"})
    EXPECT_THROW(lookout::parse_age(bad), std::invalid_argument) << bad;
}

TEST(Lookout, WatcherFieldsAndIncludePatterns) {
  vq9::NullSink sink;
  lookout::Watcher w("/tmp/x/./y/", 5, std::string(" *.csv , ,*.log"), false, false, sink);
  EXPECT_EQ(w.root, "/tmp/x/y");
  EXPECT_EQ(w.lpath, "/tmp/x/y/.lookout_ledger.jsonl");
  // Patterns are split at commas and trimmed, and blank pieces are dropped, so three pieces leave
  // two patterns.
  EXPECT_EQ(w.include, (std::vector<std::string>{"*.csv", "*.log"}));
  for (const char* none : {"", ","}) {
    lookout::Watcher v(".", 5, std::string(none), false, false, sink);
    EXPECT_TRUE(v.include.empty());
    EXPECT_EQ(v.root, fs::current_path().string());
  }
}

TEST(Lookout, LedgerChainsAndDetectsTampering) {
  vq9::TempDir dir;
  vq9::NullSink sink;
  lookout::Watcher w(dir.path().string(), 0, std::nullopt, false, false, sink);
  EXPECT_TRUE(w.verify_ledger());  // no ledger yet
  w._log("tier", "{\"file\": \"caf\xc3\xa9 \\\"q\\\".csv\"}");
  w._log("refused", "/abs/\xf0\x9f\x98\x80.log:gate");
  w._log("delete-original", "x.csv:abc");
  EXPECT_TRUE(w.verify_ledger());
  const std::string text = slurp(w.lpath);
  // Stored escaped to ASCII, hashed as the plain UTF-8 text.
  EXPECT_NE(text.find("caf\\u00e9"), std::string::npos);
  EXPECT_NE(text.find("\\ud83d\\ude00"), std::string::npos);
  auto rec = nlohmann::ordered_json::parse(text.substr(0, text.find('\n')));
  EXPECT_EQ(rec["prev"], std::string(vq9::CHAIN_SEED));
  // The hash covers prev, action, detail and time joined by bars. Parsing has already turned the
  // escapes in detail back into UTF-8, the form that was hashed.
  EXPECT_EQ(rec["chain"], vq9::sha256_hex(std::string(vq9::CHAIN_SEED) + "|tier|" + rec["detail"].get<std::string>() +
                                          "|" + rec["at"].get<std::string>()));
  std::vector<std::string> lines;
  for (size_t s = 0, e; (e = text.find('\n', s)) != std::string::npos; s = e + 1) lines.push_back(text.substr(s, e - s));
  ASSERT_EQ(lines.size(), 3u);

  struct Case {
    const char* name;
    std::string content;
    bool ok;
  };
  std::string edited = lines[1];
  edited.replace(edited.find("gate"), 4, "GATE");
  std::string upper = lines[0];
  // The key with its opening quote is 10 characters long and the hash has 64 hex digits, hence the
  // bounds 10 and 74. Only the digits change, so the repeated search keeps finding the same place.
  for (size_t i = upper.find("\"chain\": \"") + 10; i < upper.find("\"chain\": \"") + 74; ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));
  // A record vouches only for those before it, so a ledger cut after a whole record still
  // verifies. Without the middle record, the last one's prev no longer equals the chain value
  // before it.
  const Case cases[] = {
      {"cut after a record", lines[0] + "\n" + lines[1] + "\n", true},
      {"CR LF breaks", lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2], true},
      {"middle record removed", lines[0] + "\n" + lines[2] + "\n", false},
      {"reordered", lines[1] + "\n" + lines[0] + "\n" + lines[2] + "\n", false},
      {"detail edited", lines[0] + "\n" + edited + "\n" + lines[2] + "\n", false},
      {"upper-case chain", upper + "\n", false},
      {"empty file", "", true},
  };
  for (const Case& c : cases) {
    spit(w.lpath, c.content);
    EXPECT_EQ(w.verify_ledger(), c.ok) << c.name;
  }
  // A blank last line is no record: neither append nor check goes on.
  spit(w.lpath, text + "\n");
  EXPECT_ANY_THROW(w.verify_ledger());
  EXPECT_ANY_THROW(w._log("tier", "x"));
  // The refused append must fail before it writes, leaving the file byte for byte as it was.
  EXPECT_EQ(slurp(w.lpath), text + "\n");
}

TEST(Lookout, CandidatesFollowTheStabilityRuleAndSkipTable) {
  vq9::TempDir dir;
  const fs::path r = dir.path();
  fs::create_directories(r / "sub");
  for (const char* n : {"B.csv", "a.csv", "photo.JPG", "notes.txt.gz", ".gz", "data.csv.vq9", "kept.csv",
                        "sub/.lookout_ledger.jsonl", "sub/z.log", ".x.csv.vq9.Ab12Cd.tmp"})
    spit(r / n, "1,2\n");
  spit(r / "kept.csv.vq9", "container");
  spit(r / "empty.csv", "");
  fs::create_symlink("/etc/hostname", r / "outside.txt");
  fs::create_symlink(r / "a.csv", r / "inside.csv");
  vq9::NullSink sink;
  lookout::Watcher w(r.string(), 0, std::nullopt, false, false, sink);
  EXPECT_TRUE(w.candidates().empty());  // the first scan only remembers sizes
  // The bare name .gz has no extension and is listed, while photo.JPG is skipped despite its upper
  // case. kept.csv is left out because its container stands beside it, and the link inside.csv
  // stays because its target is in the tree.
  const std::vector<std::string> want = {(r / ".gz").string(), (r / "B.csv").string(), (r / "a.csv").string(),
                                         (r / "inside.csv").string(), (r / "sub/z.log").string()};
  EXPECT_EQ(w.candidates(), want);
  spit(r / "a.csv", "1,2\n3,4\n");  // grew: held back once
  auto again = w.candidates();
  EXPECT_EQ(std::count(again.begin(), again.end(), (r / "a.csv").string()), 0);
  again = w.candidates();
  EXPECT_EQ(std::count(again.begin(), again.end(), (r / "a.csv").string()), 1);

  lookout::Watcher old(r.string(), 3600, std::string("*.csv"), false, false, sink);
  double now = 0;
  // The clock reads now by reference, so later assignments move this watcher's time.
  old.clock = [&] { return now; };
  fs::last_write_time(r / "B.csv", fs::file_time_type::clock::now());
  // Half a second beyond the required 3600 leaves a margin for rounding between the clocks.
  now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600.5;
  old.candidates();
  auto listed = old.candidates();
  EXPECT_NE(std::find(listed.begin(), listed.end(), (r / "B.csv").string()), listed.end());
  EXPECT_EQ(std::find(listed.begin(), listed.end(), (r / "sub/z.log").string()), listed.end());  // not included
  // The clock now stands about an hour before the files were written, so their ages are negative
  // and none is old enough.
  now -= 7200;  // every file younger than an hour
  EXPECT_TRUE(old.candidates().empty());
}
