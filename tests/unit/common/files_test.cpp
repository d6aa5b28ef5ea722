// Atomic replacement of a file: a failed write leaves the target and its
// folder exactly as they were.
#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <set>
#include <string>
#include <thread>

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

TEST(WriteFileAtomic, ErrorsAndNamesAreTheTargets) {
  // The longest name a folder takes still gets its temporary beside it.
  vq9::TempDir dir;
  const fs::path longest = dir.path() / std::string(NAME_MAX, 'n');
  vq9::write_file_atomic(longest, "kept");
  EXPECT_EQ(vq9::read_file(longest), "kept");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{std::string(NAME_MAX, 'n')});
  // A folder that takes no new file: the error names the target.
  const fs::path refused = "/proc/vq9-not-here.bin";
  try {
    vq9::write_file_atomic(refused, "x");
    ADD_FAILURE();
  } catch (const vq9::FileError& e) {
    EXPECT_EQ(e.path(), refused.string());
    EXPECT_TRUE(std::string(e.what()).ends_with(": '/proc/vq9-not-here.bin'")) << e.what();
  }
}

// What the fatal-signal handler removes: live temporary files and folders
// (with what they hold), never a committed, released or already-removed one.
// Bytes that differ from one position to the next, so a misplaced chunk shows.
Bytes pattern(size_t n) {
  Bytes out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  return out;
}

TEST(ReadFile, WholeFilesAndRangesOfEverySize) {
  vq9::TempDir dir;
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{65536}, size_t{65537}, (size_t{1} << 20) + 3,
                      (size_t{3} << 20) + 1}) {
    const fs::path path = dir.path() / ("f" + std::to_string(size));
    const Bytes data = pattern(size);
    vq9::write_file_atomic(path, data);
    EXPECT_EQ(vq9::read_file(path), data) << size;
    const uint64_t offsets[] = {0, 1, size / 2, size, size + 10};
    const uint64_t counts[] = {0, 1, 4096, (uint64_t{1} << 20) + 1, uint64_t{1} << 40};
    for (uint64_t offset : offsets)
      for (uint64_t count : counts) {
        const size_t from = static_cast<size_t>(std::min<uint64_t>(offset, size));
        const size_t len = static_cast<size_t>(std::min<uint64_t>(count, size - from));
        EXPECT_EQ(vq9::read_file_range(path, offset, count), data.substr(from, len))
            << size << " " << offset << " " << count;
      }
  }
}

TEST(ReadFile, FileOfUnknownLength) {
  // A FIFO reports no length: the reader grows its buffer as bytes arrive.
  vq9::TempDir dir;
  const fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Bytes data = pattern(200000);
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  });
  const Bytes got = vq9::read_file(fifo);
  writer.join();
  EXPECT_EQ(got, data);
}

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
