// Bundles in process: entry names, subsets and the pipeline's decompress of a
// bundle once satchel is registered.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/sink.h"
#include "tools/satchel.h"
#include "vq9/pipeline.h"

namespace {

namespace fs = std::filesystem;

class Satchel : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    fs::path p = dir.path() / name;
    fs::create_directories(p.parent_path());
    vq9::write_file_atomic(p, text);
    return p.string();
  }
  vq9::TempDir dir;
  // Collects what the bundle code reports, so tests can check both silence and messages.
  vq9::TextSink sink;
};

TEST_F(Satchel, EntryNames) {
  fs::path cwd = fs::current_path();
  // Names are relative to the working folder with dot parts and doubled slashes resolved, so an
  // absolute path below that folder gets the same name as its relative form.
  EXPECT_EQ(satchel::entry_name("./data/../a.csv"), "a.csv");
  EXPECT_EQ(satchel::entry_name("data//b.csv"), "data/b.csv");
  EXPECT_EQ(satchel::entry_name((cwd / "x" / "y.log").string()), "x/y.log");
  EXPECT_EQ(satchel::entry_name((dir.path() / "far" / "z.log").string()), "z.log");  // outside the working folder
  EXPECT_EQ(satchel::entry_name("../up.txt"), "up.txt");
}

TEST_F(Satchel, SubsetsCompressTheSelectionAnew) {
  std::string a = write("data/a.csv", "id,v\n1,2\n3,4\n");
  std::string b = write("logs/b.log", "Jan  1 00:00:00 host x[1]: hello\n");
  std::string all = (dir.path() / "all.vq9").string();
  std::vector<satchel::Entry> made = satchel::create(all, {a, b}, sink, true);
  EXPECT_EQ(sink.text, "");
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].name, "a.csv");  // outside the working folder: the last component
  EXPECT_EQ(satchel::list_entries(all).size(), 2u);

  std::string part = (dir.path() / "part.vq9").string();
  // Entries are picked by position, counted from zero, or by stored name, and the new bundle
  // follows the order of the request: position 1 comes first here.
  std::vector<std::string> picked = satchel::subset(all, part, {int64_t{1}, std::string("a.csv")}, sink, true);
  EXPECT_EQ(picked, (std::vector<std::string>{"b.log", "a.csv"}));
  std::vector<satchel::Entry> got = satchel::list_entries(part);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "b.log");
  // An equal hash shows that the content came through the second compression unchanged.
  EXPECT_EQ(got[1].sha256, made[0].sha256);

  std::string none = (dir.path() / "none.vq9").string();
  EXPECT_THROW(satchel::subset(all, none, {int64_t{5}}, sink, true), std::out_of_range);
  // The stored name is "a.csv", so the path the file was read from does not find it.
  EXPECT_THROW(satchel::subset(all, none, {std::string("data/a.csv")}, sink, true), std::out_of_range);
  EXPECT_FALSE(fs::exists(none));
  // Negative positions count from the end, so -1 is the second of the two entries. The same output
  // path works now because the refused calls left no file there.
  EXPECT_EQ(satchel::subset(all, none, {int64_t{-1}}, sink, true), std::vector<std::string>{"b.log"});
}

TEST_F(Satchel, DecompressRestoresABundleIntoAFolder) {
  std::string a = write("in/a.csv", "x,y\n1,2\n");
  std::string all = (dir.path() / "all.vq9").string();
  satchel::create(all, {a}, sink, true);
  std::string out = (dir.path() / "out").string();
  // The extractor is shared by the whole process. Clearing it makes the refusal below independent
  // of earlier registrations, and the one made afterwards outlives this test.
  vq9::set_bundle_extractor(nullptr);
  EXPECT_ANY_THROW(vq9::decompress(all, out, sink));  // no bundle module: a codec this build lacks
  satchel::register_with_pipeline();
  vq9::decompress(all, out, sink);
  EXPECT_EQ(vq9::read_file(fs::path(out) / "a.csv"), "x,y\n1,2\n");
  EXPECT_NE(sink.text.find("[bundle] extracted 1 entries -> " + out + "\n"), std::string::npos);
  // Verification reads the bundle itself, not the extracted folder, and returns its summary as
  // text.
  EXPECT_EQ(satchel::verify(all, sink), "1 entries byte-exact");
}

}  // namespace
