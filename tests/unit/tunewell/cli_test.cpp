// The command line in-process: statuses and printed lines, operands by
// position, the first "--bound", and the readers of text and ".npy" input.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/errors.h"
#include "common/files.h"
#include "engines/tunewell/npy.h"
#include "engines/tunewell/tunewell.h"
#include "test_util.h"

namespace {

using namespace tunewell;

// Both streams are captured whole, so a test can compare exact lines and also check that the other
// stream stayed empty.
struct CliRun {
  int status;
  std::string out, err;
};

// The arguments start at the command, with no program name in front. An exception out of run_cli
// passes straight through, which the damaged-container test relies on: usage errors come back as a
// status, container and file errors as throws.
CliRun run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = run_cli(args, out, err);
  return {status, out.str(), err.str()};
}

// GoogleTest builds a new fixture for each test, so the tests share no files through dir_.
class TunewellCli : public ::testing::Test {
 protected:
  std::string path(const std::string& name) { return (dir_.path() / name).string(); }
  // Returns the full path so that a call can sit inside load(...) or run(...). Loops reuse one
  // name, so a second write must replace the earlier content.
  std::string write(const std::string& name, const std::string& body) {
    vq9::write_file_atomic(path(name), body);
    return path(name);
  }
  vq9::TempDir dir_;
};

TEST_F(TunewellCli, StatusesAndUsage) {
  CliRun r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("CLI:\n  vq9-optimize compress  in.npy  out.vq9o  [--bound 0.01]\n"), std::string::npos);
  // What --bound means, as the bounded-mode test below measures it.
  EXPECT_NE(r.out.find("given as a fraction of the column's range"), std::string::npos);
  // Command names are case-sensitive: an unknown one prints the same usage text on the output
  // stream, but with status 1.
  r = run({"Compress"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, usage_text());
  // Missing operands, a "--bound" without a value and one that is not a number are usage errors:
  // status 2, with the message on the error stream only.
  for (const auto& args : std::vector<std::vector<std::string>>{{"compress", "a.csv"},
                                                                {"decompress", "a"},
                                                                {"verify"},
                                                                {"compress", "a", "b", "--bound"},
                                                                {"compress", "a", "b", "--bound", "abc"}}) {
    r = run(args);
    EXPECT_EQ(r.status, 2) << args.size();
    // Searching backwards from position 0 can match only at 0, so this is a prefix test.
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u);
    EXPECT_TRUE(r.out.empty());
  }
}

TEST_F(TunewellCli, CompressDecompressVerifyLines) {
  std::string csv;
  // 101 values with a range of 1000: the bound 0.01 allows an error of 10, where 0.5 would allow
  // 500, so max_err=10 below shows which one was used.
  for (int i = 0; i <= 1000; i += 10) csv += std::to_string(i) + "\n";
  const std::string in = write("in.csv", csv);
  const std::string out = path("out.vq9o");
  // The first "--bound" counts.
  CliRun r = run({"compress", in, out, "--bound", "0.01", "--bound", "0.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes blob = vq9::read_file(out);
  // The method and codec are read back from the container, so the expected line does not depend on
  // which pair wins the bake-off.
  const Meta meta = decompress_column(blob).meta;
  EXPECT_EQ(r.out, "wrote " + out + "  " + std::to_string(blob.size()) + " bytes  method=" + meta.method +
                       " codec=" + meta.codec + " mode=bounded max_err=10\ncertificate: " +
                       bound_certificate(blob).certificate_sha256.substr(0, 16) + " ...\n");
  r = run({"verify", out});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("OK  integrity verified  101 values  {'mode': 'bounded', 'method': '", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nbound certificate: {'mode': 'bounded', 'max_abs_error': 10, 'container_sha256': '"),
            std::string::npos);

  // A bound that is zero, negative or NaN means lossless. Each pass overwrites the container, so
  // the steps after the loop work on a lossless one and can expect the exact input back.
  for (const std::string bound : {"0", "-1", "nan"}) {
    r = run({"compress", in, out, "--bound", bound});
    EXPECT_NE(r.out.find("mode=lossless\n"), std::string::npos) << bound;
    EXPECT_EQ(r.out.find("certificate"), std::string::npos);
  }
  // A single line means that no certificate line follows, unlike for the bounded container above.
  r = run({"verify", out});
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);

  r = run({"decompress", out, path("back.txt")});
  // The text from "  (" onwards is cut off before comparing, so its content is not pinned here.
  EXPECT_EQ(r.out.substr(0, r.out.find("  (")), "wrote " + path("back.txt") + "  101 values");
  EXPECT_EQ(vq9::read_file(path("back.txt")), csv);
  // The output suffix picks the format: ".npy" gives an array, while ".txt" and no suffix both
  // give one value per line.
  run({"decompress", out, path("back.npy")});
  EXPECT_EQ(read_npy(vq9::read_file(path("back.npy"))), load(in));
  run({"decompress", out, path("back")});
  EXPECT_EQ(vq9::read_file(path("back")), csv);
}

TEST_F(TunewellCli, DamagedContainerLeavesNoOutput) {
  const std::string in = write("in.csv", "1\n2\n3\n");
  const std::string out = path("c.vq9o");
  ASSERT_EQ(run({"compress", in, out}).status, 0);
  Bytes blob = vq9::read_file(out);
  // The last byte belongs to the 32-byte digest trailer, so the payload is intact and only the
  // integrity check can fail.
  blob[blob.size() - 1] ^= 1;
  write("bad.vq9o", blob);
  EXPECT_THROW(run({"decompress", path("bad.vq9o"), path("never.txt")}), vq9::VQ9Error);
  EXPECT_FALSE(std::filesystem::exists(path("never.txt")));
  EXPECT_THROW(run({"verify", path("bad.vq9o")}), vq9::VQ9Error);
  // Operands by position: "--bound" right after the command is IN.
  EXPECT_THROW(run({"compress", "--bound", "0.1", out}), vq9::FileError);
  // The input is never overwritten by its own container.
  EXPECT_THROW(run({"compress", in, in}), vq9::SameFileError);
  EXPECT_EQ(vq9::read_file(in), "1\n2\n3\n");
}

TEST_F(TunewellCli, TextInput) {
  struct Case {
    std::string body;
    Column want;
  };
  // Rows are flattened in reading order. Floats with a whole value are accepted, so 1.50e1 gives
  // 15. 9007199254740993 is 2^53 + 1, which binary64 cannot hold, so it survives only if integers
  // are not parsed through a double.
  const Case ok[] = {
      {"1,2\n3,4\n", {1, 2, 3, 4}},
      {"# header comment\n 5 , 6 # trailing\n\n7,8\r\n", {5, 6, 7, 8}},
      {"", {}},
      {"2.0, 1e3, -0.0, +4, 1.50e1\n", {2, 1000, 0, 4, 15}},
      {"9223372036854775807\n-9223372036854775808\n9007199254740993\n",
       {tunewell_test::kMax, tunewell_test::kMin, 9007199254740993}},
  };
  for (const Case& c : ok) EXPECT_EQ(load(write("t.csv", c.body)), c.want) << c.body;
  EXPECT_EQ(load(write("t.txt", "1\n2\n")), (Column{1, 2}));
  // Refused are a header row, rows of unequal length, fractions, non-finite or overflowing
  // numbers, an empty field and hex. 9223372036854775808 is one above the 64-bit maximum.
  for (const std::string bad : {"a,b\n1,2\n", "1,2\n3\n", "2.9\n", "-2.5\n", "inf\n", "nan\n", "1e400\n",
                                "9223372036854775808\n", "1,,2\n", "0x10\n"})
    EXPECT_THROW(load(write("bad.csv", bad)), std::invalid_argument) << bad;
  // Raw bytes, whatever the content; an upper-case ".NPY" is raw too.
  EXPECT_EQ(load(write("raw.bin", "\x01\xff\x80")), (Column{1, 255, 128}));
  EXPECT_EQ(load(write("x.NPY", "ab")), (Column{97, 98}));
}

// Builds a version 1.0 file. Spaces pad the 10-byte preamble, header and newline to a multiple of
// 64: a 59-character header gets 58 spaces and a newline, making 118 bytes, or 128 with the
// preamble.
std::string npy(const std::string& header, const std::string& data) {
  std::string h = header;
  while ((10 + h.size() + 1) % 64) h += ' ';
  h += '\n';
  // The explicit length 8 keeps the zero byte in the literal. Only the low byte of the header
  // length is written, so the padded header must stay below 256 bytes.
  return std::string("\x93NUMPY\x01\x00", 8) + static_cast<char>(h.size()) + '\0' + h + data;
}

TEST_F(TunewellCli, NpyInput) {
  struct Case {
    std::string file;
    Column want;
  };
  // Six little-endian 16-bit values, 1 to 6. Read as (2, 3) in Fortran order the columns are 1 2,
  // 3 4 and 5 6, so the rows flatten to 1 3 5 2 4 6.
  const std::string le16 = std::string("\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06\x00", 12);
  // The cases cover both byte orders, booleans, signed bytes, whole-valued floats and the empty
  // shape, which holds one value. The half float 0x4A00 is 1.5 * 8 = 12.
  const Case ok[] = {
      {npy("{'descr': '<i2', 'fortran_order': False, 'shape': (2, 3), }", le16), {1, 2, 3, 4, 5, 6}},
      {npy("{'descr': '<i2', 'fortran_order': True, 'shape': (2, 3), }", le16), {1, 3, 5, 2, 4, 6}},
      {npy("{'descr': '>u4', 'fortran_order': False, 'shape': (1,), }", std::string("\x00\x00\x01\x00", 4)), {256}},
      {npy("{'descr': '|b1', 'fortran_order': False, 'shape': (3,), }", std::string("\x01\x00\x01", 3)), {1, 0, 1}},
      {npy("{'descr': '|i1', 'fortran_order': False, 'shape': (2,), }", "\xff\x7f"), {-1, 127}},
      {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1,), }",
           std::string("\x00\x00\x00\x00\x00\x00\x45\xc0", 8)),
       {-42}},
      {npy("{'descr': '<f2', 'fortran_order': False, 'shape': (1,), }", std::string("\x00\x4a", 2)), {12}},
      {npy("{'descr': '<i8', 'fortran_order': False, 'shape': (), }", std::string("\x07\0\0\0\0\0\0\0", 8)), {7}},
      {write_npy({tunewell_test::kMin, 0, tunewell_test::kMax}), {tunewell_test::kMin, 0, tunewell_test::kMax}},
  };
  for (const Case& c : ok) EXPECT_EQ(load(write("a.npy", c.file)), c.want);
  // All-ones '<u8' is 2^64 - 1, too large for a signed 64-bit value. Shape (4,) of '<i8' needs 32
  // bytes but gets 8. Object and complex types are refused, as is a shape holding an expression
  // instead of numbers.
  const std::string bad[] = {
      npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1,), }",
          std::string("\x00\x00\x00\x00\x00\x00\x04\x40", 8)),  // 2.5
      npy("{'descr': '<u8', 'fortran_order': False, 'shape': (1,), }", std::string(8, '\xff')),
      npy("{'descr': '|O', 'fortran_order': False, 'shape': (1,), }", std::string(8, '\0')),
      npy("{'descr': '<i8', 'fortran_order': False, 'shape': (4,), }", std::string(8, '\0')),  // data too short
      npy("{'descr': '<i8', 'fortran_order': False, 'shape': (__import__('os'),), }", ""),
      npy("{'descr': '<c16', 'fortran_order': False, 'shape': (1,), }", std::string(16, '\0')),
      "\x93NUMPY\x01\x00\xff\xff{}",
  };
  // Bad arrays raise the same exception type as bad text.
  for (const std::string& b : bad) EXPECT_THROW(load(write("b.npy", b)), std::invalid_argument);
}

}  // namespace
