// The queryable JSON codec: tokenizer, stream bytes, both encoders, decoder,
// block query and damaged input.
#include "codecs/keyloom/keyloom.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codecs/keystone/keystone.h"
#include "common/errors.h"
#include "common/files.h"

namespace keyloom {
namespace {

using vq9::Predicate;
using vq9::PredicateMap;

// Renders bytes as two-digit lower-case hex separated by spaces, so the bytes 01 and 80 become "01
// 80". Stream expectations can then be written as readable text.
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because a plain char may be negative for bytes from 0x80 up, and
  // the shift would then index outside the digit table.
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Writes each input under a new name (in0, in1, ...), so a path returned earlier still holds its
// own data after later writes. The directory belongs to this object, which has to outlive the use
// of those paths.
class Files {
 public:
  std::string write(const std::string& data) {
    auto p = (dir_.path() / ("in" + std::to_string(n_++))).string();
    vq9::write_file_atomic(p, data);
    return p;
  }

 private:
  vq9::TempDir dir_;
  int n_ = 0;
};

// Encodes in memory and in bounded memory, checks both agree and that a
// fresh codec decodes the input exactly; returns encode's result.
vq9::EncodeResult round_trip(Files& files, const std::string& data, std::optional<int64_t> rg = std::nullopt) {
  // The checks below are EXPECT rather than ASSERT because an ASSERT returns without a value,
  // which gtest allows only in functions returning void.
  auto path = files.write(data);
  QueryableJSON enc(rg);
  auto r = enc.encode(path);
  EXPECT_EQ(r.data, data);
  // Decoding with a new object shows that the streams alone carry everything; nothing remembered
  // by the encoder can help.
  QueryableJSON fresh;
  EXPECT_EQ(fresh.decode(r.streams), data);
  auto s = QueryableJSON(rg).encode_streaming(path);
  EXPECT_TRUE(s.streams == r.streams);
  EXPECT_EQ(s.stats.value("streaming", false), true);
  return r;
}

// Checks the split rule: n values leave n + 1 segments, with empty strings where values touch each
// other or the ends of the line. The scan also works on text that is not JSON: "untrue" gives the
// segment text "un" and the value "true", and an unclosed string or bracket runs to the end of the
// line as one value.
TEST(KeyloomTokenizer, SplitsTheDocumentedLines) {
  struct Case {
    std::string line;
    std::vector<std::string> segments, values;
  };
  const std::vector<Case> cases = {
      {"", {""}, {}},
      {"{}", {"{}"}, {}},
      {R"({"a":1,"b":"x"})", {R"({"a":)", R"(,"b":)", "}"}, {"1", R"("x")"}},
      {R"({"t":[1,{"x":2}],"o":{"k":true},"n":null,"f":-1.5e+3})",
       {R"({"t":)", R"(,"o":{"k":)", R"(},"n":)", R"(,"f":)", "}"},
       {R"([1,{"x":2}])", "true", "null", "-1.5e+3"}},
      {R"({"a" :"b\"c"})", {R"({"a" :)", "}"}, {R"("b\"c")"}},
      {R"("abc)", {"", ""}, {R"("abc)"}},
      {"\"ab\\", {"", ""}, {"\"ab\\"}},
      {"[1,[2", {"", ""}, {"[1,[2"}},
      {R"({"k":untrue})", {R"({"k":un)", "}"}, {"true"}},
      {"--5+x", {"", "x"}, {"--5+"}},
      {"+.5", {"+.", ""}, {"5"}},
      {"[1,2]", {"", ""}, {"[1,2]"}},
      {"{\"a\"\r:1}", {"{", "\r:", "}"}, {"\"a\"", "1"}},  // only space and tab may precede a key's colon
      {"\xb2\xb9x", {"", "x"}, {"\xb2\xb9"}},              // superscript digits start numbers
      {"falsenull", {"", "", ""}, {"false", "null"}},
  };
  for (const auto& c : cases) {
    SplitLine s = split_line(c.line);
    EXPECT_EQ(s.segments, c.segments) << c.line;
    EXPECT_EQ(s.values, c.values) << c.line;
  }
  EXPECT_EQ(balanced_end("[1,{]", 0), 5u);  // one depth for both bracket kinds
  // The bracket inside the quoted string does not count, so the end is 7, one past the final
  // bracket. In the check above the depth never returns to zero, and the result is the length of
  // the text, 5.
  EXPECT_EQ(balanced_end(R"(["]",1])", 0), 7u);
}

// Property test: whatever the bytes, segments and values interleaved must give back the line.
// Three characters in four come from an alphabet of JSON punctuation, digits and keyword letters,
// so near-valid input is common; the fixed seed makes a failure repeatable.
TEST(KeyloomTokenizer, JoinRebuildsAnyLine) {
  std::mt19937 rng(7);
  const std::string alphabet = "{}[]\":,\\ \t-+.eE0123456789truefalsn\xb2\xff\r";
  for (int t = 0; t < 3000; ++t) {
    std::string line;
    size_t len = rng() % 40;
    for (size_t i = 0; i < len; ++i)
      line += rng() % 4 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() % 256);
    // The tokenizer works on single lines, so a random line feed makes the sample meaningless.
    if (line.find('\n') != std::string::npos) continue;
    SplitLine s = split_line(line);
    // This must be an ASSERT: the join below reads segments[i + 1] for each value and would run
    // past the end if the counts were off.
    ASSERT_EQ(s.segments.size(), s.values.size() + 1);
    std::string joined = s.segments[0];
    for (size_t i = 0; i < s.values.size(); ++i) joined += s.values[i] + s.segments[i + 1];
    ASSERT_EQ(joined, line);
  }
}

// A column is named after the key that ends the segment before its value: the last key wins, and
// escapes stay as written. Without a closing quote followed by a colon the name falls back to the
// column number in brackets, here "[3]". An escaped quote does not close a key, so the last case
// falls back too.
TEST(KeyloomTokenizer, FieldNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":)", "a"},        {R"(,"o":{"k":)", "k"},      {R"({"k\"q":)", R"(k\"q)"},
      {"{\"s\" \xa0: \t", "s"}, {R"({"a":"x", "b" :)", "b"}, {"", "[3]"},
      {R"({"a")", "[3]"},       {R"("\":)", "[3]"},
  };
  for (const auto& [seg, name] : cases) EXPECT_EQ(field_name(seg, 3), name) << seg;
}

// Pins the stream bytes for a small input, so a change to the stored format shows up here even
// when encoder and decoder still agree with each other.
TEST(KeyloomLayout, TwoLineExampleBytes) {
  Files files;
  auto r = round_trip(files, "{\"a\":1,\"b\":\"x\"}\n{\"a\":-2,\"b\":\"y\"}\n");
  const auto& s = r.streams;
  std::vector<std::string> names;
  for (const auto& [n, b] : s) names.push_back(n);
  // The order matters as well as the names, since the vector is filled by iterating over the
  // stream map.
  EXPECT_EQ(names, (std::vector<std::string>{"meta", "template", "paths", "row_modes", "verbatim", "index", "blocks"}));
  // The bytes 80 80 01 are the varint for 16384, the default row group size: seven bits per byte,
  // lowest first, so 1 << 14.
  EXPECT_EQ(hex(s.at("meta")), "02 01 02 80 80 01 02 01 01 00");
  // A segment count of 3, then each segment after its length: 5 bytes, 5 bytes and 1 byte. The
  // paths stream below has the same form, with two names of one byte each.
  EXPECT_EQ(s.at("template"), std::string("\x03\x05{\"a\":\x05,\"b\":\x01}"));
  EXPECT_EQ(hex(s.at("paths")), "02 01 61 01 62");
  EXPECT_EQ(hex(s.at("row_modes")), "01 01");
  EXPECT_EQ(s.at("verbatim"), "");
  QueryableJSON q;
  // The index cannot be parsed alone; it needs the parsed meta, hence the nested call.
  auto entries = q.parse_index(s.at("index"), q.parse_meta(s.at("meta")));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].offset, 0u);
  EXPECT_EQ(entries[0].zmin, vq9::ZoneValue(int64_t{-2}));
  EXPECT_EQ(entries[0].zmax, vq9::ZoneValue(int64_t{1}));
  // Blocks lie back to back, so each offset is the sum of the lengths before it. The index stores
  // lengths only.
  EXPECT_EQ(entries[1].offset, entries[0].length);
  EXPECT_EQ(entries[1].zmin, vq9::ZoneValue());
  EXPECT_EQ(entries[0].length + entries[1].length, s.at("blocks").size());
  // Zone bounds are zigzag varints: -2 becomes 3 and 1 becomes 2. The text column "b" has no zone,
  // so its entry is the length alone.
  EXPECT_EQ(s.at("index"),
            keystone::encode_varint(entries[0].length) + "\x03\x02" + keystone::encode_varint(entries[1].length));
  EXPECT_EQ(
      r.stats.dump(),
      R"({"rows":2,"structured":2,"verbatim":0,"columns":2,"row_groups":1,"row_group":16384,"fields":["a","b"]})");
}

// Inputs that yield no columns. An empty file still counts as one empty line, which is why
// row_modes holds a single 00 while the verbatim stream is empty.
TEST(KeyloomLayout, EmptyAndValuelessFiles) {
  Files files;
  auto r = round_trip(files, "");
  EXPECT_EQ(hex(r.streams.at("meta")), "01 00 00 80 80 01 00 00");
  EXPECT_EQ(hex(r.streams.at("template")), "01 00");
  EXPECT_EQ(hex(r.streams.at("paths")), "00");
  EXPECT_EQ(hex(r.streams.at("row_modes")), "00");
  for (const char* n : {"verbatim", "index", "blocks"}) EXPECT_EQ(r.streams.at(n), "") << n;
  auto q = QueryableJSON().query(r.streams);
  EXPECT_TRUE(q.rows.empty());
  EXPECT_EQ(q.stats["total_groups"], 0);

  // The modal line holds no value: every line is verbatim.
  r = round_trip(files, "{}\n{}\n{\"a\":1}\n");
  EXPECT_EQ(hex(r.streams.at("row_modes")), "00 00 00");
  // Verbatim lines are joined by line feeds with none after the last one.
  EXPECT_EQ(r.streams.at("verbatim"), "{}\n{}\n{\"a\":1}");
  EXPECT_EQ(hex(r.streams.at("paths")), "00");
  for (const char* data : {"\n", "\n\n", "a\n\nb", "x"}) round_trip(files, data);
}

// The most frequent template becomes the file's only one. Lines that fit it are marked 1 and
// stored in columns; other lines are marked 0 and kept whole, even when they are valid JSON with
// an extra field.
TEST(KeyloomEncoder, ModalTemplateAndVerbatimLines) {
  Files files;
  auto r =
      round_trip(files, "{\"id\":1,\"n\":\"a\"}\n{\"id\":2,\"n\":\"b\"}\noops\n{\"id\":3,\"n\":\"c\",\"x\":true}\n");
  EXPECT_EQ(hex(r.streams.at("row_modes")), "01 01 00 00");
  EXPECT_EQ(r.streams.at("verbatim"), "oops\n{\"id\":3,\"n\":\"c\",\"x\":true}");
  auto rows = QueryableJSON().query(r.streams).rows;
  // The query returns structured rows only, so four lines give two rows. Cells are JSON text, with
  // string quotes included.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], (vq9::Row{"2", "\"b\""}));

  // A tie goes to the template seen first.
  r = round_trip(files, "{\"b\":2}\n{\"a\":1}\n{\"a\":3}\n{\"b\":4}\n");
  EXPECT_EQ(hex(r.streams.at("row_modes")), "01 00 00 01");

  // CR LF lines keep their "\r" in the last segment; a line without it is another shape.
  r = round_trip(files, "{\"a\":1}\r\n{\"a\":2}\r\n{\"a\":3}\n");
  EXPECT_EQ(QueryableJSON::parse_template(r.streams.at("template")), (std::vector<std::string>{"{\"a\":", "}\r"}));
  EXPECT_EQ(hex(r.streams.at("row_modes")), "01 01 00");
}

// Number spellings such as -0, 1e400 and integers past the int64 range must return as written, not
// as a parsed value would print.
TEST(KeyloomEncoder, EveryLineComesBackExactly) {
  Files files;
  // Nesting this deep would risk exhausting the stack in a parser that recurses once per level.
  std::string deep(100000, '[');
  std::string deep_obj;
  for (int i = 0; i < 50000; ++i) deep_obj += "{\"k\":";
  deep_obj += "1";
  deep_obj += std::string(50000, '}');
  const std::vector<std::string> inputs = {
      "{\"a\":1,\"b\":\"x\"}\n{\"b\":\"y\",\"a\":2}\n{ \"a\" : 3 , \"b\" : \"z\" }\nnot json\n\n",
      "{\"s\":\"\\\"q\\\\ \\u00e9 \\ud83d\\ude00 \\ud800 \\/\"}\n{\"s\":\"\xc3\xa9\xff\x00\x01\"}",
      "{\"n\":123456789012345678901234567890}\n{\"n\":-0}\n{\"n\":1e400}\n{\"n\":-1.5E-7}\n{\"n\":0.1}\n",
      "{\"n\":9223372036854775807}\n{\"n\":-9223372036854775808}\n{\"n\":9223372036854775808}\n",
      deep + "\n" + deep_obj + "\n{\"a\":[" + deep + "]}\n",
      "{\"a\":1}\r\n{\"a\":2}\r\n{\"a\":3}",
      "[1,2]\n[3]\n\"str\"\n42\ntrue\n",
  };
  // A row group size of 2 makes even these short inputs cross group boundaries when the structured
  // lines are numerous enough.
  for (const auto& in : inputs) round_trip(files, in, 2);
}

TEST(KeyloomEncoder, RowGroupsAndMaxLines) {
  Files files;
  std::string data;
  for (int i = 0; i < 20000; ++i) data += "{\"i\":" + std::to_string(i) + "}\n";
  auto r = round_trip(files, data);
  // The default size gives groups of 16384 and 3616 rows. The first ends at 16383, just under the
  // bound, so its zone rules it out, and every row of the second matches.
  auto q = QueryableJSON().query(r.streams, {{0, Predicate::range(int64_t{16384}, std::monostate{})}});
  EXPECT_EQ(q.stats["total_groups"], 2);
  EXPECT_EQ(q.stats["groups_scanned"], 1);
  EXPECT_EQ(q.stats["matched"], 3616);

  // Verbatim lines do not end a row group early.
  r = round_trip(files, "{\"i\":1}\nx\n{\"i\":2}\ny\n{\"i\":3}\n", 2);
  // Three structured rows at two per group need 2 groups. Counting all five lines would have given
  // 3.
  EXPECT_EQ(QueryableJSON::read_meta(r.streams.at("meta")).nrg, 2u);

  auto path = files.write("{\"a\":1}\n{\"a\":2}\n{\"a\":3}\n");
  // One encoder object serves several encodes in a row here, so state from one call must not leak
  // into the next.
  QueryableJSON q2;
  auto two = q2.encode(path, 2);
  EXPECT_EQ(two.data, "{\"a\":1}\n{\"a\":2}\n");
  EXPECT_EQ(QueryableJSON().decode(two.streams), two.data);
  // A limit of zero keeps no line but still keeps the file's final line feed, so the data is "\n"
  // and not empty.
  auto none = q2.encode(path, 0);
  EXPECT_EQ(none.data, "\n");
  EXPECT_EQ(QueryableJSON().decode(none.streams), "\n");
  // A negative limit counts from the end: -1 drops the last of the three lines.
  auto last = q2.encode(path, -1);
  EXPECT_EQ(last.data, "{\"a\":1}\n{\"a\":2}\n");
  EXPECT_THROW(QueryableJSON(-1), std::invalid_argument);
}

// Ten row groups of two rows over five integer columns; column 3 holds the
// row group number times 10.
vq9::StreamMap ten_groups(Files& files) {
  // Group 5, row 1 gives {"a":11,"b":"s1","c":1.5,"d":50,"e":[5]}. So "a" runs from 0 to 19
  // without repeats, "b" and "e" are text columns and "c" is decimal. The query tests derive their
  // counts from these values.
  std::string data;
  for (int g = 0; g < 10; ++g)
    for (int r = 0; r < 2; ++r)
      data += "{\"a\":" + std::to_string(g * 2 + r) + ",\"b\":\"s" + std::to_string(r) +
              "\",\"c\":" + std::to_string(r) + ".5,\"d\":" + std::to_string(g * 10) + ",\"e\":[" + std::to_string(g) +
              "]}\n";
  // The group size of 2 has to match the inner loop, or the zones of "d" would no longer hold a
  // single value each.
  return round_trip(files, data, 2).streams;
}

TEST(KeyloomQuery, CountsAndProjections) {
  Files files;
  auto s = ten_groups(files);
  QueryableJSON q;
  // Column 3 in [40, 90]: four groups pruned by their zones.
  auto r = q.query(s, {{3, Predicate::range(std::string("40"), std::string("90"))}}, std::vector<int64_t>{0, 3});
  EXPECT_EQ(r.stats.dump(), R"({"groups_scanned":6,"total_groups":10,"groups_skipped":4,"blocks_read":12,)"
                            R"("bytes_read":)" +
                                std::to_string(r.stats["bytes_read"].get<int64_t>()) + R"(,"total_block_bytes":)" +
                                std::to_string(s.at("blocks").size()) + R"(,"matched":12})");
  // The first surviving group is number 4, whose first row has a = 8 and d = 40. Six groups with
  // two columns each explain the 12 blocks read.
  EXPECT_EQ(r.rows.front(), (vq9::Row{"8", "40"}));

  // With neither predicate nor projection no block is needed, yet all groups still count as
  // scanned.
  r = q.query(s, {}, std::vector<int64_t>{});
  EXPECT_EQ(r.stats["blocks_read"], 0);
  EXPECT_EQ(r.stats["groups_scanned"], 10);
  EXPECT_TRUE(r.rows.empty());

  // Every group holds 0.5 and 1.5 in this column, so no zone excludes a group and one row in each
  // matches. With nothing projected, only the predicate's own block is read per group.
  r = q.query(s, {{2, Predicate::range(std::string("1"), std::string(""))}}, std::vector<int64_t>{});
  EXPECT_EQ(r.stats["matched"], 10);
  EXPECT_EQ(r.stats["blocks_read"], 10);

  // The projection may repeat and reorder columns. The value 5 sits in group 2, row 1, and the
  // repeated column 3 costs one block read, not two: 10 + 2 = 12.
  r = q.query(s, {{0, Predicate::equal("5")}}, std::vector<int64_t>{3, 1, 3});
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0], (vq9::Row{"20", "\"s1\"", "20"}));
  EXPECT_EQ(r.stats["groups_scanned"], 10);  // equality never prunes
  // Column 0 of every group; columns 1 and 3 only of the group that matched.
  EXPECT_EQ(r.stats["blocks_read"], 12);

  // A zone touching a bound is scanned; a string value matches without its quotes.
  r = q.query(s, {{3, Predicate::range(std::string(""), std::string("0"))}, {1, Predicate::equal("s1")}});
  // Only group 0 has a zone reaching down to 0. Both predicates must hold, which leaves its second
  // row, and without a projection the row has all five columns.
  EXPECT_EQ(r.stats["groups_scanned"], 1);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(*r.rows[0][4], "[0]");

  // The largest value in the column is 1.5, so a lower bound of 1.6 excludes all ten groups from
  // the index alone.
  r = q.query(s, {{2, Predicate::range(1.6, 1e300)}});
  EXPECT_EQ(r.stats["matched"], 0);
  EXPECT_EQ(r.stats["groups_skipped"], 10);
}

TEST(KeyloomQuery, ReadBlockOrderAndBadRequests) {
  Files files;
  auto s = ten_groups(files);
  const std::string blocks = s.at("blocks");
  // Emptying the blocks stream proves that the bytes come from the reader. It also explains the
  // total_block_bytes of 0 below, which is taken from the stream.
  vq9::StreamMap small = s;
  small.set("blocks", "");
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  auto reader = [&](uint64_t off, uint64_t len) {
    calls.emplace_back(off, len);
    return blocks.substr(off, len);
  };
  QueryableJSON q;
  auto r = q.query(small, {{3, Predicate::range(int64_t{90}, std::monostate{})}}, std::vector<int64_t>{4, 0}, reader);
  auto entries = q.parse_index(s.at("index"), q.parse_meta(s.at("meta")));
  // The predicate's column first, then the projected ones of the group that matched.
  ASSERT_EQ(calls.size(), 3u);
  // Entries run group by group, so group 9, column 3 is entry 9 * 5 + 3 = 48. The projected
  // columns follow in column order, 45 then 49, although the request lists 4 before 0.
  EXPECT_EQ(calls[0], std::make_pair(entries[48].offset, entries[48].length));
  EXPECT_EQ(calls[1].first, entries[45].offset);
  EXPECT_EQ(calls[2].first, entries[49].offset);
  EXPECT_EQ(r.stats["total_block_bytes"], 0);
  EXPECT_EQ(r.rows.size(), 2u);

  // Returns one byte less than asked for; the query must reject the short block instead of
  // decoding it.
  auto short_reader = [&](uint64_t off, uint64_t len) { return blocks.substr(off, len - 1); };
  EXPECT_THROW(q.query(small, {}, std::nullopt, short_reader), vq9::VQ9Error);
  EXPECT_THROW(q.query(s, {}, std::vector<int64_t>{5}), std::out_of_range);
  EXPECT_THROW(q.query(s, {}, std::vector<int64_t>{-1}), std::out_of_range);
  EXPECT_THROW(q.query(s, {{7, Predicate::equal("1")}}), std::out_of_range);
  // Caught by hand because the message matters too: it names the column by its field name, not its
  // number.
  try {
    q.query(s, {{1, Predicate::range(std::string("a"), std::string("b"))}});
    FAIL() << "a range on a text column must be refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "range predicate on text column 'b'");
  }
  EXPECT_THROW(q.query(s, {{0, Predicate::range(std::string("x"), std::string(""))}}), std::invalid_argument);
}

TEST(KeyloomQuery, IntegersExactAcrossInt64AndStringEquality) {
  Files files;
  // One row per group, so each zone is exactly one value. The first and third integers differ by
  // one and would be the same number as doubles.
  const std::string data =
      "{\"n\":9223372036854775807,\"s\":\"a\\\"b\"}\n{\"n\":-9223372036854775808,\"s\":\"caf\\u00e9\"}\n"
      "{\"n\":9223372036854775806,\"s\":\"\\ud83d\\ude00\"}\n{\"n\":0,\"s\":\"plain\"}\n";
  auto s = round_trip(files, data, 1).streams;
  QueryableJSON q;
  // Projects column 0 alone, so each matching row is identified by its integer.
  auto col = [&](const PredicateMap& w) {
    std::vector<std::string> out;
    for (const auto& row : q.query(s, w, std::vector<int64_t>{0}).rows) out.push_back(*row[0]);
    return out;
  };
  using V = std::vector<std::string>;
  // A comparison through double would also return the row ending in 806.
  EXPECT_EQ(col({{0, Predicate::range(std::string("9223372036854775807"), std::string(""))}}),
            V{"9223372036854775807"});
  EXPECT_EQ(col({{0, Predicate::range(std::string("4611686018427387905"), std::string(""))}}),
            (V{"9223372036854775807", "9223372036854775806"}));
  EXPECT_EQ(col({{0, Predicate::range(std::string(""), std::string("-9223372036854775808"))}}),
            V{"-9223372036854775808"});
  // A bound above the int64 maximum must match nothing; clamping it to the maximum would wrongly
  // return the first row.
  EXPECT_EQ(col({{0, Predicate::range(std::string("99999999999999999999"), std::string(""))}}), V{});
  EXPECT_EQ(col({{1, Predicate::equal("a\"b")}}), V{"9223372036854775807"});
  EXPECT_EQ(col({{1, Predicate::equal("caf\xc3\xa9")}}), V{"-9223372036854775808"});
  EXPECT_EQ(col({{1, Predicate::equal("\xf0\x9f\x98\x80")}}), V{"9223372036854775806"});
  // The cell's text as written, quotes included, matches as well.
  EXPECT_EQ(col({{1, Predicate::equal("\"plain\"")}}), V{"0"});
}

TEST(KeyloomDecoder, DamagedStreamsFailCleanly) {
  Files files;
  auto s = round_trip(files, "{\"a\":1,\"b\":2.5,\"c\":\"x\"}\n{\"a\":2,\"b\":3.5,\"c\":\"y\"}\nz\n").streams;
  QueryableJSON q;
  // Every truncation of every stream is an error or a different output, never a crash.
  for (const auto& [name, bytes] : s) {
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      vq9::StreamMap d = s;
      d.set(name, bytes.substr(0, cut));
      try {
        (void)q.decode(d);
        (void)q.query(d);
      } catch (const std::exception&) {
      }
    }
  }
  // Copies the intact streams and replaces one, so each check below sees a single kind of damage.
  auto with = [&](const std::string& name, const std::string& bytes) {
    vq9::StreamMap d = s;
    d.set(name, bytes);
    return d;
  };
  // An empty result means the decode went through without an exception.
  auto message = [&](const vq9::StreamMap& d) -> std::string {
    try {
      (void)q.decode(d);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  std::string index = s.at("index");
  // The last entry is a text column with a length and no zone, so removing five bytes also cuts
  // into the decimal zone before it.
  EXPECT_EQ(message(with("index", index.substr(0, index.size() - 5))), "qjson index: decimal zone map truncated");
  // The intact modes are 01 01 00; turning the last into 01 asks for a third structured row when
  // two are stored.
  EXPECT_EQ(message(with("row_modes", "\x01\x01\x01")), "qjson: row modes ask for more structured rows than stored");
  EXPECT_EQ(message(with("row_modes", "\x01\x01\x02")), "");  // any byte but 1 is a verbatim line
  // The length is passed explicitly because the literal contains zero bytes, which would otherwise
  // end the string early.
  EXPECT_EQ(message(with("row_modes", std::string("\x01\x01\x00\x00", 4))),
            "qjson: row modes ask for more verbatim lines than stored");
  EXPECT_EQ(message(with("row_modes", std::string("\x01\x00", 2))),
            "qjson: structured rows left that the row modes never use");
  // Well formed in itself, with two segments of one byte, but three columns need four segments.
  EXPECT_EQ(message(with("template", "\x02\x01{\x01,")), "qjson: template has fewer segments than columns + 1");
  // The first segment claims 5 bytes and only 4 follow.
  EXPECT_EQ(message(with("template", "\x03\x05{\"a\"")), "qjson template: truncated");
  EXPECT_EQ(message(with("meta", "\x02")), "qjson meta: truncated");
  EXPECT_THROW(q.decode(vq9::StreamMap{{"meta", s.at("meta")}}), std::out_of_range);

  // A row group whose second column holds one cell more than its first.
  QueryableJSON enc;
  auto one = round_trip(files, "{\"a\":1,\"b\":2}\n{\"a\":3,\"b\":4}\n");
  // Same shape as the input before it with one more row, so its column blocks hold three cells
  // instead of two.
  auto three = round_trip(files, "{\"a\":1,\"b\":2}\n{\"a\":3,\"b\":4}\n{\"a\":5,\"b\":6}\n");
  auto e1 = q.parse_index(one.streams.at("index"), q.parse_meta(one.streams.at("meta")));
  auto e3 = q.parse_index(three.streams.at("index"), q.parse_meta(three.streams.at("meta")));
  // Takes column "a" from the two-row file and column "b" from the three-row file. Each block is
  // intact on its own; only the comparison between them can reveal the mismatch.
  vq9::StreamMap mixed = one.streams;
  mixed.set("blocks", one.streams.at("blocks").substr(0, e1[0].length) +
                          three.streams.at("blocks").substr(e3[1].offset, e3[1].length));
  // The index is rebuilt by hand so that lengths and zones fit the new blocks and parsing gets as
  // far as the cells. Zigzag turns the bounds 1 and 3 into 02 and 06, and 2 and 6 into 04 and 0c.
  mixed.set("index",
            keystone::encode_varint(e1[0].length) + "\x02\x06" + keystone::encode_varint(e3[1].length) + "\x04\x0c");
  EXPECT_EQ(message(mixed), "qjson: inconsistent cell counts within a row group");
  EXPECT_THROW(q.query(mixed), vq9::VQ9Error);

  // Output past the ceiling is refused.
  QueryableJSON capped;
  // The decoded text is 50 bytes long, well over this limit.
  capped.max_output = 10;
  EXPECT_THROW(capped.decode(s), vq9::VQ9Error);
}

// Queries over many row groups of tricky cells give the rows a plain
// row-by-row reading of the generated records gives, in file order, with the
// cells as written: from memory and through a block reader.
TEST(KeyloomQuery, ManyGroupsMatchARowByRowReading) {
  // Keeps both the text and the value of a record, so the expected rows can be computed without
  // the codec.
  struct Rec {
    int64_t i;
    std::string d;       // the decimal's JSON text
    std::string s;       // the string field's JSON text
    std::string value;   // its value, or the text itself when it is not a string
  };
  std::mt19937_64 rng(21);
  // Holds the bounds 100 and 120 used below, their near misses 99.99 and 120.000001, and spellings
  // such as 1.50 and 1E-3 that would change if a number were parsed and printed again.
  const std::vector<std::string> decs = {"1e5", "-0.0", "1.50", "100", "120.000001", "99.99", "120", "0.1", "-3.25",
                                         "123456789012.345678", "1E-3", "110.5"};
  const std::vector<std::pair<std::string, std::string>> strs = {
      {"\"games\"", "games"}, {"\"NULL\"", "NULL"}, {"null", "null"},   {"\"\"", ""},
      {"\"a,b\"", "a,b"},     {"\"a\\\"b\"", "a\"b"}, {"\"caf\\u00e9\"", "caf\xc3\xa9"}, {"\"books\"", "books"}};
  std::vector<Rec> recs;
  std::string data;
  for (int r = 0; r < 700; ++r) {
    Rec x;
    // Rows 7, 57, ... 657 get values close to the int64 maximum, 14 in all; the others lie between
    // -100 and 899.
    x.i = r % 50 == 7 ? INT64_MAX - r : static_cast<int64_t>(rng() % 1000) - 100;
    // Two rows in three get a decimal from 0.10 to 199.99. Starting the fraction at 10 keeps it at
    // two digits.
    x.d = rng() % 3 ? std::to_string(rng() % 20000 / 100) + "." + std::to_string(10 + rng() % 90)
                    : decs[rng() % decs.size()];
    const auto& st = strs[rng() % strs.size()];
    x.s = st.first;
    x.value = st.second;
    data += "{\"i\":" + std::to_string(x.i) + ",\"d\":" + x.d + ",\"s\":" + x.s + "}\n";
    recs.push_back(x);
  }
  data += "not json\n";  // a verbatim line is no row of a query
  Files files;
  // 700 rows at 37 per group make 18 full groups and a last one of 34.
  auto s = round_trip(files, data, 37).streams;
  const std::string blocks = s.at("blocks");
  vq9::StreamMap small = s;
  small.set("blocks", "");
  auto reader = [&](uint64_t off, uint64_t len) { return blocks.substr(off, len); };

  struct Case {
    PredicateMap where;
    std::vector<int64_t> select;
    std::function<bool(const Rec&)> keep;
  };
  // The range 5000 to 6000 holds no row, but a group mixing small and huge integers has a zone
  // that spans it. Such a group cannot be pruned and its cells have to be checked.
  const std::vector<Case> cases = {
      {{{1, Predicate::range(100.0, 120.0)}}, {0, 1, 2}, [](const Rec& x) {
         const double v = std::strtod(x.d.c_str(), nullptr);
         return v >= 100 && v <= 120;
       }},
      {{{2, Predicate::equal("games")}}, {2, 0}, [](const Rec& x) { return x.value == "games"; }},
      {{{2, Predicate::equal("null")}}, {2}, [](const Rec& x) { return x.s == "null"; }},
      {{{2, Predicate::equal("NULL")}, {0, Predicate::range(int64_t{0}, std::monostate{})}}, {1, 1},
       [](const Rec& x) { return x.value == "NULL" && x.i >= 0; }},
      {{{2, Predicate::equal("a\"b")}}, {0}, [](const Rec& x) { return x.value == "a\"b"; }},
      {{{0, Predicate::range(std::string("9223372036854775000"), std::string(""))}}, {2, 1, 0},
       [](const Rec& x) { return x.i >= 9223372036854775000; }},
      {{{0, Predicate::range(int64_t{5000}, int64_t{6000})}}, {0}, [](const Rec&) { return false; }},
      {{}, {1, 2}, [](const Rec&) { return true; }},
  };
  QueryableJSON q;
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    std::vector<vq9::Row> want;
    // Builds the expected rows in file order by applying the plain test to each record, then picks
    // cells in the order of the projection, repeats included.
    for (const Rec& x : recs) {
      if (!c.keep(x)) continue;
      const std::vector<std::string> cells = {std::to_string(x.i), x.d, x.s};
      vq9::Row row;
      for (int64_t k : c.select) row.emplace_back(cells[static_cast<size_t>(k)]);
      want.push_back(row);
    }
    EXPECT_EQ(q.query(s, c.where, c.select).rows.vec(), want) << "case " << n;
    // Same query with the blocks stream empty, so pruning and row selection must not depend on
    // where the bytes come from.
    EXPECT_EQ(q.query(small, c.where, c.select, reader).rows.vec(), want) << "case " << n << " (reader)";
  }
}

}  // namespace
}  // namespace keyloom
