/*
 * Exercises the conversion of Parquet and ORC tables into vq9 containers and back. On the way in,
 * a table becomes value-exact CSV text, which the container stores, while a JSON sidecar beside it
 * records column names, types, row count and clustering. On the way back the sidecar tells the CSV
 * reader which types to restore. The early tests pin the pieces separately: type texts, sidecar
 * text, CSV text and path rules. Those built on LakeDir run conversions on disk and count leftover
 * temporaries, and the last ones rebuild tables from CSV text without a container.
 */
#include "lake/plankway.h"

#include <arrow/json/from_string.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "common/sink.h"

namespace {

namespace fs = std::filesystem;

// Builds a column from a JSON list, so test data reads as literals; a text that does not parse as
// the type surfaces through unwrap.
std::shared_ptr<arrow::Array> array(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  return arrow_io::unwrap(arrow::json::ArrayFromJSONString(type, json), "array");
}

// Takes the type of each field from its array. Arrow's Table::Make derives the row count from the
// first column and does not check the others, so callers must pass arrays of equal length.
std::shared_ptr<arrow::Table> table(std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (auto& [name, a] : columns) {
    fields.push_back(arrow::field(name, a->type()));
    arrays.push_back(a);
  }
  return arrow::Table::Make(arrow::schema(fields), arrays);
}

// Replaces any earlier content. Binary mode keeps bytes such as 0xff and line feeds as given, and
// the unnamed stream closes at the end of the statement, so the next call sees the full file.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A private folder that is also the temporary folder of the calls, so that
// leftover temporaries can be counted.
class LakeDir : public ::testing::Test {
 protected:
  // The order matters: dir_ is made while TMPDIR still has its old value, so it does not land
  // inside tmp_, and tmp_ exists before the variable points to it. The old value is copied into a
  // string because setenv may invalidate the pointer from getenv.
  void SetUp() override {
    dir_ = std::make_unique<vq9::TempDir>("plankway-test-");
    tmp_ = dir_->path() / "tmp";
    fs::create_directory(tmp_);
    old_tmpdir_ = getenv("TMPDIR") ? std::optional<std::string>(getenv("TMPDIR")) : std::nullopt;
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  // An unset variable is unset again rather than set to an empty string, which is why old_tmpdir_
  // is optional. Without this, later tests in the process would use a folder that belonged to this
  // one.
  void TearDown() override {
    if (old_tmpdir_)
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  fs::path path(const std::string& name) const { return dir_->path() / name; }
  // Counts direct entries of tmp_; a leftover folder counts as one, whatever it holds.
  size_t temporaries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(tmp_), {})); }
  // Names in the test folder without tmp_, sorted because directory iteration has no fixed order.
  // Tests compare the whole list, so an unexpected extra output fails them too.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_->path()))
      if (e.path() != tmp_) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<vq9::TempDir> dir_;
  fs::path tmp_;
  std::optional<std::string> old_tmpdir_;
  vq9::TextSink sink_;
};

TEST(TypeFromStr, RestoresOnlyTheListedTexts) {
  struct Case {
    std::string text;
    std::shared_ptr<arrow::DataType> type;  // nullptr: nothing
  };
  // The texts are matched by case, and blanks inside the brackets are tolerated. A zone is
  // accepted but dropped: "timestamp[ns, tz=Europe/Paris]" gives a plain nanosecond timestamp.
  // Arrow's own spellings count, so "float" and "double" work where "float32" and "float64" give
  // nothing.
  const std::vector<Case> cases = {
      {"int8", arrow::int8()},
      {"uint64", arrow::uint64()},
      {"float", arrow::float32()},
      {"double", arrow::float64()},
      {"halffloat", arrow::float16()},
      {"large_string", arrow::large_utf8()},
      {"bool", arrow::boolean()},
      {"date32[day]", arrow::date32()},
      {"date64[ms]", arrow::date64()},
      {"timestamp[ns]", arrow::timestamp(arrow::TimeUnit::NANO)},
      {"timestamp[ns, tz=Europe/Paris]", arrow::timestamp(arrow::TimeUnit::NANO)},
      {"timestamp[ ms ]", arrow::timestamp(arrow::TimeUnit::MILLI)},
      {"timestamp[ps]", nullptr},
      {"timestamp[us", nullptr},
      {"Timestamp[us]", nullptr},
      {"float32", nullptr},
      {"float64", nullptr},
      {"boolean", nullptr},
      {"utf8", nullptr},
      {"decimal128(10, 2)", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = plankway::type_from_str(c.text);
    if (!c.type) {
      EXPECT_EQ(got, nullptr) << c.text;
    } else {
      // An assertion rather than an expectation, since the next line dereferences got.
      ASSERT_NE(got, nullptr) << c.text;
      EXPECT_TRUE(got->Equals(*c.type)) << c.text << " gave " << got->ToString();
    }
  }
}

// Unlike type_from_str, restore_type keeps the zone and also knows decimals, times and binary.
// Texts it cannot restore give nullptr instead of an exception.
TEST(RestoreType, KeepsZonesDecimalsAndTimes) {
  EXPECT_TRUE(plankway::restore_type("timestamp[ns, tz=Europe/Paris]")
                  ->Equals(*arrow::timestamp(arrow::TimeUnit::NANO, "Europe/Paris")));
  EXPECT_TRUE(plankway::restore_type("timestamp[s, tz=+01:00]")
                  ->Equals(*arrow::timestamp(arrow::TimeUnit::SECOND, "+01:00")));
  EXPECT_TRUE(plankway::restore_type("decimal128(10, 2)")->Equals(*arrow::decimal128(10, 2)));
  // 76 is the largest precision decimal256 allows, so this is the upper edge.
  EXPECT_TRUE(plankway::restore_type("decimal256(76, 38)")->Equals(*arrow::decimal256(76, 38)));
  EXPECT_TRUE(plankway::restore_type("time64[us]")->Equals(*arrow::time64(arrow::TimeUnit::MICRO)));
  EXPECT_TRUE(plankway::restore_type("binary")->Equals(*arrow::binary()));
  EXPECT_TRUE(plankway::restore_type("timestamp[ ms ]")->Equals(*arrow::timestamp(arrow::TimeUnit::MILLI)));
  EXPECT_EQ(plankway::restore_type("decimal128(99, 2)"), nullptr);  // beyond decimal128's precision
  // The blank after the comma is part of the expected text; the same type written "decimal128(10,
  // 2)" is accepted above.
  EXPECT_EQ(plankway::restore_type("decimal128(10,2)"), nullptr);
  EXPECT_EQ(plankway::restore_type("list<item: int64>"), nullptr);
}

TEST(Sidecar, OneAsciiLineWithEscapes) {
  // The names cover a quote, letters from the two-byte UTF-8 range and a character beyond U+FFFF.
  // The last needs a surrogate pair: 0x1F642 - 0x10000 = 0xF642, whose upper bits 0x3D give d83d
  // and whose lower ten bits 0x242 give de42.
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("gr\xc3\xbc\xc3\x9f \"q\"", arrow::utf8()),
                               arrow::field("\xf0\x9f\x99\x82", arrow::timestamp(arrow::TimeUnit::MILLI, "UTC"))});
  EXPECT_EQ(plankway::sidecar_text(*schema, 3, std::nullopt),
            "{\"columns\": [{\"name\": \"id\", \"type\": \"int64\"}, {\"name\": \"gr\\u00fc\\u00df \\\"q\\\"\", "
            "\"type\": \"string\"}, {\"name\": \"\\ud83d\\ude42\", \"type\": \"timestamp[ms, tz=UTC]\"}], "
            "\"rows\": 3, \"header\": false, \"cluster_by\": null}");
  // An empty cluster list is written as null, the same as no list at all.
  EXPECT_EQ(plankway::sidecar_text(*arrow::schema({}), 0, std::vector<std::string>{}),
            "{\"columns\": [], \"rows\": 0, \"header\": false, \"cluster_by\": null}");
  EXPECT_EQ(plankway::sidecar_text(*arrow::schema({}), 0, std::vector<std::string>{"a", "b"}),
            "{\"columns\": [], \"rows\": 0, \"header\": false, \"cluster_by\": [\"a\", \"b\"]}");
}

// Separates the outcomes of looking for a sidecar: no file gives an empty optional, "{}" gives an
// empty object, and unreadable content throws. Bad UTF-8 and bad JSON are both
// std::invalid_argument, so error_kind_name is needed to tell them apart.
TEST_F(LakeDir, LoadSchemaCases) {
  const std::string c = path("t.vq9").string();
  EXPECT_FALSE(plankway::load_schema(c).has_value());
  write_text(c + ".schema.json", "{}");
  EXPECT_EQ(*plankway::load_schema(c), vq9::Json::object());
  write_text(c + ".schema.json", "{\"columns\": [{\"name\": \"\\u00fc\"}], \"rows\": 1, \"header\": false}");
  EXPECT_EQ((*plankway::load_schema(c))["columns"][0]["name"], "\xc3\xbc");
  write_text(c + ".schema.json", "{\"a\": \"\xff\"}");
  try {
    plankway::load_schema(c);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(vq9::error_kind_name(e), "UnicodeDecodeError");
  }
  // Only the first 1,048,576 characters are read: a longer text is cut short.
  std::string big;
  // Two bytes for each character. With the brackets and quotes the text has 1,048,580 characters,
  // so the cut drops the closing quote and bracket and leaves an unterminated JSON string.
  for (int i = 0; i < 1048576; ++i) big += "\xc3\xbc";
  write_text(c + ".schema.json", "[\"" + big + "\"]");
  try {
    plankway::load_schema(c);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(vq9::error_kind_name(e), "JSONDecodeError");
  }
  fs::remove(c + ".schema.json");
  // A folder at the sidecar's path exists but cannot be read as a file, which must be an error and
  // not pass for a missing sidecar.
  fs::create_directory(c + ".schema.json");
  EXPECT_THROW(plankway::load_schema(c), vq9::FileError);
}

// Folders are kept, a name without an extension gets one added, and of "a.b.parquet" just the last
// part is replaced.
TEST(DefaultOut, ReplacesTheLastExtension) {
  EXPECT_EQ(plankway::default_out("t.parquet"), "t.vq9");
  EXPECT_EQ(plankway::default_out("d/x.orc"), "d/x.vq9");
  EXPECT_EQ(plankway::default_out("d/name"), "d/name.vq9");
  EXPECT_EQ(plankway::default_out("a.b.parquet"), "a.b.vq9");
}

TEST_F(LakeDir, ReadTableChoosesTheReaderByExtension) {
  auto t = table({{"x", array(arrow::int64(), "[1, 2, null]")}});
  // The upper-case extension must still select ORC. "data.orc.gz" ends in .gz, so it is read as
  // Parquet, as is "data.pq"; the file written there is plain Parquet despite its name.
  arrow_io::write_orc_file(path("data.ORC"), *t);
  arrow_io::write_parquet_file(path("data.orc.gz"), *t);
  arrow_io::write_parquet_file(path("data.pq"), *t);
  for (const char* name : {"data.ORC", "data.orc.gz", "data.pq"})
    EXPECT_TRUE(plankway::read_table(path(name).string())->Equals(*t)) << name;
  EXPECT_THROW(plankway::read_table(path("data.ORC").string() + ".missing"), vq9::FileError);
  write_text(path("junk.parquet"), "not parquet at all");
  EXPECT_THROW(plankway::read_table(path("junk.parquet").string()), std::invalid_argument);
}

// The value-exact text of the common types, frozen: a container stores it.
TEST(ValueExactCsv, FrozenText) {
  // Covers the int64 limits, a negative zero, a delimiter and a quote inside text, and day -1,
  // which is 1969-12-31. Nulls become empty unquoted fields, so the last row is four commas. No
  // header line is written.
  auto t = table({
      {"i", array(arrow::int64(), "[-9223372036854775808, 9223372036854775807, null]")},
      {"f", array(arrow::float64(), "[-0.0, 1e-300, null]")},
      {"s", array(arrow::utf8(), R"(["a,b", "q\"x", null])")},
      {"b", array(arrow::boolean(), "[true, false, null]")},
      {"d", array(arrow::date32(), "[0, -1, null]")},
  });
  EXPECT_EQ(plankway::value_exact_csv(*t),
            "-9223372036854775808,-0,\"a,b\",true,1970-01-01\n"
            "9223372036854775807,1e-300,\"q\"\"x\",false,1969-12-31\n"
            ",,,,\n");
  // No rows means no text at all, not even a line feed.
  EXPECT_EQ(plankway::value_exact_csv(*table({{"x", array(arrow::int8(), "[]")}})), "");
}

TEST(ValueExactCsv, BinaryThatIsNotTextRefusedByName) {
  arrow::BinaryBuilder bytes;
  ASSERT_TRUE(bytes.Append(std::string("ok")).ok());
  // The explicit length 2 keeps the zero byte, at which a C string would end. The first value is
  // valid text, so the refusal has to come from looking at the values, not at the column type.
  ASSERT_TRUE(bytes.Append(std::string("\xff\x00", 2)).ok());
  auto t = table({{"blob", arrow_io::unwrap(bytes.Finish(), "blob")}});
  try {
    plankway::value_exact_csv(*t);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("column 'blob' holds bytes that are not UTF-8"), std::string::npos) << e.what();
  }
}

// The id column before it could be written, so the message has to name the column that cannot.
TEST(ValueExactCsv, NestedColumnRefusedByName) {
  auto t = table({{"id", array(arrow::int64(), "[1]")},
                  {"tags", array(arrow::list(arrow::utf8()), R"([["a", "b"]])")}});
  try {
    plankway::value_exact_csv(*t);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("column 'tags'"), std::string::npos) << e.what();
  }
}

TEST_F(LakeDir, ToVq9AndBackAsTable) {
  // Picks values a CSV trip tends to lose: an empty string beside a null, the text "NA", a line
  // feed inside a field, and an int32 column whose width survives through the sidecar.
  auto t = table({
      {"id", array(arrow::int32(), "[3, 1, 2, 1]")},
      {"name", array(arrow::utf8(), R"(["", null, "NA", "x\ny"])")},
      {"v", array(arrow::float64(), "[1.5, null, -0.0, 2]")},
  });
  arrow_io::write_parquet_file(path("t.parquet"), *t);
  auto r = plankway::to_vq9(path("t.parquet").string(), {}, sink_);
  EXPECT_EQ(r.out, path("t.vq9").string());
  EXPECT_EQ(r.schema_path, path("t.vq9.schema.json").string());
  EXPECT_EQ(r.rows, 4);
  EXPECT_EQ(r.cols, 3);
  // The ratio is source size over container size; the sidecar is not counted.
  EXPECT_EQ(r.ratio, static_cast<double>(r.source_bytes) / static_cast<double>(r.vq9));
  EXPECT_EQ(r.vq9, fs::file_size(r.out));
  EXPECT_EQ(files(), (std::vector<std::string>{"t.parquet", "t.vq9", "t.vq9.schema.json"}));
  // rfind with position 0 matches only at the start, so this is a prefix test on the progress
  // text.
  EXPECT_EQ(sink_.text.rfind("[qcolumnar] vq9-", 0), 0u) << sink_.text;
  EXPECT_EQ(temporaries(), 0u);

  vq9::NullSink quiet;
  auto back = plankway::from_vq9_table(r.out, std::nullopt, quiet);
  EXPECT_TRUE(back->Equals(*t)) << back->ToString();
  EXPECT_EQ(temporaries(), 0u);

  // As Parquet bytes, the way a gateway serves a container.
  EXPECT_TRUE(arrow_io::read_parquet(plankway::container_to_parquet(r.out, quiet))->Equals(*t));
  EXPECT_EQ(temporaries(), 0u);

  // The CSV form: the exact text the container was made from.
  EXPECT_EQ(plankway::from_vq9(r.out, std::nullopt, quiet), r.out + ".csv");
  EXPECT_EQ(vq9::read_file(r.out + ".csv"), plankway::value_exact_csv(*t));
  // A second conversion is byte-identical.
  const auto first = vq9::read_file(r.out);
  const auto first_sidecar = vq9::read_file(r.schema_path);
  plankway::to_vq9(path("t.parquet").string(), {}, quiet);
  EXPECT_EQ(vq9::read_file(r.out), first);
  EXPECT_EQ(vq9::read_file(r.schema_path), first_sidecar);
}

TEST_F(LakeDir, ClusterByIsStableWithNullsLast) {
  // Sorting k gives 1, 1, 2, 2, null. Equal keys keep their input order, so n reads 2, 4, 0, 3 and
  // the null row with n = 1 comes last.
  auto t = table({{"k", array(arrow::int64(), "[2, null, 1, 2, 1]")}, {"n", array(arrow::int64(), "[0, 1, 2, 3, 4]")}});
  arrow_io::write_parquet_file(path("t.parquet"), *t);
  plankway::ToVq9Options options;
  options.out = path("c.vq9").string();
  options.cluster_by = std::vector<std::string>{"k"};
  plankway::to_vq9(path("t.parquet").string(), options, sink_);
  EXPECT_EQ(vq9::read_file(path("c.vq9.schema.json")),
            "{\"columns\": [{\"name\": \"k\", \"type\": \"int64\"}, {\"name\": \"n\", \"type\": \"int64\"}], "
            "\"rows\": 5, \"header\": false, \"cluster_by\": [\"k\"]}");
  vq9::NullSink quiet;
  EXPECT_EQ(vq9::read_file(plankway::from_vq9(path("c.vq9").string(), std::nullopt, quiet)), "1,2\n1,4\n2,0\n2,3\n,1\n");

  // An empty list is no clustering.
  options.cluster_by = std::vector<std::string>{};
  plankway::to_vq9(path("t.parquet").string(), options, quiet);
  EXPECT_NE(vq9::read_file(path("c.vq9.schema.json")).find("\"cluster_by\": null"), std::string::npos);
}

TEST_F(LakeDir, FailuresLeaveNothingBehind) {
  auto t = table({{"a", array(arrow::int64(), "[1]")}, {"tags", array(arrow::list(arrow::int64()), "[[1]]")}});
  arrow_io::write_parquet_file(path("t.parquet"), *t);
  plankway::ToVq9Options options;
  // Only the unknown names are reported, in the order asked for. The table's list column would
  // also be refused, so this error shows that the cluster names are checked first.
  options.cluster_by = std::vector<std::string>{"x", "a", "y"};
  try {
    plankway::to_vq9(path("t.parquet").string(), options, sink_);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "cluster_by columns not in table: ['x', 'y']");
  }
  EXPECT_THROW(plankway::to_vq9(path("t.parquet").string(), {}, sink_), std::invalid_argument);  // the list column
  EXPECT_THROW(plankway::to_vq9(path("missing.parquet").string(), {}, sink_), vq9::FileError);
  // Clears cluster_by, so the unknown names cannot be the cause of the next failure.
  options = {};
  options.out = path("t.parquet").string();
  // The output path is the source itself. The error must come before anything is written, or the
  // source would be lost.
  EXPECT_THROW(plankway::to_vq9(path("t.parquet").string(), options, sink_), vq9::SameFileError);
  EXPECT_EQ(files(), std::vector<std::string>{"t.parquet"});
  EXPECT_EQ(temporaries(), 0u);
}

// With an empty CSV there is nothing to infer types from, so the restored schema can come only
// from the sidecar.
TEST_F(LakeDir, EmptyTable) {
  auto t = table({{"a", array(arrow::int64(), "[]")}, {"s", array(arrow::utf8(), "[]")}});
  arrow_io::write_parquet_file(path("e.parquet"), *t);
  auto r = plankway::to_vq9(path("e.parquet").string(), {}, sink_);
  EXPECT_EQ(r.rows, 0);
  EXPECT_NE(vq9::read_file(r.schema_path).find("\"rows\": 0"), std::string::npos);
  vq9::NullSink quiet;
  EXPECT_EQ(vq9::read_file(plankway::from_vq9(r.out, std::nullopt, quiet)), "");
  auto back = plankway::from_vq9_table(r.out, std::nullopt, quiet);
  EXPECT_EQ(back->num_rows(), 0);
  EXPECT_TRUE(back->schema()->Equals(*t->schema()));
}

TEST_F(LakeDir, TypedReadFollowsTheSidecar) {
  auto t = table({{"a", array(arrow::int64(), "[10, 20]")}, {"s", array(arrow::utf8(), R"(["x", null])")}});
  arrow_io::write_parquet_file(path("t.parquet"), *t);
  const std::string c = plankway::to_vq9(path("t.parquet").string(), {}, sink_).out;
  vq9::NullSink quiet;

  // Without a sidecar the first row is the header and the types are inferred.
  fs::rename(c + ".schema.json", path("saved.json"));
  auto untyped = plankway::from_vq9_table(c, std::nullopt, quiet);
  // The data row 10,"x" is taken for the header, which leaves one of the two rows.
  EXPECT_EQ(untyped->ColumnNames(), (std::vector<std::string>{"10", "x"}));
  EXPECT_EQ(untyped->num_rows(), 1);

  // "header": true keeps the types but not the names.
  write_text(c + ".schema.json",
             R"({"columns": [{"name": "10", "type": "double"}, {"name": "x", "type": "string"}], "header": true})");
  auto typed = plankway::from_vq9_table(c, std::nullopt, quiet);
  EXPECT_TRUE(typed->schema()->field(0)->type()->Equals(*arrow::float64()));

  // A reduced sidecar (names only) is a lookup error naming the key.
  write_text(c + ".schema.json", R"({"columns": [{"name": "a"}, {"name": "s"}], "rows": 2, "header": false})");
  try {
    plankway::from_vq9_table(c, std::nullopt, quiet);
    FAIL() << "no error";
  } catch (const vq9::KeyError& e) {
    // The message is the missing key in quotes, here 'type'; the next case lacks "columns"
    // altogether.
    EXPECT_STREQ(e.what(), "'type'");
  }
  write_text(c + ".schema.json", R"({"rows": 2})");
  EXPECT_THROW(plankway::from_vq9_table(c, std::nullopt, quiet), vq9::KeyError);

  // With `out` the CSV stays there.
  fs::rename(path("saved.json"), c + ".schema.json");
  auto kept = plankway::from_vq9_table(c, path("kept.csv").string(), quiet);
  EXPECT_TRUE(kept->Equals(*t));
  // Text is quoted even when it needs no quoting, which keeps an empty string distinct from the
  // bare empty field of a null.
  EXPECT_EQ(vq9::read_file(path("kept.csv")), "10,\"x\"\n20,\n");

  // A corrupt container: the error, and no temporary left.
  std::string bytes = vq9::read_file(c);
  // XOR with a nonzero mask is certain to change the byte.
  bytes[bytes.size() / 2] ^= 0x55;
  write_text(c, bytes);
  EXPECT_ANY_THROW(plankway::from_vq9_table(c, std::nullopt, quiet));
  EXPECT_EQ(temporaries(), 0u);
}

TEST_F(LakeDir, CommandLine) {
  auto t = table({{"ts", array(arrow::int64(), "[2, 1, 1]")}, {"id", array(arrow::int64(), "[5, 6, 4]")}});
  arrow_io::write_parquet_file(path("t.parquet"), *t);
  const std::string src = path("t.parquet").string();
  auto run = [](std::vector<std::string> args, vq9::TextSink& out) { return plankway::main(args, out); };

  {
    vq9::TextSink out;
    EXPECT_EQ(run({"plankway", "to", src}, out), 0);
    // The text ends in a line feed, so the search starts one character before it. If there is just
    // one line, rfind gives npos and adding 1 wraps to 0, the start of the text.
    std::string last = out.text.substr(out.text.rfind('\n', out.text.size() - 2) + 1);
    EXPECT_EQ(last.rfind(src + " -> " + path("t.vq9").string() + ": 3 rows x 2 cols  parquet ", 0), 0u) << last;
    EXPECT_EQ(last.substr(last.size() - 3), "x)\n");
  }
  // The option may stand before or after the output path. Sorting by ts and then id turns the rows
  // (2,5), (1,6), (1,4) into 1,4 then 1,6 then 2,5.
  for (auto args : {std::vector<std::string>{"plankway", "to", src, path("o.vq9").string(), "--cluster-by", "ts,id"},
                    std::vector<std::string>{"plankway", "to", src, "--cluster-by", "ts,id", path("o.vq9").string()}}) {
    vq9::TextSink out;
    EXPECT_EQ(run(args, out), 0) << out.notes;
    vq9::NullSink quiet;
    EXPECT_EQ(vq9::read_file(plankway::from_vq9(path("o.vq9").string(), std::nullopt, quiet)), "1,4\n1,6\n2,5\n");
    // Removes the container so that the second argument order cannot pass on the result of the
    // first.
    fs::remove(path("o.vq9"));
  }
  {
    vq9::TextSink out;
    // With the option ahead of the source, the call ends in a file error with code 1, not in the
    // usage text with code 2.
    EXPECT_EQ(run({"plankway", "to", "--cluster-by", "ts", src}, out), 1);
    EXPECT_EQ(out.notes.rfind("FileNotFoundError: ", 0), 0u) << out.notes;
  }
  {
    vq9::TextSink out;
    // Relies on t.vq9 from the first block of this test.
    EXPECT_EQ(run({"plankway", "from", path("t.vq9").string()}, out), 0);
    EXPECT_EQ(out.text.substr(out.text.rfind('\n', out.text.size() - 2) + 1),
              path("t.vq9").string() + " -> " + path("t.vq9").string() + ".csv (value-exact table CSV)\n");
  }
  // An unknown command and a missing source both give code 2 and print the usage as normal text.
  for (auto args : {std::vector<std::string>{"plankway", "info", "t.vq9"}, std::vector<std::string>{"plankway", "to"}}) {
    vq9::TextSink out;
    EXPECT_EQ(run(args, out), 2);
    EXPECT_EQ(out.text, plankway::usage_text("plankway") + "\n");
  }
}

}  // namespace

namespace {

// Types a Parquet file cannot hold as such (it keeps date64 as date32 and
// seconds as milliseconds) still read back exactly from their text.
TEST(ReadCsvText, TypesParquetDoesNotKeep) {
  // The values sit at edges: one day and one second before 1970, and 86399999, the last
  // millisecond of a day. Arrow's view types store up to 12 bytes inline, so the long text uses
  // the separate buffer.
  auto t = table({
      {"d64", array(arrow::date64(), "[0, -86400000, null]")},
      {"ts_s", array(arrow::timestamp(arrow::TimeUnit::SECOND), "[0, -1, null]")},
      {"t32", array(arrow::time32(arrow::TimeUnit::MILLI), "[0, 86399999, null]")},
      {"bin", array(arrow::binary(), R"(["", "a,\"b\"", null])")},
      {"h", array(arrow::float16(), "[0.5, -2, null]")},
      // Delta Lake's writer marks its text columns as views.
      {"sv", array(arrow::utf8_view(), R"(["", "a,\"b\"\nc, long enough to sit outside the view", null])")},
      {"bv", array(arrow::binary_view(), R"(["x", null, ""])")},
  });
  // The sidecar goes through its JSON text, so the type names are tested in written form as well.
  auto sidecar = vq9::Json::parse(plankway::sidecar_text(*t->schema(), t->num_rows(), std::nullopt));
  auto back = plankway::read_csv_text(plankway::value_exact_csv(*t), sidecar);
  EXPECT_TRUE(back->Equals(*t)) << back->ToString();
}

// Quoted line feeds across the reader's block boundaries (blocks of 1 MiB).
TEST(ReadCsvText, LineFeedsInTextsLongerThanOneBlock) {
  arrow::StringBuilder b;
  // Each text holds a comma, quotes and a line feed, so it must be quoted. The CSV comes to about
  // 1.67 million bytes, more than one block, and a reader that split at a quoted line feed would
  // break a row in two.
  for (int i = 0; i < 60000; ++i) ASSERT_TRUE(b.Append("row " + std::to_string(i) + ",\"x\"\nnext line").ok());
  auto t = table({{"s", b.Finish().ValueOrDie()}});
  auto sidecar = vq9::Json::parse(plankway::sidecar_text(*t->schema(), t->num_rows(), std::nullopt));
  auto back = plankway::read_csv_text(plankway::value_exact_csv(*t), sidecar);
  EXPECT_TRUE(back->Equals(*t));
}

}  // namespace
