// colgrid's building blocks: number syntaxes, record parsing, column blocks,
// and the services other queryable codecs use.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "codecs/colgrid/colgrid.h"
#include "codecs/colgrid/format.h"
#include "codecs/colgrid/record.h"
#include "codecs/columns/block.h"
#include "codecs/columns/entropy.h"
#include "codecs/columns/numeric.h"
#include "codecs/keystone/keystone.h"
#include "common/errors.h"
#include "common/files.h"

namespace colgrid {
namespace {

// A canonical text is the one spelling that std::to_string would give back, so "007", "+5" and
// "-0" are refused although they have a value. The range cases sit on both sides of each int64
// limit. 18446744073709551616 is 2^64, which a wrapping 64-bit accumulator would turn into 0, so
// it catches an overflow check that looks at the result alone.
TEST(ColgridNumeric, CanonicalIntegersCoverInt64Exactly) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"-1", true, -1},
      {"42", true, 42},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"18446744073709551616", false, 0},
      {"-0", false, 0},
      {"007", false, 0},
      {"+5", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"1.0", false, 0},
      {" 1", false, 0},
  };
  for (const auto& c : cases) {
    // The value is compared only after an accepted parse. What a refused parse leaves in v is not
    // pinned here.
    int64_t v = 12345;
    EXPECT_EQ(parse_canonical_int(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// parse_fixed yields an integer m and a scale s, and append_fixed must turn that pair back into
// the very same text. Trailing zeros therefore have to live in the scale: "12.50" and "12.5" are
// equal as numbers but need different pairs. The longest accepted texts have 18 digits, counting
// those behind the point.
TEST(ColgridNumeric, FixedPointRoundTripsAndRefusesWhatItCannotRebuild) {
  for (const char* t : {"0", "12.50", "-0.05", "0.000", "123456789012345678", "-1.5", "99.99", "1.00000000000000001"}) {
    int64_t m;
    int s;
    ASSERT_TRUE(parse_fixed(t, m, s)) << t;
    std::string back;
    append_fixed(back, m, s);
    EXPECT_EQ(back, t);
  }
  // These would lose their spelling in a pair of integer and scale. A zero integer cannot carry
  // the sign of "-0.00", and ".5", "5.", "00.5" and "+1" would come back written differently. The
  // two long cases have one digit more than the longest ones accepted above.
  for (const char* t : {"-0", "-0.00", "00.5", ".5", "5.", "1e5", "+1", "1234567890123456789", "1.000000000000000001",
                        "1.5.5", "", "-"}) {
    int64_t m;
    int s;
    EXPECT_FALSE(parse_fixed(t, m, s)) << t;
  }
}

TEST(ColgridNumeric, DecimalSyntaxAndPythonFloat) {
  // This syntax is wider than that of parse_fixed: ".5", "5.", "1e5" and a leading plus pass here
  // because the text need not be rebuilt from the value.
  for (const char* t : {"1", "-1.5", ".5", "5.", "1e5", "1E-5", "+3.25", "0.0"}) EXPECT_TRUE(decimal_syntax(t)) << t;
  for (const char* t : {"", ".", "e5", "1e", "inf", "nan", " 1", "1,5", "--1"}) EXPECT_FALSE(decimal_syntax(t)) << t;
  double v;
  EXPECT_FALSE(parse_decimal("1e999", v));  // syntax passes, the value is not finite
  // The comparison with the literal is exact, so the parser has to round to the nearest double
  // just as the compiler does. A result one unit off in the last place fails.
  ASSERT_TRUE(decimal_value("0.1", v));
  EXPECT_EQ(v, 0.1);
  ASSERT_TRUE(decimal_value("-123456.789", v));
  EXPECT_EQ(v, -123456.789);

  // as_float follows Python's float(): surrounding whitespace is dropped, single underscores
  // between digits are skipped, and infinity is matched in any letter case. Overflow gives
  // infinity here, where parse_decimal refuses the text.
  EXPECT_EQ(as_float(" 1_000.5 "), 1000.5);
  EXPECT_EQ(as_float("-InFiNiTy"), -HUGE_VAL);
  EXPECT_TRUE(std::isnan(as_float("nan")));
  EXPECT_EQ(as_float("1e400"), HUGE_VAL);
  // The byte 0xA0 counts as whitespace at the edge. The literal is split because a hex escape
  // takes every hex digit that follows, so an unsplit one would swallow the 2.
  EXPECT_EQ(as_float("\xa0"
                     "2\t"),
            2.0);
  // An underscore must have a digit on both sides, so doubled, leading and trailing ones throw. So
  // do hex digits and an exponent without digits.
  for (const char* t : {"", " ", "1__0", "_1", "1_", "0x10", "1e", "abc", "1.2.3"})
    EXPECT_THROW(as_float(t), std::invalid_argument) << t;
}

TEST(ColgridRecord, ParsesStrictRfc4180AndRebuildsTheLine) {
  struct Case {
    std::string line, delim;
    ParseResult result;
    std::vector<std::pair<std::string, bool>> fields;
  };
  // A quote may open only at the start of a field, and after the closing quote only a delimiter or
  // the end of the line may follow. OpenQuote is kept apart from Malformed because a field may
  // contain a line break: the next line can still complete the record, whereas no further text
  // mends "a\"b".
  const std::vector<Case> cases = {
      {"a,b", ",", ParseResult::Ok, {{"a", false}, {"b", false}}},
      {"\"a,b\",c", ",", ParseResult::Ok, {{"a,b", true}, {"c", false}}},
      {"\"a\"\"b\"", ",", ParseResult::Ok, {{"a\"b", true}}},
      {"\"\"", ",", ParseResult::Ok, {{"", true}}},
      {"\"\"\"\"", ",", ParseResult::Ok, {{"\"", true}}},
      {"\"a\",", ",", ParseResult::Ok, {{"a", true}, {"", false}}},
      {",", ",", ParseResult::Ok, {{"", false}, {"", false}}},
      {"", ",", ParseResult::Ok, {{"", false}}},
      {"x;;\"y;;z\"", ";;", ParseResult::Ok, {{"x", false}, {"y;;z", true}}},
      {"\"abc", ",", ParseResult::OpenQuote, {}},
      {"a,\"b", ",", ParseResult::OpenQuote, {}},
      {"\"a\"b,c", ",", ParseResult::Malformed, {}},
      {"\"a\" ,b", ",", ParseResult::Malformed, {}},
      {" \"a\",b", ",", ParseResult::Malformed, {}},
      {"a\"b", ",", ParseResult::Malformed, {}},
  };
  for (const auto& c : cases) {
    std::vector<Field> f;
    std::string scratch;
    ASSERT_EQ(parse_quoted(c.line, c.delim, f, scratch, 100), c.result) << c.line;
    if (c.result != ParseResult::Ok) continue;
    ASSERT_EQ(f.size(), c.fields.size()) << c.line;
    std::string rebuilt;
    // The quoted flag is what makes the line recoverable: a and "a" both parse to the text a, and
    // append_field adds the quotes and doubles the inner ones by that flag alone.
    for (size_t i = 0; i < f.size(); ++i) {
      EXPECT_EQ(std::string(f[i].text), c.fields[i].first) << c.line;
      EXPECT_EQ(f[i].quoted, c.fields[i].second) << c.line;
      if (i) rebuilt += c.delim;
      append_field(rebuilt, f[i].text, f[i].quoted);
    }
    EXPECT_EQ(rebuilt, c.line);
  }
  std::vector<Field> f;
  // With a delimiter of two characters a single | is ordinary text, so the second field is "b|c".
  EXPECT_EQ(split_plain("a||b|c", "||", f, 100), ParseResult::Ok);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].text, "b|c");
  // The last argument caps the number of fields. Three fields against a cap of 2 give TooWide in
  // both parsers, and the cap of 100 used above stays out of the way.
  EXPECT_EQ(split_plain("a,b,c", ",", f, 2), ParseResult::TooWide);
  std::string scratch;
  EXPECT_EQ(parse_quoted("a,b,c", ",", f, scratch, 2), ParseResult::TooWide);
}

// The last argument says whether the line starts inside a quoted field, and the result says
// whether the next line does. Feeding each result into the following call carries the state over a
// record that spans lines. A doubled quote inside a quoted field is an escaped quote and leaves
// the state open.
TEST(ColgridRecord, TracksQuotedFieldsAcrossLines) {
  EXPECT_TRUE(quote_open_after("a,\"b", ",", false));
  EXPECT_FALSE(quote_open_after("a,\"b\"", ",", false));
  EXPECT_TRUE(quote_open_after("still \"\" open", ",", true));
  EXPECT_FALSE(quote_open_after("closes\",x", ",", true));
  EXPECT_TRUE(quote_open_after("closes\",\"reopens", ",", true));
  EXPECT_FALSE(quote_open_after("a\"b", ",", false));  // a quote inside a field opens nothing
}

// Cells of several shapes, with the transform each should get.
ColumnCells cells_of(const std::vector<std::string>& v, uint8_t flags = 0) {
  ColumnCells c;
  // One flag value serves for the whole column. Tests that need flags to vary from cell to cell
  // call add themselves.
  for (const auto& s : v) c.add(s, flags);
  return c;
}

// The first byte of a block holds the transform in its high four bits, and the tests below read
// the back-end from its low three. The cast comes before the shift because char may be signed: a
// byte of 0x80 or more would otherwise shift to a negative number.
int method_of(const std::string& block) { return static_cast<uint8_t>(block[0]) >> 4; }

// Equal text is not enough for a round trip, since an empty cell and a missing one both add no
// characters. Each cell and its flag are therefore compared as well. block_text is checked
// separately because it returns the text without going through the DecodedBlock.
void expect_round_trip(const ColumnCells& cells, const BlockOptions& opt) {
  std::string block = encode_block(cells, opt);
  DecodedBlock d = decode_block(block);
  // This must stop the test on a mismatch, because the loop below indexes the decoded block by the
  // size of the original.
  ASSERT_EQ(d.size(), cells.size());
  EXPECT_EQ(d.text, cells.text());
  for (size_t i = 0; i < cells.size(); ++i) {
    ASSERT_EQ(d.cell(i), cells.cell(i)) << i;
    ASSERT_EQ(d.flag(i), cells.flags(i)) << i;
  }
  EXPECT_EQ(block_text(block), cells.text());
}

TEST(ColgridBlock, ChoosesTypedTransformsAndRebuildsCells) {
  std::vector<std::string> ints, prices, stamps, codes, cats, words;
  // mt19937_64 gives the same sequence for a seed on every platform, so the chosen transforms do
  // not vary between runs.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 3000; ++i) {
    // The values climb by 3 with a jitter of 0 to 2, so neighbours differ by 1 to 5: large numbers
    // with small steps.
    ints.push_back(std::to_string(1000000 + i * 3 + static_cast<int>(rng() % 3)));
    prices.push_back(std::to_string(rng() % 100000 / 100) + "." + std::to_string(10 + rng() % 90));
    char ts[32];
    std::snprintf(ts, sizeof ts, "2024-03-01T%02d:%02d:%02d.%03dZ", i / 3600 % 24, i / 60 % 60, i % 60,
                  static_cast<int>(rng() % 1000));
    stamps.push_back(ts);
    char code[16];
    // The cells share a fixed template, three constant characters and five digits, which is the
    // shape M_MASK is expected for.
    std::snprintf(code, sizeof code, "AB-%05d", static_cast<int>(rng() % 100000));
    codes.push_back(code);
    cats.push_back(std::vector<std::string>{"books", "toys", "garden"}[rng() % 3]);
    words.push_back("w" + std::to_string(rng()));
  }
  // One or two misfits among 3000 cells must not push a column out of its typed transform, and
  // they must still come back unchanged. "1e5" is such a misfit for prices, because the
  // fixed-point syntax has no exponent.
  ints[7] = "";  // exceptions inside typed transforms
  ints[8] = "n/a";
  prices[3] = "1e5";
  stamps[11] = "never";
  codes[12] = "none";
  struct Case {
    std::vector<std::string>* cells;
    int method;
  };
  for (auto [cells, method] :
       {Case{&ints, M_INT}, Case{&prices, M_DEC}, Case{&stamps, M_CLOCK}, Case{&codes, M_MASK}, Case{&cats, M_DICT},
        Case{&words, M_TEXT}}) {
    // Restricting the back-end to Zstandard must not alter the choice of transform, so both runs
    // expect the same method.
    for (bool zstd_only : {false, true}) {
      BlockOptions opt;
      opt.zstd_only = zstd_only;
      ColumnCells c = cells_of(*cells);
      EXPECT_EQ(method_of(encode_block(c, opt)), method);
      expect_round_trip(c, opt);
    }
  }
}

// Lines of 40 letters, each one letter away from the last: LZMA2 beats
// Zstandard on them by far.
std::vector<std::string> mutated_cells(std::mt19937_64& rng, size_t rows) {
  std::string cur(40, 'a');
  for (auto& ch : cur) ch = static_cast<char>('a' + rng() % 10);
  std::vector<std::string> v;
  for (size_t i = 0; i < rows; ++i) {
    // The new letter is drawn from ten and can equal the old one, so now and then a row repeats
    // the one before it. The generator is shared by reference, so the rows also depend on the
    // calls made before this one.
    cur[rng() % cur.size()] = static_cast<char>('a' + rng() % 10);
    v.push_back(cur);
  }
  return v;
}

// Random letters and digits: neither back-end gains on the other.
std::vector<std::string> noise_cells(std::mt19937_64& rng, size_t rows) {
  std::vector<std::string> v;
  for (size_t i = 0; i < rows; ++i) {
    std::string s;
    for (int k = 0; k < 30; ++k) s += "abcdefghijklmnopqrstuvwxyz0123456789"[rng() % 36];
    v.push_back(s);
  }
  return v;
}

// "auto" settles large blocks on a sample of their payload; where the full
// trial of both back-ends is clear, the block must come out the same: LZMA2
// when it is smaller than Zstandard by more than a quarter, else Zstandard.
TEST(ColgridBlock, AutoBackEndAgreesWithTheFullTrial) {
  std::mt19937_64 rng(3);
  auto mutated = [&](size_t rows) {  // each line one letter away from the last: LZMA2 wins
    return mutated_cells(rng, rows);
  };
  auto noise = [&](size_t rows) {  // random letters and digits: neither gains on the other
    return noise_cells(rng, rows);
  };
  struct Case {
    const char* name;
    std::vector<std::string> cells;
  };
  for (auto& [name, cells] : std::vector<Case>{{"mutated, sampled", mutated(6000)},
                                               {"mutated, small", mutated(1500)},
                                               {"noise, sampled", noise(6000)},
                                               {"noise, small", noise(1500)}}) {
    ColumnCells c = cells_of(cells);
    // This rebuilds by hand what the encoder compresses for a plain text block: two zero bytes for
    // no quoted and no missing cells, then the joined text. The sizes below mean something only as
    // long as it matches the real M_TEXT payload.
    const std::string payload = std::string(2, '\0') + c.text();
    const size_t z = columns::entropy::zstd_compress(payload, 19).size();
    const size_t x = columns::entropy::lzma2_compress(payload, vq9::DEFAULT_PRESET).size();
    // This checks the test data, not the encoder: the mutated cells must clear the bar and the
    // noise must not. With z = 1000 the bar is 750, so LZMA2 at 749 bytes wins and at 750 loses.
    // rfind with position 0 tests for a prefix.
    ASSERT_EQ(x < z - z / 4, std::string(name).rfind("mutated", 0) == 0) << name;
    // Small tables take Zstandard a level higher; the bar is the same.
    for (bool small_table : {false, true}) {
      BlockOptions opt;
      opt.small_table = small_table;
      std::string block = encode_block(c, opt);
      ASSERT_EQ(method_of(block), M_TEXT) << name;
      const bool lzma2 = x < z - z / 4;
      // The low three bits of the first byte name the back-end. Both measured sizes are printed,
      // so a failure shows how close the input came to the bar.
      EXPECT_EQ(static_cast<uint8_t>(block[0]) & 7, lzma2 ? columns::entropy::E_LZMA2 : columns::entropy::E_ZSTD)
          << name << (small_table ? " (small table)" : "") << ": zstd " << z << ", lzma2 " << x;
      expect_round_trip(c, opt);
    }
  }
}

// A column's later blocks follow what an earlier block's trial found: they
// skip LZMA2 only where it fell well short on a block of the same transform.
TEST(ColgridBlock, EarlierTrialSettlesOnlyBlocksOfTheSameTransform) {
  std::mt19937_64 rng(5);
  auto mutated = [&](size_t rows) {  // LZMA2 wins by far
    return mutated_cells(rng, rows);
  };
  auto noise = [&](size_t rows) {  // LZMA2 gains nothing
    return noise_cells(rng, rows);
  };
  const int E_ZSTD = columns::entropy::E_ZSTD, E_LZMA2 = columns::entropy::E_LZMA2;
  // The members are the transform the trial ran on, whether it settled on Zstandard, and whether
  // the block took the cheaper level. The default object stands for an earlier block that learned
  // nothing and must behave like no earlier block at all.
  const columns::BackendTrial none, settled_text{M_TEXT, true}, settled_int{M_INT, true},
      unsettled_text{M_TEXT, false}, cheaper_text{M_TEXT, false, true}, both_text{M_TEXT, true, true};
  struct Case {
    const char* name;
    std::vector<std::string> cells;
    const columns::BackendTrial* earlier;
    int backend;        // the block's back-end
    bool found_settled;  // what the block reports for later ones
  };
  // The earlier finding is meant to override the data: mutated cells, which LZMA2 wins by far,
  // come out as Zstandard once a text block has settled the matter. The same finding from an M_INT
  // block, or one that is not settled, leaves the trial in force.
  const std::vector<Case> cases = {
      {"noise, small, no earlier", noise(1500), nullptr, E_ZSTD, true},
      {"noise, sampled, no earlier", noise(6000), nullptr, E_ZSTD, true},
      {"mutated, small, no earlier", mutated(1500), nullptr, E_LZMA2, false},
      {"mutated, sampled, no earlier", mutated(6000), nullptr, E_LZMA2, false},
      {"mutated, earlier learned nothing", mutated(1500), &none, E_LZMA2, false},
      {"mutated, earlier not settled", mutated(1500), &unsettled_text, E_LZMA2, false},
      {"mutated, earlier settled, other transform", mutated(1500), &settled_int, E_LZMA2, false},
      {"mutated, small, earlier settled", mutated(1500), &settled_text, E_ZSTD, false},
      {"mutated, sampled, earlier settled", mutated(6000), &settled_text, E_ZSTD, false},
      {"noise, earlier took the cheaper level", noise(1500), &cheaper_text, E_ZSTD, true},
      // LZMA2 is still tried, against the level 17 block (-1: whichever the bar picks).
      {"mutated, earlier took the cheaper level", mutated(1500), &cheaper_text, -1, false},
      {"mutated, earlier settled at the cheaper level", mutated(1500), &both_text, E_ZSTD, false},
  };
  for (const Case& k : cases) {
    ColumnCells c = cells_of(k.cells);
    BlockOptions opt;
    // It starts out settled, so a case that expects false passes only if encode_block writes its
    // own finding over this one.
    columns::BackendTrial found{7, true};
    const std::string block = encode_block(c, opt, k.earlier, &found);
    ASSERT_EQ(method_of(block), M_TEXT) << k.name;
    int backend = k.backend;
    if (backend < 0) {
      // For a backend of -1 the verdict is worked out here, with the same bar of a quarter but
      // against level 17, the cheaper level the earlier block took. A larger Zstandard result
      // makes the bar easier for LZMA2 to clear, so the outcome is computed instead of assumed.
      const std::string payload = std::string(2, '\0') + c.text();
      const size_t z = columns::entropy::zstd_compress(payload, 17).size();
      const size_t x = columns::entropy::lzma2_compress(payload, vq9::DEFAULT_PRESET).size();
      backend = x < z - z / 4 ? E_LZMA2 : E_ZSTD;
    }
    EXPECT_EQ(static_cast<uint8_t>(block[0]) & 7, backend) << k.name;
    // A block that followed an earlier finding learned nothing itself.
    const bool followed = k.earlier && k.earlier->zstd_settled && k.earlier->method == M_TEXT;
    EXPECT_EQ(found.zstd_settled, k.found_settled && !followed) << k.name;
    EXPECT_EQ(found.method, M_TEXT) << k.name;
    EXPECT_EQ(decode_block(block).text, c.text()) << k.name;
    // The finding never changes a "zstd" block.
    opt.zstd_only = true;
    EXPECT_EQ(encode_block(c, opt, k.earlier), encode_block(c, opt)) << k.name;
  }
}

TEST(ColgridBlock, ExtremesFlagsAndMixedScalesRoundTrip) {
  BlockOptions opt;
  // The span from INT64_MIN to INT64_MAX is 2^64 - 1, which no int64 can hold. Offsets from a
  // minimum have to be taken in unsigned arithmetic.
  expect_round_trip(cells_of({"9223372036854775807", "-9223372036854775808", "0", "-1", "9223372036854775807"}), opt);
  // The true difference of 2^64 - 1 wraps to -1 in 64 bits. Adding it back with the same
  // wrap-around gives INT64_MAX again.
  expect_round_trip(cells_of({"-9223372036854775808", "9223372036854775807"}), opt);  // delta wraps
  // The scales run from 0 to 6 decimals. Brought to six, 1.5 is 1500000 and the last cell is
  // 123456789012345678, which still fits 64 bits. Each cell must nevertheless come back with its
  // own number of decimals.
  expect_round_trip(cells_of({"1.5", "2.25", "-0.125", "3", "0.000001", "123456789012.345678"}), opt);
  // Bringing the first cell to the scale of the second would append a zero for each decimal and go
  // far past int64, so the pair must survive without a common scale.
  expect_round_trip(cells_of({"999999999999999999", "0.99999999999999999"}), opt);  // scaling would overflow
  // A single empty cell has an empty text but still counts as one cell, so the number of cells
  // cannot be inferred from the length of the text.
  expect_round_trip(cells_of({""}), opt);
  expect_round_trip(cells_of({"", "", ""}), opt);
  // Cells are arbitrary bytes, not checked UTF-8. A carriage return is ordinary content, since the
  // joined text separates cells with a line feed alone.
  expect_round_trip(cells_of({"\xff\x80 bytes", "\r", "a\rb"}), opt);
  // Numbers, text, quoted and missing cells alternate here, so the flags have to be kept per cell.
  // The next call covers the opposite extreme, a column in which every cell is quoted.
  ColumnCells mixed;
  mixed.add("x", F_QUOTED);
  mixed.add("12", 0);
  mixed.add("", F_MISSING);
  mixed.add("13", F_QUOTED);
  mixed.add("", F_MISSING);
  expect_round_trip(mixed, opt);
  expect_round_trip(cells_of({"a", "b"}, F_QUOTED), opt);
}

TEST(ColgridBlock, RandomCellsRoundTrip) {
  std::mt19937_64 rng(11);
  // The alphabet leaves out the line feed, which separates cells in the joined text. A cell
  // containing one would read back as two.
  const std::string alphabet = std::string("0123456789-.,;\"\r abcXYZ:T") + "\x80\xff";
  for (int round = 0; round < 200; ++round) {
    ColumnCells c;
    size_t n = 1 + rng() % 300;
    int style = static_cast<int>(rng() % 4);
    for (size_t i = 0; i < n; ++i) {
      std::string s;
      if (style == 0)
        s = std::to_string(static_cast<int64_t>(rng()));
      else if (style == 1)
        s = std::to_string(rng() % 1000) + "." + std::to_string(rng() % 100);
      else if (style == 2)
        s = std::vector<std::string>{"a", "bb", "", "ccc"}[rng() % 4];
      // Styles 0 to 2 give integers, decimals and a small set of repeated values, with about one
      // cell in ten replaced by junk of 0 to 11 characters. Style 3 is junk throughout. The mix
      // makes typed transforms meet exceptions at random places.
      if (rng() % 10 == 0 || style == 3) {
        s.clear();
        for (size_t k = rng() % 12; k > 0; --k) s += alphabet[rng() % alphabet.size()];
      }
      uint8_t f = static_cast<uint8_t>(rng() % 7 == 0 ? F_QUOTED : 0);
      // A missing cell has no text of its own, so the string is cleared before the flag is set.
      if (rng() % 11 == 0) {
        s.clear();
        f = F_MISSING;
      }
      c.add(s, f);
    }
    BlockOptions opt;
    opt.preset = static_cast<int>(rng() % 10);
    opt.zstd_only = rng() % 2;
    expect_round_trip(c, opt);
  }
}

TEST(ColgridBlock, DamagedBlocksAreRefusedNotTrusted) {
  std::vector<std::string> v;
  for (int i = 0; i < 500; ++i) v.push_back(std::to_string(i * 7));
  for (const auto& cells : {cells_of(v), cells_of({"alpha", "beta", "alpha", "gamma", "alpha", "beta", "x", "y"})}) {
    const std::string good = encode_block(cells, BlockOptions{});
    std::mt19937_64 rng(3);
    // Every proper prefix, the empty one included, must be refused, so no truncation can pass for
    // a shorter valid block.
    for (size_t cut = 0; cut < good.size(); ++cut)
      EXPECT_THROW(decode_block(good.substr(0, cut)), vq9::VQ9Error) << cut;
    for (int k = 0; k < 2000; ++k) {
      std::string bad = good;
      // The mask is 1 to 255 and never 0, so the byte does change in every round.
      bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
      // A changed byte may still decode, for instance into other text, so both outcomes are
      // accepted. What is required is that a failure surfaces as VQ9Error and that a result agrees
      // with itself: starts ends one past the text, as if the last cell had a separator too, so a
      // text of 3 bytes ends at 4.
      try {
        DecodedBlock d = decode_block(bad);
        EXPECT_EQ(d.text.size() + 1, d.starts.back());  // whatever decodes is self-consistent
      } catch (const vq9::VQ9Error&) {
      }
    }
  }
  // A header that claims far more than its body could hold.
  std::string claim = "\x10";
  // The three numbers are the cell count, the text length and the payload size, in header order.
  // The size claims 2^31 bytes while four follow, so the reader has to compare it with what is
  // there.
  keystone::append_varint(claim, 1000);
  keystone::append_varint(claim, 2000);
  keystone::append_varint(claim, uint64_t{1} << 31);
  claim += "tiny";
  EXPECT_THROW(decode_block(claim), vq9::VQ9Error);
  std::string many = "\x00";
  keystone::append_varint(many, uint64_t{1} << 40);
  keystone::append_varint(many, 0);
  keystone::append_varint(many, 0);
  EXPECT_THROW(decode_block(many), vq9::VQ9Error);
}

// Free text: 3 to 9 words from a skewed vocabulary of `vocab` words,
// sometimes joined by ", " (what the words transform is for).
std::vector<std::string> sentences(size_t rows, uint64_t seed, uint64_t vocab = 300) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> v;
  for (size_t i = 0; i < rows; ++i) {
    std::string s;
    for (uint64_t k = 0, words = 3 + rng() % 7; k < words; ++k) {
      if (k) s += rng() % 8 == 0 ? ", " : " ";
      // The product of two uniform draws divided by vocab favours small numbers, which gives the
      // skew. With 300 words, draws of 30 and 40 give w4, and the largest possible result is 299 *
      // 299 / 300 = 298.
      s += "w" + std::to_string(rng() % vocab * (rng() % vocab) / vocab);
    }
    v.push_back(s);
  }
  return v;
}

TEST(ColgridBlock, WordsRoundTripAwkwardCells) {
  struct Case {
    const char* name;
    std::vector<std::string> odd;
    uint8_t flags;
  };
  // The flags apply to the odd cells alone; the sentences around them are added without any. In
  // the non-ASCII case one literal is split before "ber" because b and e are hex digits and would
  // be taken into the escape.
  const std::vector<Case> cases = {
      {"empty cells", {"", "", ""}, 0},
      {"only separators", {" ", "  ", ", ", " , ", "...", "\t", "\r"}, 0},
      {"spaces at the edges and doubled", {" lead", "trail ", "a  b", "a , b", "x\ty", " w1 w2 "}, 0},
      {"non-ASCII bytes", {"caf\xc3\xa9 \xc3\xbc" "ber", "\xff\x80 bytes", "na\xc3\xafve w1\xe2\x80\x94w2"}, 0},
      {"quoted", {"w1, w2", "say \"w3\"", ""}, F_QUOTED},
      {"missing", {"", ""}, F_MISSING},
      {"one token", {"w1", "7", ",", "z"}, 0},
  };
  const std::vector<std::string> base = sentences(2000, 9);
  for (const auto& [name, odd, flags] : cases) {
    ColumnCells c;
    for (size_t i = 0; i < base.size(); ++i) {
      // The odd cells first, in the middle and last.
      if (i == 0 || i == base.size() / 2)
        for (const auto& o : odd) c.add(o, flags);
      c.add(base[i]);
    }
    for (const auto& o : odd) c.add(o, flags);
    for (bool zstd_only : {false, true}) {
      BlockOptions opt;
      opt.zstd_only = zstd_only;
      EXPECT_EQ(method_of(encode_block(c, opt)), M_WORDS) << name;
      expect_round_trip(c, opt);
    }
  }
  // A vocabulary past 128 + 2^14 entries: ids of all three lengths.
  std::vector<std::string> big = sentences(40000, 4, 100);
  // The division by 3 spreads 60000 additions over 20000 distinct words, three uses each, in
  // neighbouring rows. 20000 is above 16512, the first id that needs three bytes, and the index
  // wraps so that the first 20000 rows get two such words.
  for (size_t i = 0; i < 60000; ++i) big[i % big.size()] += " rare" + std::to_string(i / 3);
  ColumnCells c = cells_of(big);
  BlockOptions opt;
  opt.zstd_only = true;
  EXPECT_EQ(method_of(encode_block(c, opt)), M_WORDS);
  expect_round_trip(c, opt);
}

// Blocks of the words transform written by hand (stored, unsealed): what a
// reader makes of them, or that it refuses them.
TEST(ColgridBlock, WordsBlocksDecodeOrAreRefused) {
  // A vocabulary is a varint with the number of entries, then each entry closed by a line feed. An
  // id is the position of an entry in this list.
  auto vocab = [](const std::vector<std::string>& entries) {
    std::string out;
    keystone::append_varint(out, entries.size());
    for (const auto& e : entries) out += e + "\n";
    return out;
  };
  // The three leading bytes are the frame-of-reference mode, a base of 0 and a width of one byte.
  // The explicit length 3 is needed because the literal contains zero bytes, at which a plain C
  // string would end.
  auto counts = [](const std::vector<uint8_t>& c) {  // integer stream: offsets from 0, one byte each
    return std::string("\0\0\1", 3) + std::string(c.begin(), c.end());
  };
  auto ids = [](std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out += static_cast<char>(b);
    return out;
  };
  std::vector<std::string> many;
  // The inclusive bound makes e16512 the last word, the first id that takes three bytes. The
  // separator added below then gets id 16513.
  for (int i = 0; i <= 16512; ++i) many.push_back("e" + std::to_string(i));
  // Cells of ids over many + {", "} (ids of every length, words and one
  // separator), long enough for the walk past unpicked cells to take its
  // fast path: the block's data and its text.
  many.push_back(", ");
  // One byte holds ids 0 to 127, two bytes the next 2^14 and three bytes the 2^22 after those.
  // Each longer form subtracts the ids already covered: 200 becomes 72 and is written 80 48, and
  // 16512 becomes 0 and is written C0 00 00. The top bits of the first byte give the length.
  auto id_bytes = [](uint64_t id) {
    std::string out;
    if (id < 128) {
      out += static_cast<char>(id);
    } else if (id < 16512) {
      out += static_cast<char>(0x80 | (id - 128) >> 8);
      out += static_cast<char>((id - 128) & 0xFF);
    } else {
      out += static_cast<char>(0xC0 | (id - 16512) >> 16);
      out += static_cast<char>((id - 16512) >> 8 & 0xFF);
      out += static_cast<char>((id - 16512) & 0xFF);
    }
    return out;
  };
  struct Long {
    uint64_t n, text_len;
    std::string data, text;
    std::vector<size_t> separators;  // where in data the three-byte ids of ", " lie
  };
  // Separators are the vocabulary's last entry, words the others.
  auto long_block = [&](size_t cells, const std::vector<std::string>& voc) {
    const uint64_t sep = voc.size() - 1;
    Long b{cells, 0, {}, {}, {}};
    std::vector<uint8_t> c;
    std::string stream;
    std::vector<size_t> at;
    for (size_t i = 0; i < cells; ++i) {
      if (i) b.text += '\n';
      // Each seventh cell is empty and the others hold 1 to 9 tokens, so the walk crosses empty
      // cells as well as long ones.
      c.push_back(static_cast<uint8_t>(i % 7 == 3 ? 0 : 1 + i * 5 % 9));
      bool prev_word = false;
      for (size_t k = 0; k < c.back(); ++k) {
        // The remainder is taken by sep, so a word's id is always below the separator's and the
        // two kinds cannot collide.
        const uint64_t id = (i * 7 + k * 13) % 5 == 0 ? sep : (i * 131 + k * 977) % sep;
        const bool word = id != sep;
        // The reader supplies a space between two adjacent words, and none is stored. A separator
        // brings its own spacing, so "e5", ", ", "e7" spells "e5, e7". prev_word starts afresh in
        // each cell, so no space leaks over a cell border.
        if (prev_word && word) b.text += ' ';
        b.text += voc[id];
        prev_word = word;
        if (!word) at.push_back(stream.size());
        stream += id_bytes(id);
      }
    }
    b.text_len = b.text.size();
    b.data = vocab(voc) + counts(c);
    // The offsets were recorded relative to the id stream. They become positions in data once the
    // vocabulary and the counts in front of the stream have been written, so this must run before
    // the stream is appended.
    for (size_t x : at) b.separators.push_back(b.data.size() + x);
    b.data += stream;
    return b;
  };
  const Long lb = long_block(60, many);
  EXPECT_GE(lb.separators.size(), 3u);
  // A separator's id replaced by the first id past the vocabulary (as long).
  auto past_vocab = [&](size_t at) { return std::string(lb.data).replace(at, 3, id_bytes(many.size())); };
  // The same over a vocabulary small enough for one- and two-byte ids only
  // (its separator's id takes two bytes), where a three-byte id can only lie
  // past the vocabulary.
  std::vector<std::string> few(many.begin(), many.begin() + 300);
  few.push_back(", ");
  const Long sb = long_block(60, few);
  EXPECT_GE(sb.separators.size(), 3u);
  // The replaced separator id is two bytes long. Id 301, the first past this vocabulary, keeps the
  // stream's length, while ids from 16512 on lengthen it by one byte.
  auto small_with = [&](size_t at, uint64_t id) { return std::string(sb.data).replace(at, 2, id_bytes(id)); };
  // One cell of words over `few`; in the bad one a three-byte id stands for
  // the first word, and two two-byte ids give way to one-byte ids of words
  // as long, so that the stream, the token count and, were the three-byte
  // id read as a word as long as the first, the text length all still fit.
  std::string good_ids, bad_ids = id_bytes(16512 + 77), good_text;
  const std::vector<uint64_t> cell = {5, 200, 7, 250, 9, 12, 13, 14, 15, 16, 17, 18, 19};
  for (size_t k = 0; k < cell.size(); ++k) {
    good_ids += id_bytes(cell[k]);
    // The sizes balance: 11 one-byte and 2 two-byte ids make 15 bytes, and 1 three-byte id with 12
    // one-byte ones makes 15 too. e100 and e101 are as long as e200 and e250. The block can
    // therefore be refused only by noticing that the id lies past the vocabulary.
    if (k) bad_ids += id_bytes(cell[k] == 200 ? 100 : cell[k] == 250 ? 101 : cell[k]);
    good_text += (k ? " " : "") + few[cell[k]];
  }
  ASSERT_EQ(good_ids.size(), bad_ids.size());
  const std::string one_cell = vocab(few) + counts({static_cast<uint8_t>(cell.size())});
  struct Case {
    const char* name;
    uint64_t n, text_len;
    std::string data;
    const char* want;  // nullptr: refused
  };
  // The text length counts the line feeds between cells. In "implied spaces" the ids 0, 1, 2 spell
  // "a b, " and 2, 0, 1 spell ", a b": 5 + 1 + 5 = 11 bytes. In "negative count" the base byte 1
  // is the signed varint for -1, and a width of 0 applies it to the one cell.
  const std::vector<Case> cases = {
      {"many cells, ids of every length", lb.n, lb.text_len, lb.data, lb.text.c_str()},
      {"many cells, an id past the vocabulary early", lb.n, lb.text_len, past_vocab(lb.separators[1]), nullptr},
      {"many cells, an id past the vocabulary last", lb.n, lb.text_len, past_vocab(lb.separators.back()), nullptr},
      {"many cells, text one byte shorter", lb.n, lb.text_len - 1, lb.data, nullptr},
      {"many cells, text one byte longer", lb.n, lb.text_len + 1, lb.data, nullptr},
      {"many cells, last id cut short", lb.n, lb.text_len, lb.data.substr(0, lb.data.size() - 1), nullptr},
      {"many cells, a byte behind the ids", lb.n, lb.text_len, lb.data + '\0', nullptr},
      {"small vocabulary", sb.n, sb.text_len, sb.data, sb.text.c_str()},
      {"small vocabulary, a two-byte id past it", sb.n, sb.text_len, small_with(sb.separators[1], few.size()), nullptr},
      {"small vocabulary, a three-byte id early", sb.n, sb.text_len, small_with(sb.separators[1], 16512), nullptr},
      {"small vocabulary, a three-byte id last", sb.n, sb.text_len, small_with(sb.separators.back(), 16700), nullptr},
      {"small vocabulary, one cell", 1, good_text.size(), one_cell + good_ids, good_text.c_str()},
      {"small vocabulary, a three-byte id for a word", 1, good_text.size(), one_cell + bad_ids, nullptr},
      {"small vocabulary, the largest id", sb.n, sb.text_len, small_with(sb.separators[2], (1u << 22) + 16511),
       nullptr},
      {"small vocabulary, text one byte shorter", sb.n, sb.text_len - 1, sb.data, nullptr},
      {"small vocabulary, text one byte longer", sb.n, sb.text_len + 1, sb.data, nullptr},
      {"small vocabulary, last id cut short", sb.n, sb.text_len, sb.data.substr(0, sb.data.size() - 1), nullptr},
      {"small vocabulary, a byte behind the ids", sb.n, sb.text_len, sb.data + '\0', nullptr},
      {"one token", 1, 5, vocab({"hello"}) + counts({1}) + ids({0}), "hello"},
      {"implied spaces", 2, 11, vocab({"a", "b", ", "}) + counts({3, 3}) + ids({0, 1, 2, 2, 0, 1}), "a b, \n, a b"},
      {"empty cells", 3, 7, vocab({"hello"}) + counts({0, 1, 0}) + ids({0}), "\nhello\n"},
      {"two- and three-byte ids", 1, 11, vocab(many) + counts({2}) + ids({0x80, 0x01, 0xC0, 0x00, 0x00}), "e129 e16512"},
      {"ids of every length between cells", 3, 24,
       vocab(many) + counts({2, 1, 2}) + ids({0xC0, 0x00, 0x00, 0x05, 0x80, 0x01, 0x07, 0xC0, 0x00, 0x00}),
       "e16512 e5\ne129\ne7 e16512"},
      // No space is implied between the last word of one cell and the first
      // of the next, nor across an empty cell.
      {"words meeting across cells", 4, 8, vocab({"a", "b", ", "}) + counts({1, 0, 2, 1}) + ids({0, 0, 1, 1}),
       "a\n\na b\nb"},
      {"punctuation at cell edges", 2, 7, vocab({"a", "b", ", "}) + counts({2, 2}) + ids({0, 2, 2, 1}), "a, \n, b"},
      {"no vocabulary", 1, 0, vocab({}) + counts({0}), nullptr},
      {"empty entry", 1, 1, vocab({"", "a"}) + counts({1}) + "\x01", nullptr},
      {"entry without its line feed", 1, 2, std::string("\1ab", 3), nullptr},
      {"id past the vocabulary", 1, 1, vocab({"a"}) + counts({1}) + "\x01", nullptr},
      {"id past the vocabulary in a later cell", 3, 5, vocab({"a"}) + counts({1, 1, 1}) + ids({0, 0, 5}), nullptr},
      {"two-byte id past the vocabulary", 2, 3, vocab({"a"}) + counts({1, 1}) + ids({0, 0x80, 0x00}), nullptr},
      {"a space too many declared", 2, 4, vocab({"a", "b"}) + counts({1, 1}) + ids({0, 1}), nullptr},
      {"counts past the text", 2, 3, vocab({"a"}) + counts({3, 2}) + std::string(5, '\0'), nullptr},
      {"negative count", 1, 1, vocab({"a"}) + std::string("\0\1\0", 3), nullptr},
      {"text longer than declared", 1, 2, vocab({"ab"}) + counts({2}) + std::string(2, '\0'), nullptr},
      {"text shorter than declared", 1, 4, vocab({"ab"}) + counts({1}) + std::string(1, '\0'), nullptr},
      {"more text claimed than tokens spell", 1, uint64_t{1} << 31, vocab({"a"}) + counts({1}) + ids({0}), nullptr},
      {"truncated id", 1, 3, vocab({"a"}) + counts({1}) + "\x80", nullptr},
      {"trailing bytes", 1, 1, vocab({"a"}) + counts({1}) + std::string(2, '\0'), nullptr},
  };
  for (const auto& [name, n, text_len, data, want] : cases) {
    const std::string payload = std::string(2, '\0') + data;  // no quoted, no missing cells
    // The low bits stay 0, which marks the payload as stored without a back-end. The cell count,
    // text length and payload size follow in that order.
    std::string block(1, static_cast<char>(M_WORDS << 4));
    keystone::append_varint(block, n);
    keystone::append_varint(block, text_len);
    keystone::append_varint(block, payload.size());
    block += payload;
    // Picking takes the cells from the token ids and walks the ids of the
    // others: every cell alone, every cell, and none give what the full
    // decode gives, or are refused as it is.
    std::vector<std::vector<uint32_t>> picks = {{}};
    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < n; ++i) {
      picks.push_back({i});
      all.push_back(i);
    }
    picks.push_back(all);
    if (want) {
      DecodedBlock d;
      ASSERT_NO_THROW(d = decode_block(block)) << name;
      EXPECT_EQ(d.text, want) << name;
      EXPECT_EQ(d.starts.size(), n + 1) << name;
      for (const auto& rows : picks) {
        std::vector<std::string> got;
        // It starts true although no cell has a flag, so the check below shows that pick_cells
        // sets it and does not merely leave it alone.
        bool any_flags = true;
        // The result is the number of cells in the block, not the number picked, so even the empty
        // pick must return n. The callback copies each view into a string, so the comparison below
        // does not depend on how long the view stays valid.
        ASSERT_EQ(pick_cells(block, false, rows.data(), rows.size(), any_flags,
                             [&](size_t, std::string_view c, uint8_t) { got.emplace_back(c); }),
                  n)
            << name;
        EXPECT_FALSE(any_flags) << name;
        ASSERT_EQ(got.size(), rows.size()) << name;
        for (size_t k = 0; k < rows.size(); ++k) EXPECT_EQ(got[k], d.cell(rows[k])) << name << " cell " << rows[k];
      }
    } else {
      EXPECT_THROW(decode_block(block), vq9::VQ9Error) << name;
      // The refusal must not depend on which cells are asked for. Even an empty pick, or one that
      // avoids the damaged cell, has to walk all the ids and notice the damage.
      for (const auto& rows : picks) {
        bool any_flags = false;
        EXPECT_THROW(pick_cells(block, false, rows.data(), rows.size(), any_flags,
                                [](size_t, std::string_view, uint8_t) {}),
                     vq9::VQ9Error)
            << name << ", " << rows.size() << " cells picked";
      }
    }
  }
}

// Date-and-time templates: every cell a valid date and time gives a clock
// block; one impossible date keeps the digit template.
TEST(ColgridBlock, ClockRoundTripsDatesAndTimes) {
  auto stamps = [](const char* fmt, int64_t start, int64_t step, size_t rows) {
    std::vector<std::string> v;
    for (size_t i = 0; i < rows; ++i) {
      const int64_t t = start + static_cast<int64_t>(i) * step;  // seconds since 1970
      int64_t days = t / 86400, sod = t % 86400;
      // Integer division truncates toward zero, so a time before 1970 gives a negative remainder.
      // For t = -1 this turns day 0 and second -1 into day -1 and second 86399.
      if (sod < 0) sod += 86400, --days;
      // Civil date of `days` (the writer's own conversion is not reused here).
      int64_t z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097, doe = z - era * 146097;
      // Years are counted from 1 March within a cycle of 400 years, or 146097 days, which puts the
      // leap day at the end of a year. The corrections take out the leap days before dividing by
      // 365.
      int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
      // Months are numbered from March as 0, so 10 and 11 are January and February. Day 0 gives
      // doe 135080, yoe 369 and doy 306, hence mp = 10, d = 1 and m = 1.
      int64_t mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
      // January and February belong to the year that began the March before, so they get one
      // added: for day 0 that is 369 + 1600 + 1 = 1970.
      int64_t y = yoe + era * 400 + (m <= 2);
      char buf[64];
      // All seven values are passed for every format. The formats without a fraction use six of
      // them, and printf ignores surplus arguments.
      std::snprintf(buf, sizeof buf, fmt, static_cast<int>(y), static_cast<int>(m), static_cast<int>(d),
                    static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60),
                    static_cast<int>(i * 7 % 1000));
      v.push_back(buf);
    }
    return v;
  };
  struct Case {
    const char* name;
    std::vector<std::string> cells;
    int method;
  };
  std::vector<Case> cases = {
      {"milliseconds", stamps("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", 1709280000, 1, 3000), M_CLOCK},
      {"seconds, space", stamps("%04d-%02d-%02d %02d:%02d:%02d", 1709280000, 61, 3000), M_CLOCK},
      {"microseconds", stamps("%04d-%02d-%02dT%02d:%02d:%02d.000%03d", 1709280000, 3, 500), M_CLOCK},
      {"leap days and years before 1970", stamps("%04d%02d%02d%02d%02d%02d", -62135596800, 86399 * 7, 3000), M_CLOCK},
      {"year 0000 to 9999", stamps("%04d-%02d-%02dT%02d:%02d:%02d", -62167219200, 2534023007, 100), M_CLOCK},
  };
  // A hundred steps from the year 0000 end around the year 7950, so the last second of 9999, the
  // upper end of the range, is added by hand.
  cases[4].cells.push_back("9999-12-31T23:59:59");
  cases.push_back(cases[0]);
  cases.back().name = "exceptions inside";
  // Cells that do not fit the template at all are stored as exceptions and leave the block a clock
  // block. This differs from the two cases below, where a cell has the right shape but names no
  // valid moment and the whole block falls back to the mask.
  cases.back().cells[7] = "never";
  cases.back().cells[8] = "";
  cases.push_back(cases[0]);
  cases.back().name = "one impossible date";
  cases.back().cells[9] = "2023-02-29T00:00:00.000Z";
  cases.back().method = M_MASK;
  cases.push_back(cases[1]);
  cases.back().name = "a leap second";
  // Second 60 lies outside 0 to 59. Counted in seconds since 1970 it would be the same number as
  // the following midnight and could not be rebuilt.
  cases.back().cells[3] = "2016-12-31 23:59:60";
  cases.back().method = M_MASK;
  for (const auto& [name, cells, method] : cases) {
    ColumnCells c = cells_of(cells);
    BlockOptions opt;
    EXPECT_EQ(method_of(encode_block(c, opt)), method) << name << ": " << cells.front() << " .. " << cells.back();
    expect_round_trip(c, opt);
  }
}

// Clock blocks written by hand (stored, unsealed) that a reader refuses.
TEST(ColgridBlock, DamagedClockBlocksAreRefused) {
  // This builds a block of one cell. With a width of 0 the integer stream stores no offsets, so
  // the base is itself the cell's time. The template's size is written in front of it, and the
  // bitmap has one set bit for each digit, lowest bits first: FF 3F is 8 + 6 = 14 ones.
  auto clock_block = [](const std::string& tmpl, const std::string& bitmap, int64_t base, uint64_t text_len) {
    std::string data(3, '\0');  // no quoted, no missing cells, no exceptions
    keystone::append_varint(data, tmpl.size());
    data += tmpl + bitmap;
    data += '\0';  // integer stream: frame of reference, width 0
    keystone::append_signed_varint(data, base);
    data += '\0';
    std::string block(1, static_cast<char>(M_CLOCK << 4));
    keystone::append_varint(block, 1);
    keystone::append_varint(block, text_len);
    keystone::append_varint(block, data.size());
    return block + data;
  };
  const std::string t14 = "00000000000000", bits14("\xff\x3f", 2);
  // 2000-01-01 00:00:00 is 946684800 seconds.
  EXPECT_EQ(decode_block(clock_block(t14, bits14, 946684800, 14)).text, "20000101000000");
  struct Case {
    const char* name;
    std::string block;
  };
  // A date and time needs 14 digits, and up to 6 more for the fraction are used above, so 13 and
  // 21 lie just outside. 253402300800 is one second after the end of 9999, and -62167219201 one
  // second before the year 0000. The last case declares 15 bytes where the template spells 14.
  const std::vector<Case> cases = {
      {"13 digits", clock_block("0000000000000", std::string("\xff\x1f", 2), 0, 13)},
      {"21 digits", clock_block(std::string(21, '0'), std::string("\xff\xff\x1f", 3), 0, 21)},
      {"after 9999", clock_block(t14, bits14, 253402300800, 14)},
      {"before 0000", clock_block(t14, bits14, -62167219201, 14)},
      {"text length", clock_block(t14, bits14, 0, 15)},
  };
  for (const auto& [name, block] : cases) EXPECT_THROW(decode_block(block), vq9::VQ9Error) << name;
}

TEST(ColgridServices, ColumnTypesZoneMapsAndUnquote) {
  using V = std::vector<std::string>;
  // A column takes the narrowest type that fits every cell. "007" is not a canonical integer but
  // is a valid decimal, hence T_DEC, and spaces around a number are tolerated. A column without
  // cells counts as text.
  EXPECT_EQ(col_type(V{"1", "-2", "30"}), T_INT);
  EXPECT_EQ(col_type(V{"1", "2.5", " 3 ", "1e5"}), T_DEC);
  EXPECT_EQ(col_type(V{"1", "x"}), T_TEXT);
  EXPECT_EQ(col_type(V{"007"}), T_DEC);
  EXPECT_EQ(col_type(V{}), T_TEXT);

  std::string z;
  // The map holds the minimum and then the maximum as signed varints, where small negatives stay
  // short: -2 is written as 3 and 1 as 2. The order of the input cells does not matter.
  encode_zonemap(T_INT, V{"1", "-2"}, z);
  EXPECT_EQ(z, std::string("\x03\x02", 2));
  z.clear();
  encode_zonemap(T_TEXT, V{"a"}, z);
  EXPECT_TRUE(z.empty());
  z.clear();
  encode_zonemap(T_DEC, V{"1.5", "-0.5"}, z);
  ASSERT_EQ(z.size(), 16u);
  double lo, hi;
  // The two bounds are raw 8-byte doubles, minimum first. They are copied out because the string's
  // data need not be aligned for a double.
  std::memcpy(&lo, z.data(), 8);
  std::memcpy(&hi, z.data() + 8, 8);
  EXPECT_EQ(lo, -0.5);
  EXPECT_EQ(hi, 1.5);

  // Quotes are removed only from a well-formed quoted field. A lone inner quote, or a single quote
  // character as the whole text, leaves the input as it was.
  EXPECT_EQ(unquote("\"a\"\"b\""), "a\"b");
  EXPECT_EQ(unquote("\"abc\""), "abc");
  EXPECT_EQ(unquote("abc"), "abc");
  EXPECT_EQ(unquote("\"a\"b\""), "\"a\"b\"");
  EXPECT_EQ(unquote("\""), "\"");
}

TEST(ColgridServices, CompressManyMatchesBlockCompressForEveryPoolSize) {
  std::vector<Bytes> payloads;
  for (int k = 0; k < 9; ++k) {
    // The payloads grow from 200 to 1800 lines, so workers finish at different times. Results
    // stored in order of completion instead of input order would show up as a mismatch.
    std::string p;
    for (int i = 0; i < 200 * (k + 1); ++i) p += (i ? "\n" : "") + std::to_string(i * (k + 1));
    payloads.push_back(p);
  }
  payloads.push_back("");
  payloads.push_back("\"quoted\"\nplain");
  for (const char* backend : {"auto", "zstd"}) {
    std::vector<Bytes> single;
    for (const auto& p : payloads) single.push_back(block_compress(p, 6, backend));
    // Splitting the work must be invisible: for each pool size the output is byte for byte what
    // single calls give, in the same order. Without a pool the result must be the same too.
    for (size_t n = 1; n <= 8; ++n) {
      WorkerPool pool(n);
      EXPECT_EQ(compress_many(payloads, 6, &pool, backend), single) << n;
    }
    EXPECT_EQ(compress_many(payloads, 6, nullptr, backend), single);
    for (size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(block_decompress(single[i]), payloads[i]);
  }
  // One worker means no pool, and the null pointer can be handed on, since compress_many accepts
  // it above.
  EXPECT_EQ(make_pool(1), nullptr);
  EXPECT_THROW(block_compress("x", 6, "brotli"), std::invalid_argument);
}

TEST(ColgridServices, StreamLinesYieldsEveryPiece) {
  struct Case {
    std::string data;
    std::vector<std::string> pieces;
  };
  // The pieces are what lies between line feeds, so n line feeds give n + 1 pieces: an empty file
  // has one empty piece, and a final line feed leaves an empty piece behind it. This keeps "a" and
  // "a\n" apart. A carriage return stays in its piece.
  const std::vector<Case> cases = {
      {"", {""}}, {"\n", {"", ""}}, {"a\n\n", {"a", "", ""}}, {"a\nb", {"a", "b"}}, {"x\r\n", {"x\r", ""}}};
  vq9::TempDir dir;
  for (const auto& c : cases) {
    auto path = (dir.path() / "f").string();
    vq9::write_file_atomic(path, c.data);
    // Reading one byte at a time makes every longer piece cross a read boundary, while 4096 takes
    // each of these files in one read.
    for (size_t chunk : {size_t{1}, size_t{4096}}) {
      LineStream ls(path, chunk);
      std::vector<std::string> got;
      std::string_view p;
      while (ls.next(p)) got.emplace_back(p);
      EXPECT_EQ(got, c.pieces);
      EXPECT_TRUE(ls.last());
    }
  }
  // Pieces longer than the read buffer come out whole.
  std::string big(100000, 'x');
  auto path = (dir.path() / "big").string();
  vq9::write_file_atomic(path, big + "\n" + big);
  // Each piece of 100000 bytes spans many reads of 4096. The second has no line feed after it and
  // must still come out, after which next reports the end.
  LineStream ls(path, 4096);
  std::string_view p;
  ASSERT_TRUE(ls.next(p));
  EXPECT_EQ(p, big);
  ASSERT_TRUE(ls.next(p));
  EXPECT_EQ(p, big);
  EXPECT_FALSE(ls.next(p));
}

TEST(ColgridFormat, BloomFiltersHaveNoFalseNegatives) {
  std::vector<std::string> vals;
  for (int i = 0; i < 5000; ++i) vals.push_back("v" + std::to_string(i));
  // The views point into vals, which must stay unchanged while they are in use.
  std::vector<std::string_view> views(vals.begin(), vals.end());
  std::string bloom = bloom_build(views);
  for (const auto& v : vals) EXPECT_TRUE(bloom_may_contain(bloom, v));
  int fp = 0;
  // No "w" value was added, so every hit is a false positive. The limit of 300 in 10000 is three
  // times the expected rate, wide enough for chance and still tight enough to expose a poor hash.
  for (int i = 0; i < 10000; ++i) fp += bloom_may_contain(bloom, "w" + std::to_string(i));
  EXPECT_LT(fp, 300);  // about 1% expected
  EXPECT_THROW(bloom_may_contain("\x07", "x"), vq9::VQ9Error);
}

}  // namespace
}  // namespace colgrid
