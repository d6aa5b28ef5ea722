/*
 * Checks a codec that cuts delimited text into rows, stores the cells column by column under a
 * type byte, and has to give back the exact input bytes. The row syntax, the number rules and the
 * chunk encoders are first compared with bytes written out by hand; after that whole texts go
 * through split, encode_text and decode_fresh. Decoding uses a new codec, so the streams alone
 * must carry the delimiter, the quoting and the column layout. The last groups feed random tables,
 * damaged streams and hand-built stream sets, where the decoder must refuse with VQ9Error or give
 * a repeatable result.
 */
#include "codecs/tabula/tabula.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include "codecs/keystone/keystone.h"
#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"

namespace {

using tabula::Column;
using tabula::ColumnarDelimited;
using vq9::Bytes;
using vq9::StreamMap;
using V = std::vector<std::string>;

// Takes integers so that zero bytes and bytes above 0x7F can sit anywhere; a string literal would
// end at its first zero byte.
std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// Lines of a text the way the codec cuts them.
std::pair<V, bool> split(const std::string& text) {
  V lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) break;
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // A final newline closes the last line and does not open an empty one: "a\n" gives one line and
  // true, "a" one line and false. Empty text still gives one empty line, so the codec gets at
  // least one line from here.
  bool trailing = !text.empty() && text.back() == '\n';
  if (!trailing) lines.push_back(text.substr(start));
  return {lines, trailing};
}

// The qa argument selects the quote-aware syntax; without it quotes are ordinary bytes of a cell.
StreamMap encode_text(const std::string& text, const std::string& delim = ",", bool qa = false) {
  auto [lines, trailing] = split(text);
  ColumnarDelimited codec(delim, qa);
  return codec.encode_lines(lines, trailing).streams;
}

// The default codec knows nothing of the delimiter or quote mode used for encoding, so both have
// to come from the streams.
Bytes decode_fresh(const StreamMap& streams) {
  ColumnarDelimited fresh;
  return fresh.decode(streams);
}

// One byte per column: 0 text, 1 integers as deltas, 2 decimals with a fixed digit count, 3
// numbers with exceptions, 4 derived from another column, 5 dictionary, 6 shuffled integers.
std::string coltypes_of(const std::string& text, const std::string& delim = ",", bool qa = false) {
  return encode_text(text, delim, qa).at("coltypes");
}

// A table of `rows` rows whose columns come from the generators.
std::string table(size_t rows, const std::vector<std::function<std::string(size_t)>>& cols) {
  std::string out;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < cols.size(); ++c) out += (c ? "," : "") + cols[c](r);
    out += '\n';
  }
  return out;
}

// ---------------------------------------------------------------------------
// Row syntax

TEST(TabulaRowSyntax, FieldsOfLines) {
  struct Case {
    std::string delim;
    bool qa;
    std::string line;
    V contents;
    std::vector<bool> flags;
  };
  // The same line splits differently by mode: "a,b",c has three cells when quotes are plain bytes
  // and two when they are syntax. A delimiter of two bytes splits only in the plain mode;
  // quote-aware, a;;b stays one cell. A carriage return belongs to the cell it stands in.
  const std::vector<Case> cases = {
      {",", false, "a,,b", {"a", "", "b"}, {false, false, false}},
      {",", false, "a,b,", {"a", "b", ""}, {false, false, false}},
      {",", false, "", {""}, {false}},
      {",", false, "\"a,b\",c", {"\"a", "b\"", "c"}, {false, false, false}},
      {"||", false, "a||b|c", {"a", "b|c"}, {false, false}},
      {",", true, "a,b", {"a", "b"}, {false, false}},
      {",", true, "\"a,b\",c", {"a,b", "c"}, {true, false}},
      {",", true, "\"a\"\"b\"", {"a\"b"}, {true}},
      {",", true, "\"\"", {""}, {true}},
      {",", true, "\"\"\"\"", {"\""}, {true}},
      {",", true, "\"a\",", {"a", ""}, {true, false}},
      {",", true, ",", {"", ""}, {false, false}},
      {",", true, "", {""}, {false}},
      {",", true, "a,b\r", {"a", "b\r"}, {false, false}},
      {",", true, "\"x\ry\",\"\xff\"", {"x\ry", "\xff"}, {true, true}},
      {";;", true, "a;;b", {"a;;b"}, {false}},
      {";;", true, "\"x\"", {"x"}, {true}},
      {"\t", true, "\"a\tb\"\tc", {"a\tb", "c"}, {true, false}},
  };
  for (const auto& c : cases) {
    ColumnarDelimited codec(c.delim, c.qa);
    auto row = codec.parse_row(c.line);
    ASSERT_TRUE(row) << c.line;
    EXPECT_EQ(row->contents, c.contents) << c.line;
    EXPECT_EQ(row->flags, c.flags) << c.line;
    // Contents alone are not enough to rebuild the line: an empty cell and a quoted empty cell
    // both have the content "". The flags make the difference.
    EXPECT_EQ(codec.serialize_row(row->contents, row->flags), c.line);
  }
}

TEST(TabulaRowSyntax, VerbatimLines) {
  struct Case {
    std::string delim;
    std::string line;
  };
  // In the quote-aware syntax a quote may open a cell, stand doubled inside a quoted one, or close
  // it directly before a delimiter or the line end. Each line here breaks that, for example with a
  // space or a carriage return after the closing quote. A quoted field that spans two lines fails
  // on both of them, since rows are cut at newlines first.
  const std::vector<Case> cases = {
      {",", "\"abc"},
      {",", "\"a\"b,c"},
      {",", "\"a\" ,b"},
      {",", " \"a\",b"},
      {",", "a\"b"},
      {",", "\"first line of a field"},
      {",", "closing line\",x"},
      {",", "a,\"b\"\r"},
      {";;", "\"x\";;y"},
  };
  for (const auto& c : cases) {
    ColumnarDelimited codec(c.delim, true);
    EXPECT_FALSE(codec.parse_row(c.line)) << c.line;
  }
  EXPECT_FALSE(tabula::parse_csv_line("\"abc", ","));
}

TEST(TabulaRowSyntax, EmptyDelimiterFailsOnlyThePlainSyntax) {
  EXPECT_THROW(encode_text("a,b\n", ""), std::invalid_argument);
  StreamMap s = encode_text("a,\"b\"\nc\n", "", true);
  EXPECT_EQ(decode_fresh(s), "a,\"b\"\nc\n");
}

// Mode 0 means no cell of the column is quoted, 1 means all are, and 2 means mixed. Only a mixed
// column adds a bitmap, lowest bit first and padded to whole bytes: quoted cells 0, 2 and 8 of
// nine give 0x05, 0x01.
TEST(TabulaRowSyntax, QuoteModesAndBitmaps) {
  Bytes modes, bits;
  ColumnarDelimited::emit_quotemode({false, false}, modes, bits);
  ColumnarDelimited::emit_quotemode({true, true, true}, modes, bits);
  ColumnarDelimited::emit_quotemode({true, false, true, false, false, false, false, false, true}, modes, bits);
  EXPECT_EQ(modes, bytes_of({0, 1, 2}));
  EXPECT_EQ(bits, bytes_of({0x05, 0x01}));

  // The columns share one bitmap stream, so off carries the read position from one column to the
  // next and moves by the two bytes that nine cells take.
  size_t off = 0;
  EXPECT_EQ(ColumnarDelimited::read_quote_flags(modes, 2, 9, bits, off),
            (std::vector<bool>{true, false, true, false, false, false, false, false, true}));
  EXPECT_EQ(off, 2u);
  // Past the end of quotemodes a column is unquoted; a short bitmap is an error.
  EXPECT_EQ(ColumnarDelimited::read_quote_flags(modes, 7, 2, bits, off), (std::vector<bool>{false, false}));
  // From here one byte is left, while nine cells need two.
  off = 1;
  EXPECT_THROW(ColumnarDelimited::read_quote_flags(modes, 2, 9, bits, off), std::out_of_range);
}

// ---------------------------------------------------------------------------
// Numbers

TEST(TabulaNumbers, CellSyntax) {
  struct Case {
    std::string text;
    bool integer, decimal;
    size_t digits;
  };
  // A cell counts as a number only if printing the number gives the same text back. That rules out
  // 007, +5 and -0 as integers, and .5, 5. and 1e3 as decimals. 10.50 passes because its digit
  // count, 2, is kept and restores the last zero. The digits field is looked at only for decimals.
  const std::vector<Case> cases = {
      {"0", true, false, 0},      {"-12", true, false, 0},   {"007", false, false, 0}, {"+5", false, false, 0},
      {"-0", false, false, 0},    {"5.0", false, true, 1},   {" 5", false, false, 0},  {"0.5", false, true, 1},
      {"-0.5", false, true, 1},   {"10.50", false, true, 2}, {".5", false, false, 0},  {"5.", false, false, 0},
      {"00.5", false, false, 0},  {"1e3", false, false, 0},  {"", false, false, 0},    {"-", false, false, 0},
      {"1.2.3", false, false, 0}, {"\xb2", false, false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tabula::is_canonical_int(c.text), c.integer) << c.text;
    EXPECT_EQ(tabula::is_plain_decimal(c.text), c.decimal) << c.text;
    if (c.decimal) {
      EXPECT_EQ(tabula::dec_digits(c.text), c.digits) << c.text;
    }
  }
}

TEST(TabulaNumbers, ScaleAndFixedPointAgree) {
  struct Case {
    std::string text;
    int64_t scaled;
    int d;
    std::string back;
  };
  // The scaled value is the text without its point, so 12.50 is 1250 with two digits. An empty
  // last field means the text itself must come back. The row with -0.00 shows the one loss: an
  // integer has no negative zero, so the sign disappears.
  const std::vector<Case> cases = {
      {"0.05", 5, 2, "0.05"},   {"-0.05", -5, 2, "-0.05"}, {"12.50", 1250, 2, "12.50"},
      {"0.000", 0, 3, "0.000"}, {"-0.00", 0, 2, "0.00"},   {"4611686018427387.903", (int64_t{1} << 62) - 1, 3, ""},
  };
  for (const auto& c : cases) {
    auto s = tabula::scale(c.text);
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(*s, c.scaled) << c.text;
    EXPECT_EQ(tabula::fmt_fixed(*s, c.d), c.back.empty() ? c.text : c.back);
  }
  EXPECT_EQ(tabula::fmt_fixed(5, 0), ".5");
  EXPECT_FALSE(tabula::scale("-1.0000000000000000001"));  // past 2^62: stays text
  EXPECT_FALSE(tabula::scale("1.5x"));
  // This check keeps -0.00 out of the decimal columns, where scaling would drop its sign; -0.01
  // scales to -1 and keeps it.
  EXPECT_FALSE(tabula::is_d_digit_decimal("-0.00", 2));
  EXPECT_TRUE(tabula::is_d_digit_decimal("-0.01", 2));
  // The accepted range is plus or minus 2^62 - 1, narrower than int64_t. The largest gap between
  // two such values is 2^63 - 2, so subtracting neighbours for the delta chunks cannot overflow.
  EXPECT_EQ(tabula::int_value("4611686018427387903"), (int64_t{1} << 62) - 1);
  EXPECT_EQ(tabula::int_value("-4611686018427387903"), -((int64_t{1} << 62) - 1));
  EXPECT_FALSE(tabula::int_value("4611686018427387904"));
  EXPECT_FALSE(tabula::int_value("9223372036854775808"));
}

// ---------------------------------------------------------------------------
// Chunks

TEST(TabulaChunks, ExactBytes) {
  // Each cell is stored as the zigzag varint of its difference from the cell before, the first one
  // from 0: 5, -2, 0 become 10, 3, 0. The chunk holds no cell count, so a reader has to know it
  // from the rows.
  EXPECT_EQ(ColumnarDelimited::enc_int(Column::of({"5", "3", "3"})), bytes_of({0x0A, 0x03, 0x00}));
  EXPECT_EQ(ColumnarDelimited::enc_int(Column::of({"0"})), bytes_of({0x00}));
  // The layout is the cell count, a zigzag base, the width in bytes, then the unsigned offsets
  // from the base. Here the base -3 is written as 5 and the offsets are 0 and 10.
  EXPECT_EQ(ColumnarDelimited::enc_shuf(Column::of({"-3", "7"})), bytes_of({0x02, 0x05, 0x01, 0x00, 0x0A}));
  EXPECT_EQ(ColumnarDelimited::enc_shuf(Column::of({"4", "4", "4"})), bytes_of({0x03, 0x08, 0x01, 0, 0, 0}));
  // Offsets are not zigzagged, so 255 still fits a width of one byte.
  EXPECT_EQ(ColumnarDelimited::enc_shuf(Column::of({"0", "255"}))[2], 1);
  // Offsets 0 and 256 need two bytes each. The low bytes of both cells come first (0, 0), then the
  // high bytes (0, 1).
  EXPECT_EQ(ColumnarDelimited::enc_shuf(Column::of({"0", "256"})),
            bytes_of({0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01}));
  // Cell count, entry count, each entry with its length in front, then one index per cell.
  EXPECT_EQ(ColumnarDelimited::enc_dict(Column::of({"x", "y", "x", "x"})),
            bytes_of({0x04, 0x02, 0x01, 0x78, 0x01, 0x79, 0x00, 0x01, 0x00, 0x00}));
  // The digit count comes first, then deltas of the scaled values: 5 becomes 10, and -5 - 5 = -10
  // becomes 19, or 0x13.
  EXPECT_EQ(ColumnarDelimited::enc_dec(Column::of({"0.05", "-0.05"}), 2), bytes_of({0x02, 0x0A, 0x13}));
  // Integer flavour: subtype 0 directly followed by n; 9 cells, 2 bitmap bytes.
  Bytes ne = ColumnarDelimited::enc_numexc(Column::of({"1", "x", "2", "3", "4", "5", "6", "7", "8"}), 0, 0);
  // A set bit marks a numeric cell, so x at position 1 turns 0xFF into 0xFD. Then come the
  // exception count and each exception with its length. The numbers are chained as if the
  // exceptions were not there: 1 to 8 give eight deltas of 1, each written as 2.
  EXPECT_EQ(ne, bytes_of({0x00, 0x09, 0xFD, 0x01, 0x01, 0x01, 'x', 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02}));
  Bytes nd = ColumnarDelimited::enc_numexc(Column::of({"1.5", "-0.0", "x"}), 1, 1);
  // The decimal flavour puts the digit count before the cell count. -0.0 is kept as an exception
  // because its sign would be lost; only 1.5 is left as a number, scaled to 15 and zigzagged to
  // 0x1E.
  EXPECT_EQ(nd, bytes_of({0x01, 0x01, 0x03, 0x01, 0x02, 0x04, '-', '0', '.', '0', 0x01, 'x', 0x1E}));
  // The determining column, the number of entries, then the entries with their lengths.
  EXPECT_EQ(ColumnarDelimited::enc_derived(1, {"a", "bc"}), bytes_of({0x01, 0x02, 0x01, 'a', 0x02, 'b', 'c'}));
  // Newlines stand between cells and not after the last, so a reader must count separators plus
  // one.
  EXPECT_EQ(Column::of({"x", "", "y"}).text(), "x\n\ny");
  // The encoders throw rather than write a chunk that could not be read back to the same cells:
  // 007 would return as 7. An empty column and a digit count of 256 are refused as well.
  EXPECT_THROW(ColumnarDelimited::enc_int(Column::of({"007"})), std::invalid_argument);
  EXPECT_THROW(ColumnarDelimited::enc_shuf(Column()), std::invalid_argument);
  EXPECT_THROW(ColumnarDelimited::enc_dec(Column::of({"1.5"}), 256), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Driver

TEST(TabulaDriver, EmptyInputsGiveTheDocumentedStreams) {
  for (bool trailing : {false, true}) {
    StreamMap s = encode_text(trailing ? "\n" : "");
    // Row count 1, the final newline flag, a zero, the delimiter's length and its byte 0x2C, then
    // the column count 1. Even empty text is one row with one empty cell, which is why row_modes,
    // fieldcounts and coltypes hold an entry and col_index holds a chunk length of 0.
    EXPECT_EQ(s.at("meta"), bytes_of({0x01, trailing ? 1 : 0, 0x00, 0x01, 0x2C, 0x01}));
    EXPECT_EQ(s.at("row_modes"), bytes_of({1}));
    EXPECT_EQ(s.at("fieldcounts"), bytes_of({1}));
    EXPECT_EQ(s.at("coltypes"), bytes_of({0}));
    EXPECT_EQ(s.at("col_index"), bytes_of({0}));
    EXPECT_EQ(s.at("quotemodes"), bytes_of({0}));
    for (const char* empty : {"values", "quotebits", "verbatim", "header"}) EXPECT_EQ(s.at(empty), "") << empty;
    std::vector<std::string> names;
    for (const auto& [n, d] : s) names.push_back(n);
    EXPECT_EQ(names, (V{"meta", "row_modes", "fieldcounts", "coltypes", "col_index", "values", "quotemodes",
                        "quotebits", "verbatim", "header"}));
    EXPECT_EQ(decode_fresh(s), trailing ? "\n" : "");
  }
}

TEST(TabulaDriver, HeaderRule) {
  struct Case {
    std::string text;
    bool header;
  };
  // A first line counts as a header when it has text above a column that is numeric below it. Text
  // over text or numbers over numbers gives none, and a single data row is too little evidence. In
  // the row with 1,name the last line has one field, so only position 0 votes, and there the first
  // line is numeric itself.
  const std::vector<Case> cases = {
      {"name,age\nbob,31\nann,27\n", true},
      {"a,b\nc,d\ne,f\n", false},
      {"1,2\n3,4\n5,6\n", false},
      {"name,age\nbob,31\n", false},
      {"\"name,age\nbob,31\nann,27\n", false},  // quote-aware: the first line is verbatim
      {"1,name\n2,5\n3\n", false},              // only positions below the smallest field count vote
      {"x,y\n1.5,a\n-2,b\n", true},
  };
  for (const auto& c : cases) {
    StreamMap s = encode_text(c.text, ",", true);
    EXPECT_EQ(s.at("header").empty(), !c.header) << c.text;
    // The first varint of meta counts the rows without the header: three lines with a header give
    // 2.
    auto [v, p] = keystone::decode_varint(s.at("meta"), 0);
    EXPECT_EQ(v, split(c.text).first.size() - (c.header ? 1 : 0)) << c.text;
    EXPECT_EQ(decode_fresh(s), c.text);
  }
  // The header line takes no part in typing.
  EXPECT_EQ(coltypes_of("n,v\n1,2.5\n2,3.5\n3,4.5\n"), bytes_of({1, 2}));
}

TEST(TabulaDriver, RaggedRowsAndVerbatimRows) {
  StreamMap s = encode_text("a,b,c\nd\ne,f\n");
  EXPECT_EQ(s.at("fieldcounts"), bytes_of({3, 1, 2}));
  // A short row simply adds nothing to the columns it does not reach. The columns are a, d, e then
  // b, f then c, which take 5, 3 and 1 bytes as text. Nothing separates the chunks in values, so
  // these lengths are the only way to find where a column starts.
  EXPECT_EQ(s.at("col_index"), bytes_of({5, 3, 1}));
  EXPECT_EQ(s.at("values"), "a\nd\neb\nfc");
  EXPECT_EQ(decode_fresh(s), "a,b,c\nd\ne,f\n");

  ColumnarDelimited codec(",", true);
  auto lr = codec.encode_lines({"x,y", "\"abc", "z,w"}, false);
  // Mode 0 sends the unclosed quote to the verbatim stream whole; it adds no cells and no field
  // count, yet keeps its place among the rows.
  EXPECT_EQ(lr.streams.at("row_modes"), bytes_of({1, 0, 1}));
  EXPECT_EQ(lr.streams.at("verbatim"), "\"abc");
  EXPECT_EQ(lr.stats["structured"], 2);
  EXPECT_EQ(lr.stats["verbatim"], 1);
  EXPECT_EQ(lr.stats.dump(),
            R"({"rows":3,"structured":2,"verbatim":1,"columns":2,"int_cols":0,"dec_cols":0,"numexc_cols":0,)"
            R"("derived_cols":0,"dict_cols":0,"text_cols":2})");
}

TEST(TabulaDriver, TypeChoice) {
  auto col = [](const V& cells) {
    std::string t;
    for (const auto& c : cells) t += c + "\n";
    return t;
  };
  V ints20, ints15, text5;
  for (int i = 0; i < 20; ++i) ints20.push_back(std::to_string(i * 37 % 11));
  for (int i = 0; i < 15; ++i) ints15.push_back(std::to_string(i * 1000003));
  struct Case {
    std::string text;
    // Holds more than one byte where the choice depends on which encoding comes out smaller, so
    // the test does not pin that down.
    std::string types;  // allowed type bytes for column 0
  };
  // Numbers with exceptions need at least half of the cells numeric: 1, 2, x, y qualifies with two
  // of four, while 1, x, y does not with one of three. In the 007 row only the 5 is canonical, so
  // the column stays text. -0.0 costs its column the plain decimal type but not the numeric one.
  const std::vector<Case> cases = {
      {col(ints20), {char(1), char(6)}},           {col(ints15), {char(1)}},
      {col({"1.5", "2.25", "3.5"}), {char(3)}},    {col({"1", "2.5"}), {char(3)}},
      {col({"1", "2", "x", "y"}), {char(3)}},      {col({"1", "x", "y"}), {char(0)}},
      {col({"1.50", "2.00", "-3.25"}), {char(2)}}, {col({"-0.0", "1.5", "2.5"}), {char(3)}},
      {col({"007", "+5", "-0", "5"}), {char(0)}},  {col({"a", "b", "a", "a", "a", "b", "a", "a"}), {char(0), char(5)}},
      {col({"a", "a", "a", "a", "a"}), {char(0)}}, {col({"a", "b", "a", "b"}), {char(0)}},
  };
  for (const auto& c : cases) {
    std::string t = coltypes_of(c.text);
    ASSERT_EQ(t.size(), 1u) << c.text;
    EXPECT_NE(c.types.find(t[0]), std::string::npos) << c.text << " got " << int(t[0]);
    EXPECT_EQ(decode_fresh(encode_text(c.text)), c.text);
  }
  // The fraction digit count tie goes to the count met first.
  StreamMap s = encode_text(col({"1.5", "2.25", "3.25", "4.5"}));
  EXPECT_EQ(s.at("values").substr(0, 2), bytes_of({1, 1}));  // NUMEXC decimal flavour, D = 1
  // A dictionary wins on long repeated texts.
  V rep;
  std::mt19937 rng(11);
  for (int i = 0; i < 400; ++i) rep.push_back(rng() % 2 ? "a rather long repeated value" : "another long repeated one");
  EXPECT_EQ(coltypes_of(col(rep)), bytes_of({5}));
}

TEST(TabulaDriver, ValuesPastTheNumericRangeStayExact) {
  std::string big = "123456789012345678901234567890";
  std::string many_digits = "0." + std::string(300, '7');
  // A cell counts as numeric only within plus or minus 2^62 - 1. In the second case two of four
  // cells are inside, just enough for type 3 with the two 64-bit extremes as exceptions. When no
  // cell fits, the column stays text. The last case holds both ends of the range, and their
  // difference still fits a delta.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // all but one integer: the huge one becomes an exception cell
      {"1\n2\n" + big + "\n4\n", std::string(1, char(3))},
      // extremes of 64 bits and beyond
      {"9223372036854775807\n-9223372036854775808\n4611686018427387903\n-4611686018427387903\n",
       std::string(1, char(3))},
      {big + "\n-" + big + "\n", std::string(1, char(0))},
      {many_digits + "\n" + many_digits + "\n", std::string(1, char(0))},
      {"4611686018427387903\n-4611686018427387903\n", std::string(1, char(1))},
  };
  for (const auto& [text, types] : cases) {
    EXPECT_EQ(coltypes_of(text), types) << text;
    EXPECT_EQ(decode_fresh(encode_text(text)), text) << text;
  }
}

TEST(TabulaDriver, ManyColumnsRunNoTrials) {
  std::string text;
  for (int r = 0; r < 20; ++r) {
    for (int c = 0; c < 513; ++c)
      text += (c ? "," : "") + (c % 2 ? std::to_string(r * c) : std::string(r % 2 ? "a" : "b"));
    text += '\n';
  }
  std::string types = coltypes_of(text);
  ASSERT_EQ(types.size(), 513u);
  // The even columns repeat the same a and b pattern, which would suit a derived or dictionary
  // column in a narrower table. At this width they stay text and the integers stay plain deltas.
  for (size_t c = 0; c < types.size(); ++c) EXPECT_EQ(types[c], c % 2 ? 1 : 0) << c;
  EXPECT_EQ(decode_fresh(encode_text(text)), text);
}

TEST(TabulaDriver, DerivedColumns) {
  using tabula::Derivation;
  auto det = [](const std::vector<V>& cols) {
    std::vector<Column> cs;
    for (const auto& c : cols) cs.push_back(Column::of(c));
    return ColumnarDelimited::detect_derivations(cs);
  };
  V a8 = {"x", "y", "x", "z", "y", "x", "z", "z"};
  V b8 = {"1", "2", "1", "3", "2", "1", "3", "3"};
  V c8 = {"p", "q", "p", "q", "q", "p", "q", "q"};
  V a7(a8.begin(), a8.begin() + 7), b7(b8.begin(), b8.begin() + 7);
  // The result maps a column to its determinant and the value for each distinct determinant cell,
  // in order of first appearance: x gives 1, y gives 2, z gives 3.
  EXPECT_EQ(det({a8, b8}), (std::map<size_t, Derivation>{{1, {0, {"1", "2", "3"}}}}));
  // Eight rows are enough for a derivation, seven are not.
  EXPECT_TRUE(det({a7, b7}).empty());
  EXPECT_TRUE(det({a8}).empty());
  // Columns of unequal length cannot be paired row by row, so no derivation is looked for between
  // them.
  EXPECT_TRUE(det({a8, V(b8.begin(), b8.begin() + 7)}).empty());
  // Chain 0 -> 1 -> 2 is recorded against 0; the lower candidate wins.
  EXPECT_EQ(det({a8, b8, c8}), (std::map<size_t, Derivation>{{1, {0, {"1", "2", "3"}}}, {2, {0, {"p", "q", "q"}}}}));
  // A candidate of lower cardinality is never tried; a disagreeing one is rejected.
  V e8 = {"1", "2", "1", "3", "2", "1", "3", "1"};
  EXPECT_TRUE(det({c8, a8}).empty());
  // z stands beside 3 first and beside 1 in the last row, so no single value can be stored for it.
  EXPECT_TRUE(det({a8, e8}).empty());
  // The columns are identical and would all follow from the first, but at 257 columns the search
  // is not made.
  std::vector<V> wide(257, a8);
  EXPECT_TRUE(det(wide).empty());
  // The cardinality cap: max(64, rows / 100).
  for (size_t rows : {5000u, 6500u, 10000u}) {
    // The row counts sit on both sides of the switch: 5000 rows give 64, 6500 give 65 and 10000
    // give 100. Each cap is tried exactly and one above.
    size_t cap = std::max<size_t>(64, rows / 100);
    for (size_t card : {cap, cap + 1}) {
      V a, b;
      for (size_t i = 0; i < rows; ++i) {
        a.push_back("k" + std::to_string(i % card));
        b.push_back("v" + std::to_string(i % card));
      }
      EXPECT_EQ(det({a, b}).size(), card == cap ? 1u : 0u) << rows << " " << card;
    }
  }
  // A numeric column fixed by an earlier one is stored as derived.
  std::string text = table(40, {[](size_t r) { return std::string(1, char('a' + r % 4)); },
                                [](size_t r) { return std::to_string(100 + r % 4); }});
  EXPECT_EQ(coltypes_of(text)[1], 4);
  EXPECT_EQ(decode_fresh(encode_text(text)), text);
}

TEST(TabulaDriver, EncodeHonoursMaxLines) {
  auto dir = std::filesystem::temp_directory_path();
  // The process id keeps test runs that share the temporary directory from writing to the same
  // file.
  std::string path = (dir / ("tabula-test-" + std::to_string(::getpid()) + ".csv")).string();
  struct Case {
    std::string text;
    int64_t max_lines;
    std::string raw;
  };
  // The cut text ends in a newline exactly when the whole file does, whatever follows the last
  // line taken. With a limit of 2, the file ending in c,3 gives "a,1\nb,2" although a newline
  // stood after b,2. A limit of 0 leaves only that final newline, or nothing.
  const std::vector<Case> cases = {
      {"a,1\nb,2\nc,3\n", 2, "a,1\nb,2\n"},
      {"a,1\nb,2\nc,3", 2, "a,1\nb,2"},
      {"a,1\nb,2\nc,3\n", 0, "\n"},
      {"a,1\nb,2\nc,3", 0, ""},
  };
  for (const auto& c : cases) {
    {
      // The inner block closes the stream, so the text is on disk before encode opens the path.
      std::ofstream f(path, std::ios::binary);
      f << c.text;
    }
    ColumnarDelimited codec;
    vq9::EncodeResult r = codec.encode(path, c.max_lines);
    EXPECT_EQ(r.data, c.raw);
    EXPECT_EQ(decode_fresh(r.streams), c.raw);
    // No rows means no columns, unlike empty text, which has one row with one empty cell.
    if (c.max_lines == 0) {
      EXPECT_EQ(r.stats["columns"], 0);
    }
  }
  ColumnarDelimited codec;
  // The file still holds the text of the last case, and without a limit all of it is taken.
  EXPECT_EQ(codec.encode(path).data, "a,1\nb,2\nc,3");
  std::filesystem::remove(path);
  EXPECT_THROW(codec.encode(path), vq9::FileError);
}

TEST(TabulaDriver, DecodeUsesTheStoredDelimiter) {
  std::string text = "a;\"b;c\"\n\"x\"\"y\";2\n";
  StreamMap s = encode_text(text, ";", true);
  ColumnarDelimited other("|");
  EXPECT_EQ(other.decode(s), text);
  // Decoding replaces the delimiter the codec was built with by the stored one, so a codec object
  // does not keep its setting across a decode.
  EXPECT_EQ(other.delim, ";");
  // None of these bytes need to form valid UTF-8. The zero byte is added as a char because a
  // literal would stop there.
  std::string high = std::string("\xff\xfe,\x80\n") + '\0' + ",\x01\r\n";
  EXPECT_EQ(decode_fresh(encode_text(high)), high);
  EXPECT_EQ(decode_fresh(encode_text(high, "\xfe")), high);
}

// ---------------------------------------------------------------------------
// Round trips

const char* const kAwkward[] = {
    "",
    "a",
    "\"",
    "\"\"",
    ",",
    ";",
    "\t",
    "\r",
    " ",
    "x\ry",
    "0",
    "-0",
    "007",
    "+5",
    "1e3",
    "1.50",
    "-0.00",
    "12.5",
    ".5",
    "5.",
    "\xff",
    "\xc3\xa9",
    "a\"b",
    "\"q\"",
    "9223372036854775807",
    "-9223372036854775809",
    "123456789012345678901234567890",
    "4611686018427387904",
    "0.000000000000000000001",
    "a,b",
    "||",
    "\x01",
};

// Four draws in ten take a listed awkward text, two an integer from -1000 to 999, one a decimal
// and three up to five random bytes. The mix makes columns that are nearly numeric but not quite,
// where the choice of type is hardest.
std::string random_cell(std::mt19937& rng) {
  std::uniform_int_distribution<int> pick(0, 9);
  int k = pick(rng);
  if (k < 4) return kAwkward[rng() % (sizeof kAwkward / sizeof *kAwkward)];
  // The cast comes before the subtraction, since the generator returns an unsigned value that
  // would wrap below zero.
  if (k < 6) return std::to_string(static_cast<int64_t>(rng() % 2000) - 1000);
  if (k < 7) return std::to_string(rng() % 100) + "." + std::to_string(rng() % 100);
  std::string s;
  int len = static_cast<int>(rng() % 6);
  for (int i = 0; i < len; ++i) {
    char c = static_cast<char>(rng() % 256);
    // A newline inside a cell would split the row in two, so it becomes a carriage return, which
    // the codec has to keep as cell data.
    if (c == '\n') c = '\r';
    s += c;
  }
  return s;
}

// A line the way a CSV writer would put it: cells quoted at random or when
// needed, sometimes a raw awkward line instead.
std::string random_line(std::mt19937& rng, const std::string& delim, size_t width) {
  // About one line in fifteen gets a stray quote in the middle, which often breaks the quote-aware
  // syntax and gives a verbatim row.
  if (rng() % 15 == 0) return random_cell(rng) + "\"" + random_cell(rng);
  // Widths vary from row to row, so most tables are ragged.
  size_t n = 1 + rng() % width;
  std::string line;
  for (size_t k = 0; k < n; ++k) {
    if (k) line += delim;
    std::string cell = random_cell(rng);
    // A cell with a quote or the delimiter must be quoted to stay one cell. Others are quoted a
    // third of the time, which gives columns with mixed quote flags.
    bool quote = rng() % 3 == 0 || cell.find('"') != std::string::npos || cell.find(delim) != std::string::npos;
    if (quote) {
      line += '"';
      for (char c : cell) line += c == '"' ? std::string("\"\"") : std::string(1, c);
      line += '"';
    } else {
      line += cell;
    }
  }
  return line;
}

TEST(TabulaRoundTrip, RandomTablesOfAwkwardCells) {
  std::mt19937 rng(20240611);
  const V delims = {",", ";", "\t", "|", "||", "\xfe"};
  for (int t = 0; t < 120; ++t) {
    // Goes round the six delimiters, 20 tables each, including one of two bytes and one that is
    // not ASCII.
    const std::string delim = delims[static_cast<size_t>(t) % delims.size()];
    const size_t width = 1 + rng() % 6;
    const size_t rows = rng() % 40;
    V lines;
    for (size_t r = 0; r < rows; ++r) lines.push_back(random_line(rng, delim, width));
    const bool trailing = rng() % 2;
    std::string text;
    // Newlines go between lines only, so the final one depends on trailing alone. Zero rows give
    // an empty text or a single newline.
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    if (trailing) text += '\n';
    for (bool qa : {false, true}) {
      // The text was written with quoting in mind, but the plain mode must return it too, even
      // though it cuts quoted cells at their delimiters.
      StreamMap s = encode_text(text, delim, qa);
      ASSERT_EQ(decode_fresh(s), text) << "table " << t << " qa " << qa;
    }
  }
}

TEST(TabulaRoundTrip, ColumnsOfEveryType) {
  std::mt19937 rng(7);
  std::string text = "id,price,qty,cat,code,note,mixed,big\n";
  // Each column aims at one encoding: steady steps in id, about one price in ten with a single
  // fraction digit, code fixed by cat, n/a in every seventh mixed cell, and big made of three
  // numbers run together so that it usually passes the 64-bit range. The quoted note holds a
  // comma, so the plain mode sees one more column than the header names.
  for (int r = 0; r < 300; ++r) {
    text += std::to_string(1000000 + r * 3) + "," + std::to_string(rng() % 10000) + "." +
            (rng() % 10 < 9 ? std::to_string(10 + rng() % 90) : std::string("5")) + "," + std::to_string(rng() % 20) +
            "," + (r % 3 ? "books" : "toys") + "," + (r % 3 ? "B" : "T") + "," + "\"note, " + std::to_string(r) +
            "\"," + (r % 7 ? std::to_string(r) : std::string("n/a")) + "," + std::to_string(rng()) +
            std::to_string(rng()) + std::to_string(rng()) + "\n";
  }
  for (bool qa : {false, true}) {
    StreamMap s = encode_text(text, ",", qa);
    EXPECT_EQ(decode_fresh(s), text);
  }
}

TEST(TabulaRoundTrip, CorpusTableWithBareCarriageReturns) {
  const char* dir = std::getenv("VQ9_CORPUS");
  // A null pointer must not reach std::string, so an unset variable becomes an empty prefix here
  // and the next line skips the test.
  std::string path = std::string(dir ? dir : "") + "/csv/538_twitter_ratio.csv";
  if (!dir || !std::filesystem::exists(path)) GTEST_SKIP() << "VQ9_CORPUS not set";
  for (bool qa : {false, true}) {
    ColumnarDelimited codec(",", qa);
    vq9::EncodeResult r = codec.encode(path, 1500);
    // Compares with r.data, the part of the file within the limit, and not with the file itself.
    EXPECT_EQ(decode_fresh(r.streams), r.data) << qa;
  }
}

// ---------------------------------------------------------------------------
// Damaged streams

// Decoding either refuses with VQ9Error or gives what a fresh decode of the
// same streams gives.
void expect_refused_or_stable(const StreamMap& s, const std::string& what) {
  // Damaged bytes may still be a valid encoding of some other text, so the result is not compared
  // with the original. Decoding twice shows whether the output depends on anything besides the
  // streams.
  std::optional<Bytes> first;
  try {
    first = decode_fresh(s);
  } catch (const vq9::VQ9Error&) {
    return;
  } catch (const std::exception& e) {
    // An exception of another type means that damage got past the decoder's own checks, so it
    // counts as a failure.
    FAIL() << what << ": not a VQ9Error: " << e.what();
  }
  EXPECT_EQ(decode_fresh(s), *first) << what;
}

TEST(TabulaDamage, TruncatedFlippedAndMissingStreams) {
  // A table of derived columns, and one of the other types (70 rows put the
  // high-cardinality columns past the derivation cap).
  std::mt19937 rng(3);
  std::string derived = "name,v,d,c,t\n";
  for (int r = 0; r < 40; ++r)
    derived += "n" + std::to_string(r % 5) + "," + std::to_string(r * r) + "," + std::to_string(r) + ".25," +
               (r % 2 ? "x" : "y") + ",\"t " + std::to_string(r) + "\"\n";
  // The unclosed quote makes this line verbatim, so that the verbatim stream has bytes to damage.
  derived += "\"broken\n";
  std::string typed = "id,v,d,c,t,e\n";
  for (int r = 0; r < 70; ++r)
    typed += std::to_string(r) + "," + std::to_string(r * r) + "," + std::to_string(r) + ".25," +
             (rng() % 2 ? "x" : "y") + ",\"t " + std::to_string(r) + "\"," +
             (r % 7 ? std::to_string(r * 1000) : std::string("n/a")) + "\n";
  for (const std::string& text : {derived, typed}) {
    const StreamMap good = encode_text(text, ",", true);
    // Makes sure the undamaged streams decode, or the refusals below would prove nothing.
    ASSERT_EQ(decode_fresh(good), text);
    for (const auto& [name, data] : good) {
      // Tries every shorter length, down to an empty stream.
      for (size_t cut = 0; cut < data.size(); ++cut) {
        StreamMap s = good;
        s.set(name, data.substr(0, cut));
        expect_refused_or_stable(s, name + " cut at " + std::to_string(cut));
      }
      for (int k = 0; k < 40 && !data.empty(); ++k) {
        StreamMap s = good;
        Bytes d = data;
        // The mask runs from 1 to 255 and is never 0, so the chosen byte does change. Empty
        // streams are left out by the loop condition, as there is no position to pick.
        d[rng() % d.size()] ^= static_cast<char>(1 + rng() % 255);
        s.set(name, d);
        expect_refused_or_stable(s, name + " flipped");
      }
      // Built up from the other streams, so the name is absent altogether and not just present
      // with no bytes.
      StreamMap without;
      for (const auto& [n, d] : good)
        if (n != name) without.set(n, d);
      if (name == "header" && good.at("header").empty()) continue;  // read only when the header flag is set
      EXPECT_THROW(decode_fresh(without), vq9::VQ9Error) << name;
    }
  }
}

// The streams with the given column types and chunks.
StreamMap with_chunks(StreamMap s, const std::vector<std::pair<uint8_t, Bytes>>& cols) {
  Bytes types, index, values;
  for (const auto& [t, chunk] : cols) {
    types += static_cast<char>(t);
    // The index is written from the chunks themselves, so the lengths agree and a bad chunk is
    // refused for its content. The column count in meta is left as it was, so callers pass as many
    // chunks as the table has columns.
    keystone::append_varint(index, chunk.size());
    values += chunk;
  }
  s.set("coltypes", types);
  s.set("col_index", index);
  s.set("values", values);
  return s;
}

TEST(TabulaDamage, InconsistentStreamSetsAreRefused) {
  // Ten rows: a text column of ten distinct cells and a column derived from it.
  const std::string text = table(10, {[](size_t r) { return "k" + std::to_string(r); },
                                      [](size_t r) { return std::string(1, char('A' + r % 3)); }});
  const StreamMap good = encode_text(text);
  ASSERT_EQ(good.at("coltypes"), bytes_of({0, 4}));
  const Bytes text0 = Column::of({"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9"}).text();
  // One entry for each distinct cell of column 0, in order: k0 gives A, k1 gives B, k2 gives C,
  // and so on round to k9.
  const Bytes map0 = ColumnarDelimited::enc_derived(0, {"A", "B", "C", "A", "B", "C", "A", "B", "C", "A"});
  // The hand-built chunks decode to the same text, so each refusal below comes from the one thing
  // a case changes.
  ASSERT_EQ(decode_fresh(with_chunks(good, {{0, text0}, {4, map0}})), text);

  struct Case {
    std::string what;
    StreamMap streams;
  };
  auto set = [&](const char* name, Bytes v) {
    StreamMap s = good;
    s.set(name, std::move(v));
    return s;
  };
  // Used twice in a row as a delta, it makes the second cell 2 * INT64_MAX, which no longer fits.
  const Bytes max2 = keystone::encode_signed_varint(INT64_MAX);
  // Most cases keep the rest of the set consistent so that a single check has to catch them.
  // Cutting three bytes removes "\nk9" and leaves nine cells for ten rows. The dictionary has one
  // entry, but its last index is 7. The shuffled chunk really holds 10 * 9 = 90 offset bytes, so
  // only the width of 9 is wrong.
  const std::vector<Case> cases = {
      {"more fields than columns", set("fieldcounts", Bytes(10, '\3'))},
      {"fewer row modes than rows", set("row_modes", Bytes(9, '\1'))},
      {"a verbatim line no row uses", set("verbatim", "stray")},
      {"column count missing", set("meta", good.at("meta").substr(0, 5))},
      {"quote bitmaps missing", set("quotemodes", bytes_of({2, 2}))},
      {"a cell no row uses", with_chunks(good, {{0, text0 + "\nk10"}, {4, map0}})},
      {"fewer cells than rows", with_chunks(good, {{0, text0.substr(0, text0.size() - 3)}, {4, map0}})},
      {"derivation map too short", with_chunks(good, {{0, text0}, {4, ColumnarDelimited::enc_derived(0, {"A"})}})},
      {"derived from itself", with_chunks(good, {{0, text0}, {4, ColumnarDelimited::enc_derived(1, {"A"})}})},
      {"dictionary index past its entries",
       with_chunks(good, {{5, bytes_of({10, 1, 1, 'k', 0, 0, 0, 0, 0, 0, 0, 0, 0, 7})}, {4, map0}})},
      {"integers past 64 bits", with_chunks(good, {{1, max2 + max2 + Bytes(8, '\0')}, {4, map0}})},
      {"shuffled width over 8 bytes",
       with_chunks(good, {{6, bytes_of({10, 0, 9}) + Bytes(80, '\0') + Bytes(10, '\1')}, {4, map0}})},
  };
  for (const auto& c : cases) EXPECT_THROW(decode_fresh(c.streams), vq9::VQ9Error) << c.what;

  // A derived column whose determinant is itself derived.
  StreamMap three = encode_text(table(
      10, {[](size_t r) { return "k" + std::to_string(r); }, [](size_t r) { return std::string(1, char('A' + r % 3)); },
           [](size_t r) { return std::string(1, char('p' + r % 3)); }}));
  const Bytes map2 = ColumnarDelimited::enc_derived(0, {"p", "q", "r", "p", "q", "r", "p", "q", "r", "p"});
  // Two columns may share a determinant as long as that one is stored directly.
  EXPECT_NO_THROW(decode_fresh(with_chunks(three, {{0, text0}, {4, map0}, {4, map2}})));
  // The map has the right three entries for A, B and C, so the refusal is about column 1 being
  // derived itself: a determinant has to be readable without resolving another derivation.
  EXPECT_THROW(decode_fresh(with_chunks(
                   three, {{0, text0}, {4, map0}, {4, ColumnarDelimited::enc_derived(1, {"p", "q", "r"})}})),
               vq9::VQ9Error);
  // Bytes that no column reads are ignored, as the encoder never writes them.
  StreamMap extra = set("coltypes", bytes_of({0, 4, 4}));
  EXPECT_EQ(decode_fresh(extra), text);
}

// ---------------------------------------------------------------------------
// Benchmark blob and run

TEST(TabulaRun, BlobRoundTripAndSummaryLine) {
  StreamMap s = encode_text("a,b\n1,2\n3,4\n");
  tabula::Serialized ser = tabula::serialize(s, 6);
  EXPECT_EQ(tabula::deserialize(ser.blob), s);
  // One size per stream, in the order of the streams.
  ASSERT_EQ(ser.sizes.size(), s.size());
  EXPECT_EQ(ser.sizes[0].first, "meta");
  // Even the loss of the last byte must be noticed, so a blob cut short is never taken for a
  // smaller complete one.
  for (size_t cut : {size_t{0}, size_t{1}, ser.blob.size() / 2, ser.blob.size() - 1})
    EXPECT_THROW(tabula::deserialize(ser.blob.substr(0, cut)), vq9::VQ9Error) << cut;

  auto dir = std::filesystem::temp_directory_path();
  std::string path = (dir / ("tabula-run-" + std::to_string(::getpid()) + ".csv")).string();
  {
    std::ofstream f(path, std::ios::binary);
    // The first two columns have 500 distinct cells, above the cap of 64 for a derivation, and x
    // or y cannot determine them, so no column is derived. The first line has a number in the
    // second column like the rest, so it is not taken for a header.
    for (int i = 0; i < 500; ++i) f << "row" << i << "," << i * 7 << "," << (i % 3 ? "x" : "y") << "\n";
  }
  const auto size = std::filesystem::file_size(path);
  tabula::RunResult r = tabula::run(path, ",", 9, std::nullopt, true);
  // Removed before the checks, so a failed expectation does not leave the file behind; its size
  // was read above for the same reason.
  std::filesystem::remove(path);
  EXPECT_TRUE(r.ok);
  // Compressed sizes and the choice between text and dictionary are matched loosely, since they
  // depend on the compressor. The row, column and type counts fixed by the data are matched
  // exactly.
  EXPECT_TRUE(std::regex_match(
      r.line, std::regex(R"(tabula-run-\d+\.csv: orig=\d{1,3}(,\d{3})* VQ-9=[\d,]+ LZMA=[\d,]+ \(\d+\.\d\dx\) )"
                         R"(lossless=True qa=True \{'rows': 500, 'structured': 500, 'verbatim': 0, 'columns': 3, )"
                         R"('int_cols': 1, 'dec_cols': 0, 'numexc_cols': 0, 'derived_cols': 0, 'dict_cols': \d, )"
                         R"('text_cols': \d\})")))
      << r.line;
  // The pattern accepts any well-grouped number after orig=, so the true file size is checked
  // separately.
  EXPECT_NE(r.line.find("orig=" + vq9::with_thousands(static_cast<int64_t>(size)) + " "), std::string::npos) << r.line;
}

}  // namespace
