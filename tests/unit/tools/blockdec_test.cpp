// The page's block decoder, built natively, against the queryable reader on
// random tables: every cell, every integer value and every zone map of
// containers in the Zstandard profile; and its refusals of containers it
// must not read.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "blockdec.h"
#include "codecs/colgrid/colgrid.h"
#include "codecs/columns/block.h"
#include "common/files.h"
#include "common/sink.h"
#include "query/lectern.h"
#include "vq9/pipeline.h"
#include "vq9/streamset.h"

namespace {

using vq9::Bytes;

// A random delimited table: integer (extremes included), decimal, text
// (commas, quotes, non-ASCII, empties), a dictionary-friendly and a
// template-friendly column; some rows short by one field.
std::string random_table(std::mt19937_64& rng, int rows, bool header) {
  // Gives 0 to n - 1, so n must be positive. The remainder is used directly because the standard
  // fixes this engine's output but leaves the algorithm of its distributions to each library.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  const std::vector<std::string> words = {"red", "blue, dark", "say \"hi\"", "\xc3\xa9t\xc3\xa9", "", "x y"};
  std::string csv = header ? "id,price,name,kind,code\n" : "";
  for (int r = 0; r < rows; ++r) {
    std::string id;
    switch (pick(8)) {
      case 0: id = std::to_string(LLONG_MAX); break;
      // "007" and "n/a" are cells that do not count as integers: their text must come back
      // unchanged, while their integer value is expected to be VQ9Q_NOT_INT.
      case 1: id = std::to_string(LLONG_MIN); break;
      case 2: id = "007"; break;
      case 3: id = "n/a"; break;
      default: id = std::to_string(static_cast<int64_t>(rng() % 2000000) - 1000000);
    }
    std::string price = std::to_string(pick(100000)) + "." + std::to_string(10 + pick(90));
    if (pick(20) == 0) price = "-0.5";
    std::string name = words[static_cast<size_t>(pick(static_cast<int>(words.size())))];
    bool quote = name.find_first_of(",\"") != std::string::npos;
    // Cells holding a comma or a quote are wrapped in quotes with inner quotes doubled, so say
    // "hi" is written as "say ""hi""". Without this the comma in "blue, dark" would split the cell
    // in two.
    if (quote) {
      std::string q = "\"";
      for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
      name = q + "\"";
    }
    std::string kind = pick(2) ? "alpha" : "beta";
    char code[32];
    std::snprintf(code, sizeof code, "AB-%05d", pick(100000));
    csv += id + "," + price + "," + name + "," + kind;
    if (pick(15) != 0) csv += std::string(",") + code;
    csv += "\n";
  }
  return csv;
}

// The reader's cell text with the table's quoting undone.
std::string plain(const std::optional<std::string>& cell) {
  // A field missing from a short row compares as empty text, because the decoder's offsets carry
  // lengths and cannot tell a missing cell from an empty one.
  if (!cell) return "";
  const std::string& s = *cell;
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return s;
  std::string out;
  // The bounds leave out the enclosing quotes. After a quote is copied its twin is skipped, but
  // only if the twin is not the closing quote: for the five characters "a""" the loop copies a,
  // copies one quote, skips the next and stops.
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    out += s[i];
    if (s[i] == '"' && i + 2 < s.size() && s[i + 1] == '"') ++i;
  }
  return out;
}

// Closes the handle on every way out of a scope, including the early return of a failed ASSERT.
// Zero means that nothing was opened.
struct Opened {
  int32_t h = 0;
  ~Opened() {
    if (h) vq9q_close(h);
  }
};

// Reads one column of one group in two steps: a call without a text buffer either succeeds at
// once, when no bytes are needed, or returns -2 and puts the required size in need. Cell i lies
// between offs[i] and offs[i + 1], which is why n rows take n + 1 offsets.
std::vector<std::string> cells_of(int32_t h, int32_t g, int32_t c) {
  int32_t n = vq9q_rows_in_group(h, g);
  std::vector<int32_t> offs(static_cast<size_t>(n) + 1);
  int32_t need = -1;
  int32_t r = vq9q_decode_text(h, g, c, offs.data(), n + 1, nullptr, 0, &need);
  std::vector<uint8_t> text;
  if (r == -2) {
    text.resize(static_cast<size_t>(need));
    // One byte short is still too small, with the same need.
    int32_t again = -1;
    EXPECT_EQ(vq9q_decode_text(h, g, c, offs.data(), n + 1, text.data(), need - 1, &again), -2);
    EXPECT_EQ(again, need);
    r = vq9q_decode_text(h, g, c, offs.data(), n + 1, text.data(), need, &need);
  }
  EXPECT_EQ(r, n);
  std::vector<std::string> out;
  // A negative result yields no cells, so the caller's size check fails instead of unset offsets
  // being read.
  for (int32_t i = 0; i < r; ++i)
    out.emplace_back(reinterpret_cast<const char*>(text.data()) + offs[static_cast<size_t>(i)],
                     static_cast<size_t>(offs[static_cast<size_t>(i) + 1] - offs[static_cast<size_t>(i)]));
  return out;
}

// Accepts just the texts that printing an int64_t would give back, which rules out "-0", "007" and
// a lone "-". Twenty characters is the length of LLONG_MIN with its sign. Twenty nines pass the
// digit test too, but std::stoll throws on them and the result is false. v holds a value only when
// this returns true.
bool canonical(const std::string& s, int64_t& v) {
  if (s.empty() || s == "-0" || s.size() > 20) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size() || (s[i] == '0' && s.size() - i > 1)) return false;
  if (!std::all_of(s.begin() + static_cast<long>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  try {
    size_t used = 0;
    v = std::stoll(s, &used);
    return used == s.size();
  } catch (...) {
    return false;
  }
}

// Every cell, integer value and zone map of the container at `path` as the
// page's decoder gives them, against the queryable reader.
void expect_like_reader(const std::string& path, int32_t want_cols, const std::string& what) {
  lectern::Lectern reader(path);
  // The reader returns the rows of all groups in one list, while the decoder answers group by
  // group. The variable at holds the number of rows in the groups already checked, so row r of the
  // current group is want[at + r].
  std::vector<vq9::Row> want = reader.scan().rows.vec();

  Opened o;
  o.h = vq9q_open(path.c_str());
  // A failed ASSERT leaves this helper only; the test that called it carries on.
  ASSERT_GT(o.h, 0) << what << " error " << vq9q_last_error();
  int32_t ncols = vq9q_ncols(o.h), nrg = vq9q_nrowgroups(o.h);
  ASSERT_EQ(ncols, want_cols);
  ASSERT_EQ(vq9q_total_rows(o.h), static_cast<int32_t>(want.size()));
  size_t at = 0;
  for (int32_t g = 0; g < nrg; ++g) {
    int32_t n = vq9q_rows_in_group(o.h, g);
    for (int32_t c = 0; c < ncols; ++c) {
      std::vector<std::string> got = cells_of(o.h, g, c);
      ASSERT_EQ(got.size(), static_cast<size_t>(n));
      for (int32_t r = 0; r < n; ++r)
        ASSERT_EQ(got[static_cast<size_t>(r)], plain(want[at + static_cast<size_t>(r)][static_cast<size_t>(c)]))
            << what << " group " << g << " column " << c << " row " << r;
      // Type 1 marks the integer columns. For the others decode_int must report an error rather
      // than fill the buffer.
      if (vq9q_coltype(o.h, c) != 1) {
        int64_t dummy[1];
        EXPECT_LT(vq9q_decode_int(o.h, g, c, dummy, 1), 0);
        continue;
      }
      std::vector<int64_t> values(static_cast<size_t>(n));
      ASSERT_EQ(vq9q_decode_int(o.h, g, c, values.data(), n), n);
      // The limits start crossed, so the first integer replaces both. A group without a single
      // integer is therefore expected to have the crossed pair LLONG_MAX and LLONG_MIN as its zone
      // map.
      int64_t lo = LLONG_MAX, hi = LLONG_MIN;
      for (int32_t r = 0; r < n; ++r) {
        int64_t v;
        bool is_int = canonical(got[static_cast<size_t>(r)], v);
        EXPECT_EQ(values[static_cast<size_t>(r)], is_int ? v : VQ9Q_NOT_INT) << got[static_cast<size_t>(r)];
        if (is_int) lo = std::min(lo, v), hi = std::max(hi, v);
      }
      int64_t zmin = 0, zmax = 0;
      ASSERT_NE(vq9q_zonemap_int(o.h, g, c, &zmin, &zmax), 0);
      EXPECT_EQ(zmin, lo);
      EXPECT_EQ(zmax, hi);
    }
    at += static_cast<size_t>(n);
  }
  // Together the groups must cover the table exactly, with no row left over.
  EXPECT_EQ(at, want.size());
}

class Blockdec : public ::testing::Test {
 protected:
  // Compresses the text into a new container and returns its path. The source t.csv is overwritten
  // on each call, but the counter gives the outputs the names t1.vq9, t2.vq9 and so on, so earlier
  // containers stay readable. An unset header is passed on as unset.
  std::string make(const std::string& csv, int64_t row_group, int backend = vq9::B_ZSTD,
                   const std::string& block_backend = "zstd", std::optional<bool> header = std::nullopt) {
    std::string src = (dir.path() / "t.csv").string();
    std::string out = (dir.path() / ("t" + std::to_string(++made) + ".vq9")).string();
    vq9::write_file_atomic(src, csv);
    vq9::CompressOptions o;
    o.keep_queryable = true;
    o.preset = 1;
    o.backend = backend;
    o.block_backend = block_backend;
    o.row_group = row_group;
    o.header = header;
    o.quiet = true;
    vq9::NullSink quiet;
    vq9::compress("qcolumnar", src, out, o, quiet);
    return out;
  }
  vq9::TempDir dir;
  int made = 0;
};

TEST_F(Blockdec, AnswersLikeTheReaderOnRandomTables) {
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 6; ++round) {
    bool header = round % 2 == 0;
    // Tables of 1 to 700 rows in groups of 64 to 263 cover a single short group as well as several
    // groups with a partial last one.
    int rows = 1 + static_cast<int>(rng() % 700);
    std::string path = make(random_table(rng, rows, header), 64 + static_cast<int64_t>(rng() % 200));
    expect_like_reader(path, 5, "round " + std::to_string(round));
  }
}

// Free text goes through the words transform and date-and-time texts through
// the clock transform; both decoders rebuild them alike, quoted cells with
// commas, empty, missing, non-ASCII and exception cells included.
TEST_F(Blockdec, ReadsFreeTextAndTimesLikeTheReader) {
  std::mt19937_64 rng(27);
  const std::vector<std::string> odd = {"", "\"w1, w2\"", "caf\xc3\xa9 w3", " lead  trail ", "\", \"", "w4\tw5"};
  std::string csv = "id,at,message\n";
  for (int r = 0; r < 3000; ++r) {
    std::string m;
    // Every 97th row takes the next odd text in turn: row 0 the empty one, row 97 the quoted one
    // with a comma, and row 582 the empty one again.
    if (r % 97 == 0) {
      m = odd[static_cast<size_t>(r / 97) % odd.size()];
    } else {
      for (uint64_t k = 0, words = 3 + rng() % 7; k < words; ++k) {
        if (k) m += " ";
        // The product of two draws divided by 300 lies between 0 and 298 and leans towards small
        // numbers, so some words recur often and others are rare, as in real prose.
        m += "w" + std::to_string(rng() % 300 * (rng() % 300) / 300);
      }
    }
    char at[40];
    // The minute comes from r / 3600 and the second from r / 60, so row 61 reads
    // 2024-02-29T23:00:01.427Z. With 3000 rows the minute stays 00 and up to sixty rows share a
    // second.
    std::snprintf(at, sizeof at, "2024-02-29T23:%02d:%02d.%03dZ", r / 3600 % 60, r / 60 % 60, r * 7 % 1000);
    const std::string when = r % 250 == 3 ? "never" : at;
    csv += std::to_string(r) + "," + when + (r % 211 == 5 ? "" : "," + m) + "\n";  // some rows short by one field
  }
  const std::string path = make(csv, 1000);
  const Bytes file = vq9::read_file(path);
  auto streams = vq9::unpack(file, 5);
  colgrid::QueryableColumnar q;
  const auto meta = q.parse_meta(streams.at("meta"));
  size_t words = 0, clock = 0;
  for (const auto& e : q.parse_index(streams.at("index"), meta)) {
    // The upper four bits of a block's first byte name its method. The cast to uint8_t keeps a
    // byte of 0x80 or more from turning negative where char is signed. Counting the methods proves
    // that both transforms were really chosen; otherwise the comparison below could pass without
    // touching them.
    const int method = static_cast<uint8_t>(streams.at("blocks")[e.offset]) >> 4;
    words += method == columns::M_WORDS;
    clock += method == columns::M_CLOCK;
  }
  EXPECT_GT(words, 0u);
  EXPECT_GT(clock, 0u);
  expect_like_reader(path, 3, "free text and times");
}

TEST_F(Blockdec, RefusesWhatThePageCannotRead) {
  std::mt19937_64 rng(7);
  std::string table = random_table(rng, 300, true);
  // Groups of 100 rows make group 0 larger than the four-element buffers used at the end of this
  // test.
  Bytes good = vq9::read_file(make(table, 100));

  // xz back-end or LZMA2 blocks: not the Zstandard profile.
  for (int backend : {vq9::B_XZ, vq9::B_ZSTD}) {
    Bytes other = vq9::read_file(make(table + table + table, 1000, backend, "auto"));
    int32_t h = vq9q_open_memory(reinterpret_cast<const uint8_t*>(other.data()), static_cast<uint32_t>(other.size()));
    if (backend == vq9::B_XZ || h == 0) {
      EXPECT_EQ(h, 0);
      EXPECT_EQ(vq9q_last_error(), VQ9Q_NOT_QUERYABLE);
    } else {
      vq9q_close(h);  // "auto" kept every block in Zstandard or stored: still readable
    }
  }

  // Not a container, another codec, too short.
  for (Bytes bad : {Bytes(""), Bytes("VQ9\x02"), Bytes("VQ9\x02\x03" "abc"), Bytes("hello world")}) {
    EXPECT_EQ(vq9q_open_memory(reinterpret_cast<const uint8_t*>(bad.data()), static_cast<uint32_t>(bad.size())), 0);
    EXPECT_EQ(vq9q_last_error(), VQ9Q_NOT_QUERYABLE);
  }

  // Any damaged byte of the blocks (the stored stream before the trailer) is
  // caught at open by its seal; truncations anywhere are refused.
  for (size_t back : {40, 60, 200, 500}) {
    // Flipping one bit always changes the byte. The container must be longer than 500 bytes, or
    // the unsigned subtraction would wrap around.
    Bytes d = good;
    d[d.size() - back] = static_cast<char>(d[d.size() - back] ^ 0x40);
    EXPECT_EQ(vq9q_open_memory(reinterpret_cast<const uint8_t*>(d.data()), static_cast<uint32_t>(d.size())), 0);
    EXPECT_EQ(vq9q_last_error(), VQ9Q_DAMAGED) << back;
  }
  // The step is a little over a 37th of the size, which gives at most 37 cuts however large the
  // container is.
  for (size_t cut = 5; cut < good.size(); cut += good.size() / 37 + 1)
    EXPECT_EQ(vq9q_open_memory(reinterpret_cast<const uint8_t*>(good.data()), static_cast<uint32_t>(cut)), 0) << cut;

  // Bad handles, groups and columns give negative results, never a crash.
  Opened o;
  o.h = vq9q_open_memory(reinterpret_cast<const uint8_t*>(good.data()), static_cast<uint32_t>(good.size()));
  ASSERT_GT(o.h, 0);
  int32_t offs[4], need = 0;
  int64_t v[4];
  EXPECT_LT(vq9q_ncols(999), 0);
  EXPECT_LT(vq9q_rows_in_group(o.h, vq9q_nrowgroups(o.h)), 0);
  EXPECT_LT(vq9q_decode_text(o.h, 0, 99, offs, 4, nullptr, 0, &need), 0);
  EXPECT_LT(vq9q_decode_text(o.h, -1, 0, offs, 4, nullptr, 0, &need), 0);
  EXPECT_LT(vq9q_decode_text(o.h, 0, 0, offs, 4, nullptr, 0, &need), 0);  // too few offsets
  EXPECT_LT(vq9q_decode_int(o.h, 0, 0, v, 4), 0);                          // buffer too small
  EXPECT_EQ(vq9q_zonemap_int(o.h, 0, 2, v, v + 1), 0);                     // a text column
  std::vector<int32_t> all(static_cast<size_t>(vq9q_rows_in_group(o.h, 0)) + 1);
  // The offsets suffice and the stated capacity of 1 MiB is ample for 100 short names, so the null
  // pointer is the one reason left to refuse.
  EXPECT_LT(vq9q_decode_text(o.h, 0, 2, all.data(), static_cast<int32_t>(all.size()), nullptr, 1 << 20, &need), 0);
}

TEST_F(Blockdec, EmptyTextCellsNeedNoTextArea) {
  // With the header switched off all three lines are rows, and the second column holds nothing but
  // empty cells.
  std::string path = make("a,\nb,\nc,\n", 1024, vq9::B_ZSTD, "zstd", false);
  Opened o;
  o.h = vq9q_open(path.c_str());
  ASSERT_GT(o.h, 0);
  // The nines show that all four offsets are really written. Zero bytes fit a capacity of zero, so
  // the call returns the row count at once instead of -2.
  int32_t offs[4] = {9, 9, 9, 9}, need = -1;
  ASSERT_EQ(vq9q_decode_text(o.h, 0, 1, offs, 4, nullptr, 0, &need), 3);
  EXPECT_EQ(std::vector<int32_t>(offs, offs + 4), std::vector<int32_t>(4, 0));
}

}  // namespace
