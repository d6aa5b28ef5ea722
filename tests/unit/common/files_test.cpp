// Atomic replacement of a file: a failed write leaves the target and its
// folder exactly as they were.
#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// Every kind of thing an output path may name, delivered through both the
// whole-file writer and a temporary file committed to it.
TEST(WriteFileAtomic, EachKindOfTarget) {
  for (bool through_temp : {false, true}) {
    SCOPED_TRACE(through_temp ? "TempFile::commit_to" : "write_file_atomic");
    vq9::TempDir dir;
    auto write = [&](const fs::path& target, const Bytes& data) {
      if (!through_temp) return vq9::write_file_atomic(target, data);
      vq9::TempFile tmp = vq9::temp_file_beside(target);
      tmp.write(data);
      tmp.commit_to(target);
    };

    // A symbolic link (relative, through a second link) stays a link and
    // names the new file; a dangling link gets the file it names made.
    fs::create_directory(dir.path() / "real");
    vq9::write_file_atomic(dir.path() / "real" / "file", "old");
    fs::create_symlink("real/file", dir.path() / "hop");
    fs::create_symlink("hop", dir.path() / "link");
    write(dir.path() / "link", "new");
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "hop"));
    EXPECT_EQ(vq9::read_file(dir.path() / "real" / "file"), "new");
    EXPECT_EQ(names_in(dir.path() / "real"), std::set<std::string>{"file"});
    fs::create_symlink("real/later", dir.path() / "dangling");
    write(dir.path() / "dangling", "made");
    EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling"));
    EXPECT_EQ(vq9::read_file(dir.path() / "real" / "later"), "made");

    // A FIFO is written through to its reader and stays a FIFO.
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Bytes got;
    std::thread reader([&] { got = vq9::read_file(fifo); });
    const Bytes big = Bytes(3 << 20, 'f') + "end";
    write(fifo, big);
    reader.join();
    EXPECT_EQ(got, big);
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // Also through a link to it (as /dev/stdout is one to a pipe).
    fs::create_symlink("fifo", dir.path() / "fifo_link");
    std::thread second([&] { got = vq9::read_file(fifo); });
    write(dir.path() / "fifo_link", "through a link");
    second.join();
    EXPECT_EQ(got, "through a link");
    EXPECT_TRUE(fs::is_symlink(dir.path() / "fifo_link"));

    // A character device is written through and stays a device: a private
    // null device where this may make one, the system's otherwise.
    fs::path device = dir.path() / "null";
    if (::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) device = "/dev/null";
    write(device, "discarded");
    ASSERT_EQ(::lstat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // A folder is refused, whether named directly or through a link.
    fs::create_symlink("real", dir.path() / "folder_link");
    for (const char* name : {"real", "folder_link"}) {
      try {
        write(dir.path() / name, "x");
        ADD_FAILURE() << name << " was written";
      } catch (const vq9::FileError& e) {
        EXPECT_EQ(e.err(), EISDIR) << name;
      }
    }
    EXPECT_TRUE(fs::is_directory(dir.path() / "real"));
    // No temporary file is left anywhere.
    std::set<std::string> expected{"real", "hop", "link", "dangling", "fifo", "fifo_link", "folder_link"};
    if (device.parent_path() == dir.path()) expected.insert("null");
    EXPECT_EQ(names_in(dir.path()), expected);
    EXPECT_EQ(names_in(dir.path() / "real"), (std::set<std::string>{"file", "later"}));
  }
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

namespace {

// Files committed from many threads at once all get the permissions the
// mask gives, and the mask itself is never left changed.
TEST(TempFileCommit, PermissionsFollowTheMaskFromManyThreads) {
  const mode_t before = ::umask(027);
  EXPECT_EQ(vq9::process_umask(), 027u);
  vq9::TempDir dir;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const fs::path target = dir.path() / ("f" + std::to_string(t) + "_" + std::to_string(i));
        vq9::TempFile tmp = vq9::temp_file_beside(target);
        tmp.write("x");
        tmp.commit_to(target);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(::umask(before), 027u);
  for (const auto& e : fs::directory_iterator(dir.path())) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << e.path();
  }
}

}  // namespace
