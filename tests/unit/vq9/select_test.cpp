// Automatic codec selection: the sniff over a table of small fixtures, the
// text helpers it rests on, the bake-off's ranking and the sample file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "common/errors.h"
#include "common/files.h"
#include "vq9/registry.h"
#include "vq9/select.h"

namespace vq9 {
namespace {

std::string u8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

class SelectTest : public ::testing::Test {
 protected:
  std::string put(const std::string& name, const Bytes& data) {
    fs::path p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }
  TempDir dir;
};

struct FamilyCase {
  const char* name;
  Bytes data;
  const char* family;
  const char* delimiter;  // nullptr: none
};

TEST_F(SelectTest, DetectFamilyFixtureTable) {
  Bytes dicom(128, 'x');
  dicom += "DICM";
  Bytes numpy_dicom = "\x93NUMPY" + Bytes(122, '\0') + "DICM";
  Bytes short_dicom = Bytes(127, 'x') + "DICM";  // 131 bytes: too short
  const FamilyCase cases[] = {
      {"empty", "", "log", nullptr},
      {"binary", Bytes("\x00\x01\x02\xff\xfe\x80\x81", 7), "log", nullptr},
      {"dicom at 128", dicom, "dicom", nullptr},
      {"dicom beats numpy", numpy_dicom, "dicom", nullptr},
      {"131 bytes never dicom", short_dicom, "log", nullptr},
      {"numpy", Bytes("\x93NUMPY\x01\x00", 8), "embed", nullptr},
      {"vcf", "##fileformat=VCFv4.2\n#CHROM\tPOS\n1\t100\n", "vcf", nullptr},
      {"vcf after blanks", "\n  \t\n##fileformat=VCFv4.1\n", "vcf", nullptr},
      {"vcf after bom is not vcf", "\xef\xbb\xbf##fileformat=VCFv4.1\n", "log", nullptr},
      {"multi-line object", "{\n  \"a\": 1,\n  \"b\": [1, 2]\n}\n", "jsondoc", nullptr},
      {"single-line object", "{\"a\": 1}\n", "jsondoc", nullptr},
      {"json lines", "{\"a\": 1}\n{\"a\": 2}\n{\"a\": 3}\n", "ndjson", nullptr},
      {"json lines cut mid-record", "{\"a\": 1}\n{\"a\": 2}\n{\"a\": ", "ndjson", nullptr},
      {"array of objects", "[\n{\"a\": 1},\n{\"a\": 2}\n]\n", "jsondoc", nullptr},
      {"top-level array", "[1, 2, 3]", "jsondoc", nullptr},
      {"NaN and Infinity", "[NaN, Infinity, -Infinity]", "jsondoc", nullptr},
      {"bracketed log is not json", "[2024-01-01 10:00:00] start\n[2024-01-01 10:00:01] stop\n", "log", nullptr},
      {"bracketed csv is a table", "[a],b\n[c],d\n[e],f\n", "table", ","},
      {"two-line csv is a log", "a,b\n1,2\n", "log", nullptr},
      {"csv", "a,b,c\n1,2,3\n4,5,6\n", "table", ","},
      {"csv with crlf", "a,b,c\r\n1,2,3\r\n4,5,6\r\n", "table", ","},
      {"tsv", "a\tb\n1\t2\n3\t4\n", "table", "\t"},
      {"comma/semicolon tie: comma", "a,b;c\nd,e;f\ng,h;i\n", "table", ","},
      {"two tabs beat one comma", "a\tb\tc,d\ne\tf\tg,h\ni\tj\tk,l\n", "table", "\t"},
      {"pipes", "a|b|c\n1|2|3\n4|5|6\n", "table", "|"},
      {"semicolons", "a;b\n1;2\n3;4\n", "table", ";"},
      {"mostly one comma", "a,b\nc,d\ne,f\nno comma\n", "table", ","},
      {"mostly none: skipped", "a,b\nx\ny\nz\n", "log", nullptr},
      {"blank lines ignored", "a,b\n\n\n  \n1,2\n\n3,4\n", "table", ","},
  };
  for (const auto& c : cases) {
    FamilyGuess g = detect_family(put("f", c.data));
    EXPECT_EQ(g.family, c.family) << c.name;
    if (c.delimiter)
      EXPECT_EQ(g.delimiter, std::optional<std::string>(c.delimiter)) << c.name;
    else
      EXPECT_FALSE(g.delimiter) << c.name;
  }
}

TEST_F(SelectTest, MissingFileRaisesFileError) {
  EXPECT_THROW(detect_family((dir.path() / "nope").string()), FileError);
  EXPECT_THROW(auto_select((dir.path() / "nope").string()), FileError);
  EXPECT_THROW(detect_family(dir.path().string()), FileError);
}

TEST(SelectText, DeepNestingIsValidatedWithoutRecursion) {
  std::u32string open(65536, U'[');
  EXPECT_FALSE(is_single_json_value(open));
  EXPECT_FALSE(looks_like_json(open));
  std::u32string closed = open + std::u32string(65536, U']');
  EXPECT_TRUE(is_single_json_value(closed));
  std::u32string objects;
  for (int i = 0; i < 20000; ++i) objects += U"{\"k\":";
  objects += U"1";
  objects += std::u32string(20000, U'}');
  EXPECT_TRUE(is_single_json_value(objects));
}

TEST(SelectText, JsonValueAcceptsExactlyOneValue) {
  struct {
    const char32_t* text;
    bool ok;
  } cases[] = {
      {U"{}", true},
      {U" \t\r\n[] \n", true},
      {U"{\"a\": [1, -2.5e+3, true, false, null, \"x\\u00e9\\n\"]}", true},
      {U"-0", true},
      {U"1e400", true},
      {U"-Infinity", true},
      {U"\"\\ud800\"", true},
      {U"", false},
      {U"{\"a\": 1}{\"a\": 2}", false},
      {U"{\"a\": 1}\n{\"a\": 2}", false},
      {U"[1,]", false},
      {U"{\"a\":1,}", false},
      {U"[01]", false},
      {U"[1.]", false},
      {U"[.5]", false},
      {U"[1e]", false},
      {U"[+1]", false},
      {U"{a: 1}", false},
      {U"{\"a\" 1}", false},
      {U"\"tab\tinside\"", false},
      {U"\"\\x41\"", false},
      {U"\"\\u12g4\"", false},
      {U"[nan]", false},
      {U"[1] \u00a0", false},
      {U"[\"unterminated]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_single_json_value(c.text), c.ok) << u8(c.text);
}

TEST(SelectText, QuotedKeyPatternWithinTheWindow) {
  EXPECT_TRUE(looks_like_json(U"[{\"key\" : 1}, {\"key\": 2"));  // cut document
  EXPECT_TRUE(looks_like_json(U"[x \"k\"\u3000\n:"));            // Unicode whitespace before the colon
  EXPECT_FALSE(looks_like_json(U"[\"\": 1"));                    // empty key
  EXPECT_FALSE(looks_like_json(U"[\"a\nb\": 1"));                // line feed inside
  std::u32string sixty(60, U'k'), sixty_one(61, U'k');
  EXPECT_TRUE(looks_like_json(U"[\"" + sixty + U"\": 1"));
  EXPECT_FALSE(looks_like_json(U"[\"" + sixty_one + U"\": 1"));
  // The match must lie wholly inside the first 384 characters.
  std::u32string pad(379, U' ');
  EXPECT_TRUE(looks_like_json(U"[" + pad + U"\"a\":"));    // the colon is character 384
  EXPECT_FALSE(looks_like_json(U"[" + pad + U" \"a\":"));  // one further
  // A closing quote can open the next candidate.
  EXPECT_TRUE(looks_like_json(U"[\"x\" \"y\": 1"));
}

TEST(SelectText, Utf8ReplacementFollowsMaximalSubparts) {
  EXPECT_EQ(decode_utf8_replace("a\xc3\xa9z"), U"a\u00e9z");
  EXPECT_EQ(decode_utf8_replace("\xe2\x82"), U"\ufffd");                  // cut at the end: one
  EXPECT_EQ(decode_utf8_replace("\xe0\x80"), U"\ufffd\ufffd");            // E0 needs A0..BF
  EXPECT_EQ(decode_utf8_replace("\xed\xa0\x80"), U"\ufffd\ufffd\ufffd");  // no surrogates
  EXPECT_EQ(decode_utf8_replace("\xf0\x9f\x98\x80!"), U"\U0001F600!");
  EXPECT_EQ(decode_utf8_replace("\xf4\x90\x80\x80"), U"\ufffd\ufffd\ufffd\ufffd");
  EXPECT_EQ(decode_utf8_replace("\xe2\x82x"), U"\ufffdx");
  EXPECT_EQ(decode_utf8_replace("\xc0\xaf"), U"\ufffd\ufffd");
}

TEST(SelectText, LinesSplitAtEveryBoundary) {
  auto lines = split_lines(U"a\rb\r\nc\nd\u000be\u000cf\u001cg\u001dh\u001ei\u0085j\u2028k\u2029l\n");
  std::vector<std::u32string> got(lines.begin(), lines.end());
  std::vector<std::u32string> want = {U"a", U"b", U"c", U"d", U"e", U"f", U"g", U"h", U"i", U"j", U"k", U"l"};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(split_lines(U"").empty());
  EXPECT_EQ(split_lines(U"\n").size(), 1u);
  EXPECT_EQ(split_lines(U"x\n\ny").size(), 3u);
  EXPECT_TRUE(is_text_space(0x1f));
  EXPECT_FALSE(is_text_space(0xfeff));
  EXPECT_FALSE(is_text_space(0x200b));
}

TEST(SelectText, DelimiterSniffLimitsAndScores) {
  // Only the first 200 non-blank lines count: 200 comma lines then 400 tab lines.
  std::u32string text;
  for (int i = 0; i < 200; ++i) text += U"a,b\n";
  for (int i = 0; i < 400; ++i) text += U"a\tb\tc\n";
  EXPECT_EQ(detect_delim(text), ',');
  // A mode of zero is skipped even when some lines hold the character; a
  // tie between the counts 0 and 1 goes to the one seen first.
  EXPECT_EQ(detect_delim(U"a;b\nc\nd\ne,f\ng,h\ni,j\nk,l\n"), ',');
  EXPECT_EQ(detect_delim(U"a;b\nc\nd\ne,f\ng,h\ni,j\n"), std::nullopt);
  EXPECT_EQ(detect_delim(U"x\ny\n"), std::nullopt);
  // Pipe counts 1,2,1,2: the mode is 1 (seen first), score 0.5, so the
  // comma's 0.75 stands; a mode of 2 would have scored 1.0.
  EXPECT_EQ(detect_delim(U"a|b,x\nc|d|e,x\nf|g,x\nh|i|j\n"), ',');
}

TEST(SelectBakeOff, TrialRanking) {
  auto pick = [](std::vector<TrialRecord> r) { return pick_trial(std::move(r)).domain; };
  EXPECT_EQ(pick({{1000, "columnar", ","}, {1100, "qcolumnar", ","}}), "qcolumnar");
  EXPECT_EQ(pick({{1000, "columnar", ","}, {1101, "qcolumnar", ","}}), "columnar");
  EXPECT_EQ(pick({{1101, "qcolumnar", ","}}), "qcolumnar");
  EXPECT_EQ(pick({{500, "jsondoc", {}}, {500, "json", {}}}), "json");  // tie: name order
  EXPECT_EQ(pick({{500, "ssh", {}}, {499, "log", {}}}), "log");
  EXPECT_EQ(pick_trial({{7, "qcolumnar", "\t"}}).delimiter, std::optional<std::string>("\t"));
}

// The size from which on a second trial no longer changes the choice: at it
// and above the choice is that at the raw size, one below it another.
TEST(SelectBakeOff, DecidingSizeOfASecondTrial) {
  struct Case {
    TrialRecord settled;
    AutoChoice other;
    uint64_t raw;
    uint64_t bound;
  };
  const std::vector<Case> cases = {
      // qcolumnar at 1100 wins from a columnar trial of 1000 up (1100 <= 1.1 x 1000).
      {{1100, "qcolumnar", ","}, {"columnar", ","}, 5000, 1000},
      // columnar at 1000 wins once qcolumnar is past 1.1 times it.
      {{1000, "columnar", ","}, {"qcolumnar", ","}, 5000, 1101},
      // Equal sizes go to the first name: jsondoc must come in below json.
      {{500, "json", {}}, {"jsondoc", {}}, 800, 500},
      {{500, "jsondoc", {}}, {"json", {}}, 800, 501},
      // A raw size below the switch: every size makes the choice at raw.
      {{500, "json", {}}, {"jsondoc", {}}, 400, 1},
      {{1100, "qcolumnar", ","}, {"columnar", ","}, 900, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settled.domain + " " + std::to_string(c.settled.size) + " / " + c.other.domain);
    const uint64_t b = deciding_size(c.settled, c.other, c.raw);
    EXPECT_EQ(b, c.bound);
    const std::string at_raw = pick_trial({c.settled, {c.raw, c.other.domain, c.other.delimiter}}).domain;
    for (uint64_t size : {b, b + 1, (b + c.raw) / 2, c.raw})
      EXPECT_EQ(pick_trial({c.settled, {size, c.other.domain, c.other.delimiter}}).domain, at_raw) << size;
    if (b > 1) {
      EXPECT_NE(pick_trial({c.settled, {b - 1, c.other.domain, c.other.delimiter}}).domain, at_raw);
    }
  }
}

// Where the second of two trials is given up: from there up to past its raw
// size, every size makes the choice its raw size makes; where that choice is
// the second trial itself, it is packed up to its raw size.
TEST(SelectBakeOff, SecondTrialLimit) {
  struct Case {
    std::optional<TrialRecord> settled;
    AutoChoice other;
    uint64_t raw;
    uint64_t limit;
  };
  const std::vector<Case> cases = {
      // Nothing finished beside it: its raw size.
      {std::nullopt, {"columnar", ","}, 5000, 5000},
      // The queryable trial at 1100 wins once columnar reaches 1000.
      {TrialRecord{1100, "qcolumnar", ","}, {"columnar", ","}, 5000, 1000},
      {TrialRecord{1000, "columnar", ","}, {"qcolumnar", ","}, 5000, 1101},
      {TrialRecord{500, "json", {}}, {"jsondoc", {}}, 800, 500},
      // The settled trial capped at the raw size: only a size below it wins.
      {TrialRecord{800, "json", {}}, {"jsondoc", {}}, 800, 800},
      // The other is the choice at its raw size (its raw size below the
      // settled record): packed up to it.
      {TrialRecord{900, "json", {}}, {"jsondoc", {}}, 800, 800},
      {TrialRecord{1300, "columnar", ","}, {"qcolumnar", ","}, 1000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.other.domain + " " + std::to_string(c.raw));
    const uint64_t limit = second_trial_limit(c.settled, c.other, c.raw);
    EXPECT_EQ(limit, c.limit);
    if (!c.settled) continue;
    const std::string at_raw = pick_trial({*c.settled, {c.raw, c.other.domain, c.other.delimiter}}).domain;
    for (uint64_t size = limit; size <= c.raw + 2; ++size)
      EXPECT_EQ(pick_trial({*c.settled, {size, c.other.domain, c.other.delimiter}}).domain, at_raw) << size;
  }
}

// The raw size from which on two trials of the same bytes rank as their own
// sizes do: every raw size from it up makes that choice, every one below it
// the choice of two equal records (checked at every raw size up to past the
// larger trial).
TEST(SelectBakeOff, RawSizeThatDecidesTwoTrials) {
  struct Case {
    TrialRecord a, b;
    uint64_t from;  // what raw_deciding_size gives
  };
  const std::vector<Case> cases = {
      // The tie winner is also the smaller: no raw size changes the choice.
      {{40, "json", {}}, {60, "jsondoc", {}}, 0},
      {{60, "jsondoc", {}}, {40, "json", {}}, 0},
      {{50, "json", {}}, {50, "jsondoc", {}}, 0},
      // jsondoc smaller: it wins only where the raw size leaves it below json.
      {{40, "jsondoc", {}}, {60, "json", {}}, 41},
      {{40, "log", {}}, {45, "ssh", {}}, 0},
      {{40, "ssh", {}}, {45, "log", {}}, 41},
      // A queryable trial wins ties and anything within 1.1 times the smallest:
      // beside columnar at 100 it loses only once the raw size lets it pass 110.
      {{100, "columnar", ","}, {105, "qcolumnar", ","}, 0},
      {{100, "columnar", ","}, {111, "qcolumnar", ","}, 111},
      {{100, "columnar", ","}, {300, "qcolumnar", ","}, 111},
      {{100, "qcolumnar", ","}, {300, "columnar", ","}, 0},
      // Two queryable: plain size order, the name on ties.
      {{90, "qjson", {}}, {80, "qcolumnar", ","}, 0},
      {{80, "qjson", {}}, {90, "qcolumnar", ","}, 81},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.domain + " " + std::to_string(c.a.size) + " / " + c.b.domain + " " + std::to_string(c.b.size));
    const uint64_t from = raw_deciding_size(c.a, c.b);
    EXPECT_EQ(from, c.from);
    const std::string uncapped = pick_trial({c.a, c.b}).domain;
    const std::string tied = pick_trial({{0, c.a.domain, c.a.delimiter}, {0, c.b.domain, c.b.delimiter}}).domain;
    for (uint64_t raw = 0; raw <= std::max(c.a.size, c.b.size) + 2; ++raw) {
      const std::string at = pick_trial({{std::min(c.a.size, raw), c.a.domain, c.a.delimiter},
                                         {std::min(c.b.size, raw), c.b.domain, c.b.delimiter}})
                                 .domain;
      EXPECT_EQ(at, raw >= from ? uncapped : tied) << raw;
    }
  }
}

TEST_F(SelectTest, SampleIsCutAfterTheLastLineFeed) {
  std::string p = put("s", "aaaa\nbbbb\ncccc\n");
  auto sample = [](const std::string& path, uint64_t cap) { return read_file(newline_slice_to_tmp(path, cap).path()); };
  EXPECT_EQ(sample(p, 12), "aaaa\nbbbb");          // the line feed itself is left out
  EXPECT_EQ(sample(p, 15), "aaaa\nbbbb\ncccc\n");  // exactly cap bytes: the whole file
  EXPECT_EQ(sample(p, 14), "aaaa\nbbbb");
  EXPECT_EQ(sample(put("n", "abcdefghij"), 4), "abcd");   // no line feed
  EXPECT_EQ(sample(put("z", "\nabcdefgh"), 4), "\nabc");  // only at offset 0
  TempFile t = newline_slice_to_tmp(p, 4);
  EXPECT_TRUE(t.path().string().ends_with(".vq9autosel"));
}

// A codec that measures nothing: its encode throws, or asks to end the process.
struct Failing : Codec {
  static inline bool exit_request = false;
  EncodeResult encode(const std::string&, std::optional<int64_t>) override {
    if (exit_request) throw ExitRequest{2};
    throw std::invalid_argument("cannot encode");
  }
  Bytes decode(const StreamMap&) override { return {}; }
};

class SelectPolicyTest : public SelectTest {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    old_tmpdir = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TMPDIR", tmp.path().c_str(), 1);
    Failing::exit_request = false;
    set_codec_override([](const std::string&, const CodecOptions&) { return std::make_unique<Failing>(); });
  }
  void TearDown() override {
    set_codec_override(nullptr);
    if (old_tmpdir)
      setenv("TMPDIR", old_tmpdir->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  size_t temp_files() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) n += e.path().string().ends_with(".vq9autosel");
    return n;
  }
  TempDir tmp;
  std::optional<std::string> old_tmpdir;
};

TEST_F(SelectPolicyTest, CandidatesPoliciesAndTheSampleFile) {
  const std::string table = put("t.csv", "a;b\n1;2\n3;4\n");
  const std::string ndjson = put("j.ndjson", "{\"a\":1}\n{\"a\":2}\n");
  const std::string sshlog = put("s.log", "Jan 1 00:00:00 h sshd[1]: x\n");
  auto choice = [](const AutoChoice& c) { return c.domain + "/" + c.delimiter.value_or("-"); };

  // Every trial fails: the first candidate of the family comes back.
  EXPECT_EQ(choice(auto_select(table)), "columnar/;");
  EXPECT_EQ(choice(auto_select(ndjson)), "json/-");
  EXPECT_EQ(choice(auto_select(sshlog)), "log/-");
  EXPECT_EQ(choice(auto_select(put("e", ""))), "log/-");
  // The query policy takes qcolumnar for a table; JSON lines still bake off.
  EXPECT_EQ(choice(auto_select(table, "query")), "qcolumnar/;");
  EXPECT_EQ(choice(auto_select(ndjson, "query")), "json/-");
  EXPECT_EQ(choice(auto_select(put("d.vcf", "##fileformat=VCFv4.2\n"), "query")), "vcf/-");
  EXPECT_EQ(temp_files(), 0u);

  // An exit request from a trial passes through, and the sample is gone.
  Failing::exit_request = true;
  EXPECT_THROW(auto_select(table), ExitRequest);
  EXPECT_EQ(temp_files(), 0u);
}

}  // namespace
}  // namespace vq9
