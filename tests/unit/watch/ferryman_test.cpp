#include "tools/ferryman.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "common/files.h"

namespace fs = std::filesystem;

TEST(Ferryman, HumanAndDuration) {
  const std::pair<double, const char*> human[] = {
      {0, "0.0 B"}, {1023, "1023.0 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048576, "1.0 MB"},
      {5 * std::pow(1024.0, 5), "5120.0 TB"}};
  for (auto [n, text] : human) EXPECT_EQ(ferryman::_human(n), text);
  const std::pair<double, const char*> dur[] = {{2.5, "2s"},        {89.4, "89s"},       {89.6, "90s"},
                                                {90, "1.5 min"},    {5399, "90.0 min"},  {5400, "1.5 h"},
                                                {172799, "48.0 h"}, {172800, "2.0 days"}, {120000000, "1388.9 days"}};
  for (auto [s, text] : dur) EXPECT_EQ(ferryman::_fmt_dur(s), text) << s;
}

TEST(Ferryman, WalkFiltersAndSorts) {
  vq9::TempDir dir;
  const fs::path r = dir.path();
  fs::create_directories(r / "a");
  for (const char* n : {"a.csv", "b.CSV", "c.csv.vq9", "d.VQ9", "e.bin", "a/z.csv"})
    std::ofstream(r / n) << "x\n";
  fs::create_symlink("/etc/hostname", r / "link.csv");
  const std::string R = r.string();
  EXPECT_EQ(ferryman::_walk(R, {".csv"}), (std::vector<std::string>{R + "/a.csv", R + "/a/z.csv", R + "/b.CSV"}));
  EXPECT_TRUE(ferryman::_walk(R, {".CSV"}).empty());
  EXPECT_EQ(ferryman::_walk(R, {}).size(), 5u);  // all but c.csv.vq9 and the link out of the tree
  EXPECT_TRUE(ferryman::_walk(R + "/missing", {}).empty());
}

TEST(Ferryman, EncodeOneNeverThrows) {
  vq9::TempDir dir;
  const fs::path src = dir.path() / "t.csv";
  std::ofstream(src) << "a,b\n1,2\n3,4\n";
  vq9::TextSink sink;
  auto ok = ferryman::_encode_one({src.string(), (dir.path() / "out/deep/t.csv.vq9").string(), "auto", "query"}, sink);
  EXPECT_TRUE(ok["ok"].get<bool>());
  EXPECT_EQ(ok["codec"], "qcolumnar");
  EXPECT_TRUE(fs::exists(dir.path() / "out/deep/t.csv.vq9"));
  auto bad = ferryman::_encode_one({src.string(), (dir.path() / "x.vq9").string(), "nosuch", "query"}, sink);
  EXPECT_FALSE(bad["ok"].get<bool>());
  EXPECT_TRUE(bad["err"].get<std::string>().ends_with("unknown domain: nosuch")) << bad["err"];
  std::vector<std::string> keys;
  for (auto& [k, v] : bad.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"src", "ok", "err", "sec"}));
  auto missing = ferryman::_encode_one({(dir.path() / "gone.csv").string(), (dir.path() / "g.vq9").string(), "columnar", "query"}, sink);
  EXPECT_FALSE(missing["ok"].get<bool>());
}
