/*
 * Tests the sshd log codec from its small parts up to whole files: the prefix matcher, the
 * template matcher, the CSV loader, then encoding and decoding. The usual path is to encode lines
 * with a codec that may hold templates, copy its streams into a new codec built without any, and
 * compare the result with the input byte for byte. The "flags" stream steers decoding with one
 * byte per line: 0 for verbatim, 1 for a parsed prefix with a raw message, 2 for a parsed prefix
 * with a template. The other streams hold entries just for the lines that need them, so one wrong
 * flag shifts what later lines read. Tests over real logs skip themselves when no corpus directory
 * is configured.
 */
#include "codecs/authtrail/authtrail.h"

#include <gtest/gtest.h>

#include <optional>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/files.h"

namespace {

using authtrail::Authtrail;
using authtrail::TemplatePattern;
using vq9::Bytes;
using vq9::StreamMap;

// The order matters here: EmptyInputsAndLineFeeds compares this list with the names in the order
// encode produced them.
const std::vector<std::string> kStreamNames = {"meta",  "templates", "flags",        "months", "days",    "times",
                                               "hosts", "pids",      "template_ids", "vars",   "rawmsgs", "verbatim"};

// Taking ints lets a test write bytes above 127, such as 0x80, without a narrowing error in the
// braces.
std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// A codec whose templates come from CSV text written to a private file.
Authtrail codec_with(const std::string& csv_text) {
  // The codec is constructed in the return statement, while dir is still in scope, so the
  // constructor can read the CSV before the directory object is destroyed.
  vq9::TempDir dir;
  auto path = dir.path() / "templates.csv";
  vq9::write_file_atomic(path, csv_text);
  return Authtrail(path.string());
}

// Decoding with a fresh object built without a template file, from copies
// of the streams, as the pipeline does.
Bytes fresh_decode(const StreamMap& streams) {
  // Decoding a copy leaves the caller's map as it was, which lets a test decode the same streams
  // twice and compare the answers.
  StreamMap copy;
  for (const auto& [name, data] : streams) copy.set(name, Bytes(data));
  // This codec has no templates of its own, so a templated line can only be rebuilt from the texts
  // in the "templates" stream.
  Authtrail fresh;
  return fresh.decode(copy);
}

// Builds the expected text: n lines get n - 1 line feeds between them, plus one at the end if
// trailing_nl is set. {"a", "b"} with true gives "a\nb\n", and an empty list with true gives a
// lone "\n".
Bytes joined(const std::vector<std::string>& lines, bool trailing_nl) {
  Bytes out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  if (trailing_nl) out += '\n';
  return out;
}

// Gives nothing unless the variable is set, is not empty and names a directory that has a "logs"
// directory inside; the corpus tests turn that into a skip rather than a failure.
std::optional<std::string> corpus_dir() {
  const char* c = std::getenv("VQ9_CORPUS");
  if (!c || !*c || !std::filesystem::is_directory(std::string(c) + "/logs")) return std::nullopt;
  return std::string(c) + "/logs";
}

// The header row counts as a template because its first field, "EventId", begins with E. It takes
// index 0, so E1 to E4 sit at indices 1 to 4, the numbers that the "template_ids" checks rely on.
const char* kSshCsv =
    "EventId,EventTemplate\n"
    "E1,Accepted password for <*> from <*> port <*> ssh2\n"
    "E2,Invalid user <*> from <*>\n"
    "E3,Connection closed by <*> [preauth]\n"
    "E4,Server listening on 0.0.0.0 port 22.\n";

TEST(AuthtrailPrefix, AcceptsOnlyTheSyslogSshdForm) {
  struct Case {
    std::string line;
    bool match;
    std::string host, pid, message;
  };
  // The space after the colon is required even when the message is empty, and a second space there
  // belongs to the message. A trailing carriage return also stays in the message. The matcher
  // accepts a pid such as "007"; whether it can be stored as a number is decided later, by the
  // encoder.
  const std::vector<Case> cases = {
      {"Dec 10 06:55:46 LabSZ sshd[24200]: Invalid user x", true, "LabSZ", "24200", "Invalid user x"},
      {"Aug  8 13:14:26 zeus sshd[12843]: hi", true, "zeus", "12843", "hi"},  // day " 8"
      {"Dec 10 06:55:46 LabSZ sshd[1]: ", true, "LabSZ", "1", ""},            // empty message
      {"Dec 10 06:55:46 a.b-c:d sshd[007]: x\r", true, "a.b-c:d", "007", "x\r"},
      {"Dec 10 06:55:46 h\xe9st sshd[5]: m", true, "h\xe9st", "5", "m"},  // high bytes are not space
      {"Dec  10 06:55:46 h sshd[5]: m", false, "", "", ""},               // extra space
      {"Dec 10  06:55:46 h sshd[5]: m", false, "", "", ""},
      {"Dec 10 06:55:46  h sshd[5]: m", false, "", "", ""},
      {"Dec 10 06:55:46 h  sshd[5]: m", false, "", "", ""},
      {"Dec 10 06:55:46 h sshd[5]:  m", true, "h", "5", " m"},
      {"x Dec 10 06:55:46 h sshd[5]: m", false, "", "", ""},  // text before the month
      {"dec 10 06:55:46 h sshd[5]: m", false, "", "", ""},
      {"DEC 10 06:55:46 h sshd[5]: m", false, "", "", ""},
      {"Dec 1x 06:55:46 h sshd[5]: m", false, "", "", ""},
      {"Dec 10 6:55:46 h sshd[5]: m", false, "", "", ""},
      {"Dec 10 06:55:46 h sshd[]: m", false, "", "", ""},
      {"Dec 10 06:55:46 h sshd[5a]: m", false, "", "", ""},
      {"Dec 10 06:55:46 h sshd[5]:m", false, "", "", ""},
      {"Dec 10 06:55:46 h su[5]: m", false, "", "", ""},
      {"Dec 10 06:55:46 h\xa0x sshd[5]: m", false, "", "", ""},  // 0xA0 is white space
      {"Dec 10 06:55:46 h\x1fx sshd[5]: m", false, "", "", ""},
      {"Dec 10 06:55:46  sshd[5]: m", false, "", "", ""},      // empty host
      {"Dec 10 06:55:46 h sshd[\xb2]: m", false, "", "", ""},  // superscript two is no digit here
      {"Dec 10 06:55:46", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto p = authtrail::match_prefix(c.line);
    ASSERT_EQ(p.has_value(), c.match) << c.line;
    // A refused line has no fields to compare, and reading through the empty optional would be
    // undefined.
    if (!p) continue;
    EXPECT_EQ(p->host, c.host) << c.line;
    EXPECT_EQ(p->pid, c.pid) << c.line;
    EXPECT_EQ(p->message, c.message) << c.line;
    // Month, day and time are 3 + 2 + 8 characters, which with two spaces make the first 15 of the
    // line. For "Aug  8" this holds only if the day keeps its leading space as " 8".
    EXPECT_EQ(std::string(p->month) + " " + std::string(p->day) + " " + std::string(p->time), c.line.substr(0, 15));
  }
}

TEST(AuthtrailPrefix, LineKindsOnEncode) {
  Authtrail codec;
  // A pid goes into the stream as a number, so one whose digits would not come back the same has
  // to make the line verbatim: "012843" would return as "12843". 18446744073709551615 is 2^64 - 1,
  // the largest value that fits in 64 bits, and the next line is one above it.
  std::vector<std::string> lines = {
      "Aug  8 13:14:26 zeus sshd[12843]: hi",   // two-space day: structured
      "Aug  8 13:14:26 zeus sshd[012843]: hi",  // leading zero pid: verbatim
      "Aug  8 13:14:26 zeus sshd[0]: hi",       // a lone zero is its own form
      "Aug  8 13:14:26 zeus sshd[18446744073709551615]: max",
      "Aug  8 13:14:26 zeus sshd[18446744073709551616]: too big for the varint reader",
      "Aug  8 13:14:26 zeus su[1]: not sshd",
  };
  auto res = codec.encode_lines(lines, true);
  EXPECT_EQ(res.streams.at("flags"), bytes_of({1, 0, 1, 1, 0, 0}));
  // Only the three structured lines add a day. The literal is split after \x20 because a hex
  // escape takes in all hex digits that follow, so "\x208" would be read as one escape.
  EXPECT_EQ(res.streams.at("days"),
            "\x20"
            "8\n 8\n 8");
  EXPECT_EQ(res.streams.at("rawmsgs"), "hi\nhi\nmax");
  // No templates are loaded, so nothing can be templated, and the three structured and three
  // verbatim lines add up to six.
  EXPECT_EQ(res.stats.dump(), R"({"lines":6,"templated":0,"structured_raw":3,"verbatim":3})");
  EXPECT_EQ(fresh_decode(res.streams), joined(lines, true));
}

TEST(AuthtrailMatcher, SlotsShortestFirstAnchoredAtBothEnds) {
  struct Case {
    std::string tmpl, msg;
    std::optional<std::vector<std::string>> slots;
  };
  using V = std::vector<std::string>;
  // Two cases traced: for "<*>-<*>-end" on "a-b-c-end", the first slot stops at the first "-", and
  // since "-end" must sit at the end of the message, the second slot is left with "b-c". For
  // "<*>ab<*>" on "abab1", the first slot starts at 0, so the search for "ab" starts at 1 and
  // finds it at 2, giving the slots "ab" and "1".
  const std::vector<Case> cases = {
      {"Invalid user <*> from <*>", "Invalid user bob from 1.2.3.4", V{"bob", "1.2.3.4"}},
      // The literal between the slots occurs twice: the first slot stops at
      // its first occurrence and the last slot takes the rest.
      {"<*> from <*>", "a from b from c", V{"a", "b from c"}},
      {"x <*> y <*>", "x 1 y 2 y 3", V{"1", "2 y 3"}},
      {"<*>-<*>-end", "a-b-c-end", V{"a", "b-c"}},
      // Slots take at least one char.
      {"a<*>b", "ab", std::nullopt},
      {"<*><*>", "xyz", V{"x", "yz"}},
      {"<*><*>", "x", std::nullopt},
      {"<*>", "", std::nullopt},
      {"<*>aa", "aaa", V{"a"}},
      {"<*>aa", "aa", std::nullopt},
      {"a<*>a", "aa", std::nullopt},
      {"a<*>a", "aba", V{"b"}},
      // The literal search starts one char after the slot begins.
      {"<*>ab<*>", "abab1", V{"ab", "1"}},
      // Literal parts are exact, case included; no regex meaning.
      {"Port <*>.", "Port 22.", V{"22"}},
      {"Port <*>.", "Port 22x", std::nullopt},
      {"port <*>", "Port 22", std::nullopt},
      {"a.b(c)[d]$ <*>", "a.b(c)[d]$ z", V{"z"}},
      // No slot: the whole message must equal the text.
      {"Bye Bye [preauth]", "Bye Bye [preauth]", V{}},
      {"Bye Bye [preauth]", "Bye Bye [preauth]\r", std::nullopt},
      {"", "", V{}},
      // "<*" before a slot is literal.
      {"<*<*>", "<*q", V{"q"}},
      {"<*>*>", "a*>", V{"a"}},
  };
  for (const auto& c : cases) {
    TemplatePattern pat(c.tmpl);
    // The slots come back as string_views, which own no text, so they are turned into strings
    // before the comparison.
    std::vector<std::string_view> slots;
    bool ok = pat.match(c.msg, slots);
    ASSERT_EQ(ok, c.slots.has_value()) << c.tmpl << " / " << c.msg;
    if (ok) {
      EXPECT_EQ(std::vector<std::string>(slots.begin(), slots.end()), *c.slots) << c.tmpl << " / " << c.msg;
    }
  }
}

// The matcher against a backtracking regex with lazy "(.+?)" slots, on random
// templates and messages over a small alphabet where literals repeat often.
TEST(AuthtrailMatcher, SameAnswerAsBacktrackingSearch) {
  // The fixed seed makes a failing iteration come back on the next run.
  std::mt19937 rng(1234);
  const std::string alphabet = "ab ";
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  int matched = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    // The template and the regex are built side by side from the same pieces: a slot, "a" and a
    // slot give "<*>a<*>" and "^(.+?)a(.+?)$". The anchors make regex_search accept whole messages
    // only, as the matcher does.
    std::string tmpl, re = "^";
    int pieces = 1 + pick(5);
    for (int i = 0; i < pieces; ++i) {
      if (pick(3) == 0) {
        tmpl += "<*>";
        re += "(.+?)";
      } else {
        // The character goes into the regex unescaped, which is correct only while the alphabet
        // holds no regex metacharacters.
        char c = alphabet[pick(3)];
        tmpl += c;
        re += c;
      }
    }
    re += "$";
    std::regex rx(re);
    TemplatePattern pat(tmpl);
    for (int m = 0; m < 20; ++m) {
      std::string msg;
      // Lengths run from 0 to 8, so empty messages and ones too short for their template are tried
      // as well.
      int len = pick(9);
      for (int i = 0; i < len; ++i) msg += alphabet[pick(3)];
      std::smatch sm;
      bool want = std::regex_search(msg, sm, rx);
      std::vector<std::string_view> slots;
      bool got = pat.match(msg, slots);
      ASSERT_EQ(got, want) << "'" << tmpl << "' on '" << msg << "'";
      if (!want) continue;
      ++matched;
      // Group 0 of a regex match is the whole text, hence one more group than there are slots.
      ASSERT_EQ(slots.size() + 1, sm.size());
      for (size_t g = 1; g < sm.size(); ++g)
        ASSERT_EQ(slots[g - 1], sm.str(g)) << "'" << tmpl << "' on '" << msg << "'";
    }
  }
  // Guards against a run that proves little: of the 60,000 template and message pairs, more than
  // 1,000 must match and so have their slots compared.
  EXPECT_GT(matched, 1000);
}

TEST(AuthtrailMatcher, FirstTemplateWinsAndNulSlotsDoNotCount) {
  // This CSV has no header row, so E1 is index 0. The templates go from narrow to wide, and a
  // message that fits the first one also fits the two after it, so the index shows which was tried
  // first.
  Authtrail codec = codec_with(
      "E1,user <*> from <*>\n"
      "E2,user <*>\n"
      "E3,<*>\n");
  auto m = codec.match_template("user bob from 10.0.0.1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->index, 0u);
  EXPECT_EQ(m->vars, (std::vector<std::string>{"bob", "10.0.0.1"}));
  // Without " from " in the message the first template fails, and the second takes it before the
  // catch-all third can.
  m = codec.match_template("user bob");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->index, 1u);
  // A slot text holding NUL comes back split, so no template counts for it.
  EXPECT_FALSE(codec.match_template(std::string("user b\0b", 8)));
  EXPECT_FALSE(codec.match_template(std::string("x\0", 2)));

  Authtrail lone = codec_with("E1,user <*>\n");
  // The length 35 is the 27-character prefix plus the 8 bytes of the message; without it the
  // string would end at the NUL.
  std::vector<std::string> lines = {std::string("Dec 10 06:55:46 h sshd[5]: user b\0b", 35),
                                    "Dec 10 06:55:46 h sshd[5]: user bob"};
  auto res = lone.encode_lines(lines, false);
  // The first line keeps its parsed prefix but falls back to a raw message, as the only template
  // would put the NUL in a slot. NUL separates slot texts in the "vars" stream, so such a slot
  // would read back as two.
  EXPECT_EQ(res.streams.at("flags"), bytes_of({1, 2}));
  EXPECT_EQ(res.streams.at("rawmsgs"), std::string("user b\0b", 8));
  EXPECT_EQ(fresh_decode(res.streams), joined(lines, false));

  // A NUL in the literal text is fine: only slot texts are split.
  Authtrail nul_lit = codec_with(std::string("E1,a\0<*>\n", 9));
  auto nm = nul_lit.match_template(std::string("a\0z", 3));
  ASSERT_TRUE(nm);
  EXPECT_EQ(nm->vars, std::vector<std::string>{"z"});
}

TEST(AuthtrailMatcher, FillTemplate) {
  // The first template splits into the parts "a ", " b " and " c". Filling writes the first part,
  // then each variable followed by the next part, so the single variable "1" gives "a " + "1" + "
  // b ".
  Authtrail codec = codec_with("E1,a <*> b <*> c\nE2,plain\n");
  using V = std::vector<std::string>;
  EXPECT_EQ(codec.fill_template(0, V{"1", "2"}), "a 1 b 2 c");
  EXPECT_EQ(codec.fill_template(0, V{"1", "2", "3"}), "a 1 b 2 c");  // extra vars ignored
  EXPECT_EQ(codec.fill_template(0, V{"1"}), "a 1 b ");               // parts after the last filled slot dropped
  EXPECT_EQ(codec.fill_template(0, V{}), "a ");
  EXPECT_EQ(codec.fill_template(1, V{"x"}), "plain");
  // Two templates are loaded, so index 2 is the first one out of range.
  EXPECT_THROW(codec.fill_template(2, V{}), std::out_of_range);
}

TEST(AuthtrailTemplates, CsvLoader) {
  const std::string csv =
      "EventId,EventTemplate\r\n"  // header: template 0
      "E1,  Accepted <*> \t\r\n"   // stripped
      "X2,skipped: first field must begin with E\r\n"
      "e3,skipped: lower-case e\r\n"
      "E4\r\n"                                                // one field: skipped
      "\r\n"                                                  // blank line
      "E5,\"quoted, with comma and \"\"quotes\"\"\",extra\r"  // bare CR line end
      "E6,\"two\nlines <*>\"\n"                               // line feed inside: left out
      "E7,caf\xc3\xa9 <*>\n"                                  // U+00E9 is kept as one byte
      "E8,price \xe2\x82\xac<*>\n"                            // U+20AC cannot match: left out
      "E9,\xe3\x80\x80wide space\xc2\xa0\n"                   // U+3000 and U+00A0 stripped
      "E10,a\"b,c\n"                                          // quote inside an unquoted field
      "E11,\"x\"y,z\n"                                        // text after a closing quote
      "Emptyish,\n"                                           // empty template text
      "E12,\"unterminated <*>";
  // parse_csv keeps the records that parse_templates later drops, so positions count them too:
  // "E4" is record 4, the blank line is an empty record at 5, and E5 is at 6. E5 ends at a bare
  // carriage return, without which E6 would run on into its last field.
  auto recs = authtrail::parse_csv(csv);
  ASSERT_GE(recs.size(), 6u);
  EXPECT_EQ(recs[4], std::vector<std::string>{"E4"});
  EXPECT_TRUE(recs[5].empty());
  EXPECT_EQ(recs[6], (std::vector<std::string>{"E5", "quoted, with comma and \"quotes\"", "extra"}));
  EXPECT_EQ(recs[7], (std::vector<std::string>{"E6", "two\nlines <*>"}));

  // A record becomes a template if it has a second field and its first begins with a capital E, so
  // "Emptyish" qualifies with an empty text. A text with a line feed cannot be kept, because texts
  // are joined by line feeds in the "templates" stream. An unterminated quote runs to the end of
  // the input.
  auto t = authtrail::parse_templates(csv);
  std::vector<std::string> texts;
  for (const auto& x : t) texts.push_back(x.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"EventTemplate", "Accepted <*>", "quoted, with comma and \"quotes\"",
                                             "caf\xe9 <*>", "wide space", "a\"b", "xy", "", "unterminated <*>"}));
  EXPECT_EQ(t[3].pattern.slot_count(), 1u);

  // A byte-order mark stays part of the first field, so that record is skipped.
  EXPECT_TRUE(authtrail::parse_templates("\xef\xbb\xbf"
                                         "E1,x\n")
                  .empty());
  // The CSV is read as UTF-8, in which the byte 0xFF cannot occur, and this is reported rather
  // than the record being skipped.
  EXPECT_THROW(authtrail::parse_templates("E1,\xff\n"), std::invalid_argument);
  // A path that cannot be read fails in the constructor, before any encoding starts.
  EXPECT_THROW(Authtrail(std::string("/nonexistent/templates.csv")), vq9::FileError);
  EXPECT_TRUE(Authtrail(std::string()).templates.empty());
}

TEST(AuthtrailTemplates, NoTemplateRecordsMeansRawMessages) {
  // Neither first field begins with E, so even the header is no template here and the list stays
  // empty.
  Authtrail codec = codec_with("id,text\nX1,a <*>\n");
  EXPECT_TRUE(codec.templates.empty());
  auto res = codec.encode_lines({"Dec 10 06:55:46 h sshd[5]: a b"}, false);
  // The prefix is still parsed without templates; just the message is stored as it is.
  EXPECT_EQ(res.streams.at("flags"), bytes_of({1}));
  EXPECT_EQ(res.streams.at("templates"), "");
}

TEST(AuthtrailTemplates, HeaderIsTemplateZeroAndSlotlessTemplatesStoreEmptyEntries) {
  Authtrail codec = codec_with(kSshCsv);
  ASSERT_EQ(codec.template_strs.size(), 5u);
  EXPECT_EQ(codec.template_strs[0], "EventTemplate");
  std::vector<std::string> lines = {
      "Dec 10 06:55:46 h sshd[5]: Server listening on 0.0.0.0 port 22.",
      "Dec 10 06:55:47 h sshd[6]: Invalid user bob from 1.2.3.4",
      "Dec 10 06:55:48 h sshd[7]: Server listening on 0.0.0.0 port 22.",
  };
  auto res = codec.encode_lines(lines, true);
  EXPECT_EQ(res.streams.at("template_ids"), bytes_of({4, 2, 4}));
  EXPECT_EQ(res.streams.at("vars"), std::string("\nbob\0"
                                                "1.2.3.4\n",
                                                13));
  // The full list is written, including the templates no line used, so that the indices 4 and 2
  // point at the same texts when decoding.
  EXPECT_EQ(res.streams.at("templates"),
            "EventTemplate\nAccepted password for <*> from <*> port <*> ssh2\nInvalid user <*> from <*>\n"
            "Connection closed by <*> [preauth]\nServer listening on 0.0.0.0 port 22.");
  EXPECT_EQ(fresh_decode(res.streams), joined(lines, true));
}

TEST(AuthtrailTemplates, EmptyTemplateStream) {
  // A list of one empty template writes the same bytes as no templates; a
  // message-less prefixed line is then templated.
  Authtrail one_empty = codec_with("E1,   \n");
  // The three spaces are stripped, which leaves a template with an empty text rather than no
  // template.
  ASSERT_EQ(one_empty.template_strs, std::vector<std::string>{""});
  const std::string line = "Dec 10 06:55:46 h sshd[5]: ";
  auto res = one_empty.encode_lines({line, line + "x"}, false);
  EXPECT_EQ(res.streams.at("templates"), "");
  // The empty message equals the empty template, giving 2; the message "x" does not, giving 1.
  EXPECT_EQ(res.streams.at("flags"), bytes_of({2, 1}));
  EXPECT_EQ(fresh_decode(res.streams), line + "\n" + line + "x");

  // Decoding an empty "templates" stream gives one empty template text.
  Authtrail fresh;
  fresh.decode(res.streams);
  EXPECT_EQ(fresh.template_strs, std::vector<std::string>{""});
}

TEST(AuthtrailStreams, EmptyInputsAndLineFeeds) {
  vq9::TempDir dir;
  // Each call overwrites the same file and encodes it with a new codec without templates, so no
  // state passes from one case to the next.
  auto encode_file = [&](const std::string& content, std::optional<int64_t> max_lines = std::nullopt) {
    auto p = dir.path() / "in.log";
    vq9::write_file_atomic(p, content);
    return Authtrail().encode(p.string(), max_lines);
  };
  auto r = encode_file("");
  std::vector<std::string> names;
  for (const auto& [name, data] : r.streams) names.push_back(name);
  EXPECT_EQ(names, kStreamNames);
  // "meta" holds the line count and then a flag for a final line feed. An empty file counts as one
  // empty line without a line feed, {1, 0}, which keeps it apart from a file holding just "\n",
  // {1, 1}.
  EXPECT_EQ(r.streams.at("meta"), bytes_of({1, 0}));
  EXPECT_EQ(r.streams.at("flags"), bytes_of({0}));
  for (const auto& n : kStreamNames)
    if (n != "meta" && n != "flags") {
      EXPECT_EQ(r.streams.at(n), "") << n;
    }
  EXPECT_EQ(r.stats.dump(), R"({"lines":1,"templated":0,"structured_raw":0,"verbatim":1})");
  // The result's data is the text that was really encoded, which max_lines can make shorter than
  // the file.
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(fresh_decode(r.streams), "");

  r = encode_file("\n");
  EXPECT_EQ(r.streams.at("meta"), bytes_of({1, 1}));
  EXPECT_EQ(r.streams.at("flags"), bytes_of({0}));
  EXPECT_EQ(fresh_decode(r.streams), "\n");

  r = encode_file("word\n");
  EXPECT_EQ(r.streams.at("meta"), bytes_of({1, 1}));
  EXPECT_EQ(r.streams.at("verbatim"), "word");

  // max_lines: 0 keeps nothing but the trailing flag; negative counts drop
  // lines from the end; a count at or above the line count keeps everything.
  const std::string text = "a\nb\r\nc\n";
  struct Cut {
    int64_t max_lines;
    std::string data;
    int meta_count;
  };
  // The text has the lines "a", "b\r" and "c" and ends with a line feed. A limit of -1 keeps 3 - 1
  // = 2 lines, -3 keeps none, and -99 stops at none rather than going below zero. With no lines
  // left the data is still "\n", since the trailing flag comes from the whole text.
  for (const Cut& c : std::vector<Cut>{{0, "\n", 0},
                                       {1, "a\n", 1},
                                       {2, "a\nb\r\n", 2},
                                       {3, text, 3},
                                       {99, text, 3},
                                       {-1, "a\nb\r\n", 2},
                                       {-3, "\n", 0},
                                       {-99, "\n", 0}}) {
    r = encode_file(text, c.max_lines);
    EXPECT_EQ(r.data, c.data) << c.max_lines;
    EXPECT_EQ(r.streams.at("meta"), bytes_of({c.meta_count, 1})) << c.max_lines;
    EXPECT_EQ(fresh_decode(r.streams), c.data) << c.max_lines;
  }
  // The source has no final line feed, so the cut text has none either, although "a" was followed
  // by one.
  r = encode_file("a\nb", 1);
  EXPECT_EQ(r.data, "a");
  r = encode_file("", 0);
  EXPECT_EQ(r.data, "");
  // A limit of 0 drops even the single empty line of an empty file, so the count is 0 here and not
  // 1.
  EXPECT_EQ(r.streams.at("meta"), bytes_of({0, 0}));
  EXPECT_THROW(Authtrail().encode((dir.path() / "missing").string()), vq9::FileError);
}

TEST(AuthtrailStreams, EncodeLinesRefusesLineFeeds) {
  // Entries in the text streams are joined by line feeds, so a line that holds one could not be
  // told from two lines when decoding.
  EXPECT_THROW(Authtrail().encode_lines({"a\nb"}, false), std::invalid_argument);
}

TEST(AuthtrailDecode, UsesOwnTemplatesWithoutTheStreamAndReplacesThemWithIt) {
  Authtrail codec = codec_with(kSshCsv);
  auto res = codec.encode_lines({"Dec 10 06:55:47 h sshd[6]: Invalid user bob from 1.2.3.4"}, false);
  StreamMap no_templates;
  for (const auto& [name, data] : res.streams)
    if (name != "templates") no_templates.set(name, data);
  EXPECT_EQ(codec.decode(no_templates), "Dec 10 06:55:47 h sshd[6]: Invalid user bob from 1.2.3.4");
  // A codec with neither its own templates nor the stream has no text for the stored index, and
  // that is raised as out of range.
  EXPECT_THROW(Authtrail().decode(no_templates), std::out_of_range);

  StreamMap other = res.streams;
  other.set("templates", "Z\nZ\nuser=<*> host=<*>");
  EXPECT_EQ(codec.decode(other), "Dec 10 06:55:47 h sshd[6]: user=bob host=1.2.3.4");
  // Decoding has replaced the codec's five texts with the three from the stream.
  EXPECT_EQ(codec.template_strs.size(), 3u);
  // Encoding afterwards still writes the texts its indices refer to.
  auto again = codec.encode_lines({"Dec 10 06:55:47 h sshd[6]: Invalid user bob from 1.2.3.4"}, false);
  EXPECT_EQ(again.streams.at("templates"), res.streams.at("templates"));
}

TEST(AuthtrailDecode, MalformedStreamsRaise) {
  Authtrail codec = codec_with(kSshCsv);
  // One line of each kind, so the valid streams include meta {3, 0}, flags {2, 1, 0}, pids {6, 7}
  // and the single template index 2. The damaged values below are small changes to these.
  auto good = codec
                  .encode_lines({"Dec 10 06:55:47 h sshd[6]: Invalid user bob from 1.2.3.4",
                                 "Dec 10 06:55:48 h sshd[7]: raw text", "plain"},
                                false)
                  .streams;
  // Proves that the undamaged streams decode, so an exception further down comes from the one
  // stream that was changed.
  ASSERT_EQ(fresh_decode(good),
            "Dec 10 06:55:47 h sshd[6]: Invalid user bob from 1.2.3.4\n"
            "Dec 10 06:55:48 h sshd[7]: raw text\nplain");
  struct Case {
    std::string stream;
    std::optional<Bytes> value;  // nothing: the stream is removed
  };
  // The meta cases cover a missing trailing flag, varints that never end or exceed 64 bits, and a
  // count of 4 against three flags. The others leave a stream one entry short: "Dec" serves one of
  // two prefixed lines, and a second 2 in "flags" asks for a template index that is not there.
  // Index 5 is one past the five texts, and 0x87 announces a further varint byte that is missing.
  const std::vector<Case> cases = {
      {"meta", std::nullopt},
      {"meta", ""},
      {"meta", bytes_of({3})},
      {"meta", bytes_of({0x80})},
      {"meta", Bytes(11, '\x80')},
      {"meta", bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0})},
      {"meta", bytes_of({4, 0})},
      {"flags", bytes_of({2, 1})},
      {"flags", bytes_of({2, 2, 0})},
      {"months", "Dec"},
      {"hosts", "h"},
      {"pids", bytes_of({6})},
      {"pids", bytes_of({6, 0x87})},
      {"template_ids", ""},
      {"template_ids", bytes_of({5})},
      {"template_ids", bytes_of({0xFF})},
      {"rawmsgs", std::nullopt},
      {"verbatim", std::nullopt},
      {"flags", bytes_of({0, 0, 0})},
      {"vars", std::nullopt},
  };
  for (const auto& c : cases) {
    // The named stream is left out of the copy and put back only if the case has a value, so an
    // empty optional tests its absence.
    StreamMap bad;
    for (const auto& [name, data] : good)
      if (name != c.stream) bad.set(name, data);
    if (c.value) bad.set(c.stream, *c.value);
    EXPECT_THROW(fresh_decode(bad), std::exception) << c.stream;
  }
}

// Random damage to valid streams: decode either rebuilds something or raises
// one of the documented kinds, never anything worse (the sanitizer build checks).
TEST(AuthtrailDecode, DamagedStreamsNeverCrash) {
  Authtrail codec = codec_with(kSshCsv);
  std::vector<std::string> lines;
  // Each round adds one templated, one raw and one verbatim line, so none of the streams is empty
  // at the start and each can be damaged.
  for (int i = 0; i < 30; ++i) {
    lines.push_back("Dec 10 06:55:4" + std::to_string(i % 10) + " h sshd[" + std::to_string(100 + i) +
                    "]: Invalid user u" + std::to_string(i) + " from 1.2.3." + std::to_string(i));
    lines.push_back("Dec 10 06:55:46 h sshd[9]: free text " + std::to_string(i));
    lines.push_back("noise " + std::to_string(i));
  }
  const StreamMap good = codec.encode_lines(lines, true).streams;
  std::mt19937 rng(99);
  for (int iter = 0; iter < 3000; ++iter) {
    StreamMap bad = good;
    auto it = bad.begin() + static_cast<long>(rng() % bad.size());
    Bytes& b = it->second;
    // Four kinds of damage: overwrite a byte, shorten the stream, insert a byte, or overwrite with
    // a byte that has a meaning in the format. Those last ones are the flag values 0 to 2, the
    // line feed, NUL, and 0x80, which marks a varint as continuing.
    switch (rng() % 4) {
      case 0:
        if (!b.empty()) b[rng() % b.size()] = static_cast<char>(rng());
        break;
      case 1:
        // The new length is a remainder of the old one, so at least one byte goes; the check for
        // an empty stream avoids a modulo by zero.
        b.resize(b.empty() ? 0 : rng() % b.size());
        break;
      case 2:
        b.insert(b.begin() + static_cast<long>(b.empty() ? 0 : rng() % b.size()), static_cast<char>(rng()));
        break;
      default:
        if (!b.empty()) b[rng() % b.size()] = static_cast<char>(std::vector<int>{0, 1, 2, '\n', 0x80}[rng() % 5]);
    }
    // Refused, or decoded the same way by any fresh codec: never a result
    // that depends on the decoding object.
    auto attempt = [&bad]() -> std::optional<Bytes> {
      // Just the two documented exception types count as a refusal; another type leaves the lambda
      // and fails the test.
      try {
        return fresh_decode(bad);
      } catch (const std::invalid_argument&) {
      } catch (const std::out_of_range&) {
      }
      return std::nullopt;
    };
    const std::optional<Bytes> first = attempt();
    // Each attempt uses a new codec. Two refusals are equal as empty optionals, so this fails only
    // if one attempt decodes and the other does not, or if their bytes differ.
    ASSERT_EQ(attempt(), first) << iter;
  }
}

std::string random_line(std::mt19937& rng, const std::vector<std::string>& messages) {
  auto pick = [&](size_t n) { return rng() % n; };
  const std::string months[] = {"Jan", "Dec", "Aug"};
  // Cases 2 and 3 both reach the default branch, so about half of the lines have a well-formed
  // prefix.
  switch (pick(4)) {
    case 0: {  // random bytes except the line feed
      std::string s(pick(20), '\0');
      // Line feeds are drawn again because encode_lines refuses a line that contains one.
      for (auto& c : s) {
        do c = static_cast<char>(rng());
        while (c == '\n');
      }
      return s;
    }
    case 1: {  // a bare byte soup from a tiny alphabet that hits the prefix often
      // The length 21 is given because the alphabet has a NUL inside, where a plain C string would
      // end.
      const std::string alpha("Dec 10:6sshd[]: \r\t\0\xa0\x85", 21);
      std::string s = "Dec 1" + std::string(1, "0 "[pick(2)]) + " 06:55:46 ";
      for (size_t i = 0, n = pick(30); i < n; ++i) s += alpha[pick(alpha.size())];
      return s;
    }
    default: {  // a prefixed line with a message built from the template words
      std::string pid = std::to_string(pick(100000));
      // About one pid in ten gets a leading zero, which the encoder has to keep by storing the
      // line verbatim.
      if (pick(10) == 0) pid = "0" + pid;
      std::string msg = messages[pick(messages.size())];
      // Each placeholder becomes 0 to 3 characters. An empty value or one with a NUL tests the
      // cases a slot cannot hold, and since no value contains "<", the loop runs out of
      // placeholders.
      for (size_t at; (at = msg.find("<*>")) != std::string::npos;) {
        std::string v;
        for (size_t i = 0, n = pick(4); i < n; ++i) v += "x1 \0\r:"[pick(6)];
        msg.replace(at, 3, v);
      }
      if (pick(5) == 0) msg += "\r";
      return months[pick(3)] + " " + std::string(pick(2) ? "1" : " ") + std::to_string(pick(10)) + " 12:34:56 " +
             std::string(pick(2) ? "host" : "h\xe9") + " sshd[" + pid + "]: " + msg;
    }
  }
}

TEST(AuthtrailProperty, RandomLinesRoundTrip) {
  // The added templates test two slots in a row and a bare slot that can take a whole non-empty
  // message. A message with a NUL still has to stay raw, as no slot may hold one.
  const std::string csv = std::string(kSshCsv) + "E5,<*><*> x\nE6,<*>\n";
  Authtrail codec = codec_with(csv);
  std::vector<std::string> messages = {"",
                                       "Invalid user <*> from <*>",
                                       "Connection closed by <*> [preauth]",
                                       "<*> x",
                                       "Accepted password for <*> from <*> port <*> ssh2",
                                       "free"};
  std::mt19937 rng(4242);
  int kinds[3] = {0, 0, 0};
  for (int iter = 0; iter < 300; ++iter) {
    // Between 0 and 39 lines, so the empty list is also encoded, with and without a final line
    // feed.
    std::vector<std::string> lines(rng() % 40);
    for (auto& l : lines) l = random_line(rng, messages);
    bool trailing = rng() % 2;
    auto res = codec.encode_lines(lines, trailing);
    ASSERT_EQ(fresh_decode(res.streams), joined(lines, trailing)) << iter;
    ASSERT_EQ(res.stats["lines"].get<size_t>(), lines.size());
    // The flag is used directly as an index, so kinds needs one element for each of the values 0
    // to 2.
    for (unsigned char f : res.streams.at("flags")) ++kinds[f];
  }
  // Without these minimums the round trip could pass while one of the three line kinds hardly
  // occurred.
  EXPECT_GT(kinds[0], 100);
  EXPECT_GT(kinds[1], 100);
  EXPECT_GT(kinds[2], 100);

  // Whole files of random bytes, through encode(path).
  vq9::TempDir dir;
  for (int iter = 0; iter < 50; ++iter) {
    std::string content(rng() % 3000, '\0');
    // Roughly one byte in eight is forced to a line feed, which breaks the random content into
    // many short lines.
    for (auto& c : content) c = static_cast<char>(rng() % 8 == 0 ? '\n' : rng());
    auto p = dir.path() / "r.bin";
    vq9::write_file_atomic(p, content);
    auto r = codec.encode(p.string());
    ASSERT_EQ(r.data, content);
    ASSERT_EQ(fresh_decode(r.streams), content);
  }
}

TEST(AuthtrailCorpus, SshdLogsRoundTripAndAreMostlyStructured) {
  auto dir = corpus_dir();
  if (!dir) GTEST_SKIP() << "VQ9_CORPUS not set";
  Authtrail codec(*dir + "/OpenSSH_2k.log_templates.csv");
  ASSERT_EQ(codec.templates.size(), 28u);  // the header record and E1 .. E27
  EXPECT_EQ(codec.template_strs[1], "Accepted password for <*> from <*> port <*> ssh2");
  struct Expect {
    const char* file;
    double min_structured;
    double min_templated;
  };
  // The minimums are shares of all lines: the first for lines whose prefix was parsed, the second
  // for those that also matched a template. They catch a codec that still round-trips but stores
  // too much verbatim.
  for (const Expect& e : std::vector<Expect>{{"OpenSSH_2k.log", 0.99, 0.25},
                                             {"umm_cscirepo_secure_2011-07-17_to_08-18.log", 0.95, 0.5},
                                             {"umm_zeus_secure-20110814.log", 0.75, 0.5}}) {
    auto path = *dir + "/" + e.file;
    auto r = codec.encode(path);
    ASSERT_EQ(r.data, vq9::read_file(path)) << e.file;
    ASSERT_EQ(fresh_decode(r.streams), r.data) << e.file;
    // The counts are read as doubles so that the divisions below give fractions and not 0 or 1.
    double lines = r.stats["lines"].get<double>();
    double templated = r.stats["templated"].get<double>();
    double structured = templated + r.stats["structured_raw"].get<double>();
    EXPECT_GE(structured / lines, e.min_structured) << e.file;
    EXPECT_GE(templated / lines, e.min_templated) << e.file;
  }
}

TEST(AuthtrailCorpus, EveryLogRoundTrips) {
  auto dir = corpus_dir();
  if (!dir) GTEST_SKIP() << "VQ9_CORPUS not set";
  Authtrail codec(*dir + "/OpenSSH_2k.log_templates.csv");
  for (const auto& entry : std::filesystem::directory_iterator(*dir)) {
    if (!entry.is_regular_file()) continue;
    // At most a few MB of each file.
    Bytes data = vq9::read_file_range(entry.path(), 0, 3 << 20);
    // The cut at 3 MiB can fall inside a line. The last piece is then a line without a final line
    // feed, and the decoded text still has to equal the cut data.
    auto split = authtrail::split_text(data);
    auto res = codec.encode_line_views(split.lines, split.trailing_nl);
    ASSERT_EQ(fresh_decode(res.streams), data) << entry.path();
  }
}

}  // namespace
