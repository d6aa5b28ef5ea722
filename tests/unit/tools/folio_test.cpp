// The page builder's inputs and filling: the number test, header sniffing,
// names and titles, and what reaches the page's script from outside.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "tools/folio.h"

namespace {

namespace fs = std::filesystem;

TEST(FolioNumbers, ReadsLikeFloat) {
  // An underscore counts only between two digits, in the exponent too, so "1e1_0" passes while
  // "1__000" and "1_" do not. A value too large for a double, such as "1e999", is still a number.
  // The literals split before a digit keep that digit out of the preceding hex escape.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"42", true},        {" 42 ", true},     {"-7.5e3", true},   {".5", true},       {"7.", true},
      {"1_000", true},     {"1e1_0", true},    {"NaN", true},      {"-Infinity", true}, {"+inf", true},
      {"1e999", true},     {"\xd9\xa4\xd9\xa2", true} /* Arabic-Indic 42 */,           {"\xe3\x80\x80" "5", true},
      {"1__000", false},   {"_1", false},      {"1_", false},      {"1,5", false},     {"0x10", false},
      {"1.2.3", false},    {"e5", false},      {"5e", false},      {"", false},        {"  ", false},
      {"+", false},        {"infinit", false}, {"1 2", false},     {"\xef\xbb\xbf" "1", false} /* BOM */,
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(folio::is_number(text), want) << text;
}

class FolioFiles : public ::testing::Test {
 protected:
  // Parent folders are made first, so a name may contain them, as "data/sales_q1.csv" does.
  // Writing the same name again replaces the file, which the header cases rely on.
  std::string write(const std::string& name, const std::string& bytes) {
    fs::path p = dir.path() / name;
    fs::create_directories(p.parent_path());
    vq9::write_file_atomic(p, bytes);
    return p.string();
  }
  vq9::TempDir dir;
};

TEST_F(FolioFiles, SniffsAHeaderFromTwoLines) {
  using Labels = std::optional<std::vector<std::string>>;
  // A header needs at least two labels, none of them empty or numeric, and a second line. "id,nan"
  // fails because nan reads as a number. Blanks around a label are trimmed, and the line may end
  // in LF, CR LF or a lone CR.
  const std::vector<std::tuple<std::string, std::string, Labels>> cases = {
      {"id,name,price\n1,a,2\n", ",", Labels({{"id", "name", "price"}})},
      {" id , name \n1,2\n", ",", Labels({{"id", "name"}})},
      {"id,name\r\n1,2\r\n", ",", Labels({{"id", "name"}})},
      {"id,name\r1,2\r", ",", Labels({{"id", "name"}})},
      {"id,name\n\n", ",", Labels({{"id", "name"}})},       // a second line holding only its end counts
      {"\"a\",\"b\"\n1,2\n", ",", Labels({{"\"a\"", "\"b\""}})},  // quotes stay
      {"a\tb\n1\t2\n", "\t", Labels({{"a", "b"}})},
      {"id,name\n", ",", std::nullopt},                      // one line
      {"id,name", ",", std::nullopt},
      {"id,,name\n1,2,3\n", ",", std::nullopt},
      {"id,42\n1,2\n", ",", std::nullopt},
      {"id,nan\n1,2\n", ",", std::nullopt},
      {"idname\n1\n", ",", std::nullopt},
  };
  for (const auto& [text, delim, want] : cases) EXPECT_EQ(folio::sniff_header(write("t.csv", text), delim), want) << text;
  // A file that cannot be found gives no header rather than an exception.
  EXPECT_EQ(folio::sniff_header((dir.path() / "missing.csv").string(), ","), std::nullopt);
}

TEST_F(FolioFiles, RefusesUnsupportedDocuments) {
  std::string txt = write("notes.txt", "hello\n");
  // The message is checked as well as the type, hence the try block; FAIL ends the test if nothing
  // is thrown.
  try {
    folio::extract_document(txt);
    FAIL();
  } catch (const folio::PageInputError& e) {
    EXPECT_STREQ(e.what(), "unsupported document type: .txt");
  }
  // Extensions come back in lower case with their dot. A name with nothing but dots before the
  // last dot has none.
  EXPECT_EQ(folio::extension_of("Annual_Report-2023.PDF"), ".pdf");
  EXPECT_EQ(folio::extension_of(".pdf"), "");
  EXPECT_EQ(folio::extension_of("..pdf"), "");
  EXPECT_EQ(folio::extension_of("noext"), "");
  EXPECT_EQ(folio::extension_of("a.tar.vq9"), ".vq9");
}

class FolioBuild : public FolioFiles {
 protected:
  void SetUp() override {
    decoder = dir.path() / "decoder";
    // The placeholder word and the CR LF ending are there to be looked for in the finished page:
    // the word must survive and the CR must go.
    write("decoder/blockdec.js", "VQ9Module = function () {}; /* __TITLE__ stays */\r\n");
    // The length is passed because the text starts with a zero byte, where a plain C string would
    // end.
    write("decoder/blockdec.wasm", std::string("\0asm\1\0\0\0", 8));
  }
  // Takes the options by value and overwrites the decoder folder, so a test sets only what it is
  // about.
  folio::BuildResult build(const std::string& src, const std::string& out, folio::BuildOptions o = {}) {
    o.decoder_dir = decoder;
    return folio::build(src, out, o);
  }
  fs::path decoder;
};

TEST_F(FolioBuild, NamesTitlesAndColumns) {
  std::string csv = write("data/sales_q1.csv", "id,name,price\n1,apple,0.5\n2,pear,0.75\n");
  std::string out = (dir.path() / "p.html").string();
  folio::BuildResult r = build(csv, out);
  // The container name keeps the table's own extension and adds .vq9, whereas the title drops the
  // extension and turns underscores into spaces.
  EXPECT_EQ(r.name, "sales_q1.csv.vq9");
  EXPECT_EQ(r.cols, (std::vector<std::string>{"id", "name", "price"}));
  std::string page = vq9::read_file(out);
  EXPECT_EQ(r.html_bytes, page.size());
  EXPECT_NE(page.find("var NAME = \"sales_q1.csv.vq9\", TITLE = \"sales q1\", SUBTITLE = \"\", "
                      "COLS = [\"id\", \"name\", \"price\"]"),
            std::string::npos);
  EXPECT_NE(page.find("/* __TITLE__ stays */\n"), std::string::npos);  // glue inserted last, CR dropped

  // An existing container is embedded byte for byte under its own name.
  std::string blob = write("sales_q1.vq9", "VQ9\x02\x07whatever");
  r = build(blob, out);
  EXPECT_EQ(r.name, "sales_q1.vq9");
  // Thirteen is the size of the text written above: three letters, two single bytes and the eight
  // letters of "whatever".
  EXPECT_EQ(r.archive_bytes, 13u);
  EXPECT_TRUE(r.cols.empty());
  EXPECT_NE(vq9::read_file(out).find("TITLE = \"sales q1\""), std::string::npos);

  // A table whose name leaves no title.
  r = build(write("___.csv", "1,2\n3,4\n"), out);
  EXPECT_NE(vq9::read_file(out).find("TITLE = \"Sprigly Database\""), std::string::npos);
  EXPECT_TRUE(r.cols.empty());
}

TEST_F(FolioBuild, OutsideTextCannotBreakThePage) {
  // The first label and the title try to close the script element, while the second label and the
  // subtitle are themselves placeholder words.
  std::string csv = write("t.csv", "</script><b>x,__DATA_B64__\n1,2\n");
  std::string out = (dir.path() / "p.html").string();
  folio::BuildOptions o;
  o.title = "</script><script>alert(1)</script>";
  o.subtitle = "__WASM_B64__ & \xe2\x80\xa8";
  build(csv, out, o);
  std::string page = vq9::read_file(out);
  // One script element, and each placeholder word only where a value put it.
  EXPECT_EQ(page.find("</script>"), page.rfind("</script>"));
  EXPECT_NE(page.find("\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\""), std::string::npos);
  // A placeholder word brought in by a value must stay as text; filling it again would put the
  // decoder's bytes into the subtitle.
  EXPECT_NE(page.find("\"__WASM_B64__ \\u0026 \\u2028\""), std::string::npos);
  EXPECT_NE(page.find("[\"\\u003c/script\\u003e\\u003cb\\u003ex\", \"__DATA_B64__\"]"), std::string::npos);
}

TEST_F(FolioBuild, NoPageWithoutTheDecoder) {
  std::string csv = write("t.csv", "a,b\n1,2\n");
  std::string out = (dir.path() / "p.html").string();
  fs::remove(decoder / "blockdec.wasm");
  EXPECT_THROW(build(csv, out), vq9::FileError);
  EXPECT_FALSE(fs::exists(out));
  // A glue text that would close the script is refused.
  write("decoder/blockdec.wasm", "x");
  write("decoder/blockdec.js", "var s = '</SCRIPT>';");
  EXPECT_THROW(build(csv, out), std::runtime_error);
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
