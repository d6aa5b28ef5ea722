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

// What the fatal-signal handler removes: live temporary files and folders
// (with what they hold), never a committed, released or already-removed one.
TEST(TempRegistry, RemovesLiveTemporariesOnly) {
  vq9::TempDir top;
  // A plain folder inside: the handler empties a temporary folder of its
  // files only, so what is kept here shows what it leaves alone.
  const fs::path dir = top.path() / "work";
  fs::create_directory(dir);
  vq9::TempFile live("", dir);
  live.write("partial");
  vq9::TempFile committed("", dir);
  committed.commit_to(dir / "done");
  vq9::TempFile released("", dir);
  const fs::path kept = released.release();
  const auto exact = vq9::TempFile::create_exact(dir / "out.rawtmp");
  ASSERT_TRUE(exact);
  EXPECT_FALSE(vq9::TempFile::create_exact(dir / "out.rawtmp"));  // taken: never entered
  vq9::TempDir inner("vq9-registry-test-");
  vq9::write_file_atomic(inner.path() / "restored", "plaintext");
  { vq9::TempFile gone("", dir); }

  vq9::temp_registry::remove_all_entered();
  EXPECT_FALSE(fs::exists(inner.path()));
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"done", kept.filename().string()}));
}

}  // namespace
