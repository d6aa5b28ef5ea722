// Atomic replacement of a file: a failed write leaves the target and its
// folder exactly as they were.
#include "common/files.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using vq9::Bytes;
namespace fs = vq9::fs;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(WriteFileAtomic, ReplacesWholeOrLeavesEverythingUntouched) {
  vq9::TempDir dir;
  const fs::path target = dir.path() / "out.bin";

  vq9::write_file_atomic(target, "first version, longer than the second");
  vq9::write_file_atomic(target, "second");
  EXPECT_EQ(vq9::read_file(target), "second");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.bin"});

  // The rename cannot replace a folder: the folder and what it holds stay,
  // and no temporary file is left beside it.
  const fs::path folder = dir.path() / "taken";
  fs::create_directory(folder);
  vq9::write_file_atomic(folder / "inner", "kept");
  EXPECT_THROW(vq9::write_file_atomic(folder, Bytes(1 << 20, 'x')), std::exception);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(vq9::read_file(folder / "inner"), "kept");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"out.bin", "taken"}));

  // A target whose folder does not exist: an error, nothing created.
  EXPECT_THROW(vq9::write_file_atomic(dir.path() / "missing" / "out.bin", "x"), vq9::FileError);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"out.bin", "taken"}));
  EXPECT_EQ(vq9::read_file(target), "second");
}

}  // namespace
