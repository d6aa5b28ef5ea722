/*
 * Builds .npy arrays in memory, runs them through the codec and requires the same bytes back,
 * along with the layout the codec reports. Helpers write the header and fill the data from fixed
 * seeds; one encodes and decodes a file, another decodes the same streams again in pieces and
 * joins them. Further tests look at single streams for row deduplication, storage without
 * compression and the reaction to damage. The last test uses real arrays and is skipped unless an
 * environment variable points to them.
 */
#include "codecs/vecpack/vecpack.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/files.h"

namespace {

using vecpack::Vecpack;
using vq9::Bytes;
using vq9::StreamMap;

// A ".npy" file: the header dict padded with blanks to a multiple of 64.
Bytes npy(int major, const std::string& dict, const Bytes& data) {
  // 6 magic bytes, 2 version bytes and a length field of 2 bytes in version 1 or 4 otherwise. The
  // padding loop counts one more for the newline: with prefix 10 and a 60-character dict, 71 grows
  // to 128, so the stored length is 118.
  const size_t prefix = major == 1 ? 10 : 12;
  std::string header = dict;
  while ((prefix + header.size() + 1) % 64) header += ' ';
  header += '\n';
  Bytes out("\x93NUMPY", 6);
  out += static_cast<char>(major);
  out += '\0';
  const size_t n = header.size();
  // Little-endian length, which counts the blanks and the newline but not the prefix.
  for (size_t i = 0; i < (major == 1 ? 2u : 4u); ++i) out += static_cast<char>(n >> (8 * i));
  return out + header + data;
}

// descr is put between quotes here, so the structured type case, whose descr is a list, writes its
// whole dict by hand.
std::string dict(const std::string& descr, bool fortran, const std::string& shape) {
  return "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") + ", 'shape': " + shape +
         ", }";
}

Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n, '\0');
  for (char& c : b) c = static_cast<char>(rng());
  return b;
}

// Gaussian float32 values, as embeddings are.
Bytes gaussian_f32(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  // The standard fixes the output of mt19937 but not the algorithm of normal_distribution, so the
  // floats may differ between standard libraries. Tests must not depend on exact values.
  std::normal_distribution<float> d(0.0f, 0.3f);
  Bytes b(n * 4, '\0');
  for (size_t i = 0; i < n; ++i) {
    float v = d(rng);
    std::memcpy(&b[i * 4], &v, 4);
  }
  return b;
}

struct Result {
  StreamMap streams;
  std::string layout;
  Bytes back;
};

Result round_trip(const Bytes& file) {
  Vecpack enc;
  auto [streams, stats] = enc.encode_bytes(file);
  // A fresh object decodes, so nothing left in the encoder can help: the streams alone must carry
  // the whole file.
  Bytes back = Vecpack().decode(streams);
  // A missing layout entry becomes an empty string, which matches no layout in the case table.
  return {streams, stats.value("layout", std::string()), back};
}

// decode_to's pieces with the given piece size, joined; every piece but the
// last holds at least `piece` bytes.
Bytes joined_pieces(const StreamMap& streams, size_t piece) {
  Vecpack dec;
  dec.decode_piece = piece;
  std::vector<Bytes> pieces;
  dec.decode_to(streams, [&](Bytes&& p) { pieces.push_back(std::move(p)); });
  Bytes out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i + 1 < pieces.size()) {
      EXPECT_GE(pieces[i].size(), piece);
    }
    out += pieces[i];
  }
  return out;
}

TEST(Vecpack, KeepsEveryArrayByteForByte) {
  struct Case {
    const char* name;
    Bytes file;
    const char* layout;
  };
  // 60 floats are 240 bytes, which fill (6, 10), (10, 6), (60,) and 30 complex64 values alike.
  const Bytes f32 = gaussian_f32(60, 1);
  // float32 and complex64 expect sign_planes, other fixed-width numbers expect planes, and text,
  // objects, structured types and files whose header or size does not fit expect verbatim. The
  // huge shape multiplies to 2^32 * 2^32 * 16, which wraps to 0 in 64 bits, so an unchecked
  // product would seem to fit the 240 bytes present.
  const std::vector<Case> cases = {
      {"float32 C order", npy(1, dict("<f4", false, "(6, 10)"), f32), "sign_planes"},
      {"float32 Fortran order, version 2", npy(2, dict("<f4", true, "(10, 6)"), f32), "sign_planes"},
      {"big-endian float32, version 3", npy(3, dict(">f4", false, "(60,)"), f32), "sign_planes"},
      {"complex64", npy(1, dict("<c8", false, "(30,)"), f32), "sign_planes"},
      {"float16", npy(1, dict("<f2", false, "(12, 10)"), random_bytes(240, 2)), "planes"},
      {"float64", npy(1, dict("<f8", false, "(3, 5)"), random_bytes(120, 3)), "planes"},
      {"bfloat16 bits in uint16", npy(1, dict("<u2", false, "(4, 8)"), random_bytes(64, 4)), "planes"},
      {"int8", npy(1, dict("|i1", false, "(7,)"), random_bytes(7, 5)), "planes"},
      {"big-endian int64", npy(1, dict(">i8", false, "(2, 3)"), random_bytes(48, 6)), "planes"},
      {"bool", npy(1, dict("|b1", false, "(5,)"), Bytes("\1\0\1\1\0", 5)), "planes"},
      {"datetime64", npy(1, dict("<M8[ns]", false, "(2,)"), random_bytes(16, 7)), "planes"},
      {"0-d array", npy(1, dict("<f4", false, "()"), f32.substr(0, 4)), "sign_planes"},
      {"empty array", npy(1, dict("<f4", false, "(0, 5)"), ""), "sign_planes"},
      {"bytes after the data", npy(1, dict("<i4", false, "(3,)"), random_bytes(12, 8) + "extra"), "planes"},
      {"object array", npy(1, dict("|O", false, "(2,)"), random_bytes(20, 9)), "verbatim"},
      {"unicode text", npy(1, dict("<U3", false, "(2,)"), random_bytes(24, 10)), "verbatim"},
      {"structured type", npy(1, "{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (2,), }",
                              random_bytes(8, 11)),
       "verbatim"},
      {"data shorter than the shape", npy(1, dict("<f4", false, "(100,)"), f32), "verbatim"},
      {"huge shape", npy(1, dict("<f4", false, "(4294967296, 4294967296, 16)"), f32), "verbatim"},
      {"version 4", npy(4, dict("<f4", false, "(60,)"), f32), "verbatim"},
      {"header length past the end", Bytes("\x93NUMPY\x01\x00\xff\xff{'descr'", 17), "verbatim"},
      {"not an array", "just text", "verbatim"},
      {"empty file", "", "verbatim"},
  };
  for (const Case& c : cases) {
    Result r = round_trip(c.file);
    EXPECT_EQ(r.back, c.file) << c.name;
    EXPECT_EQ(r.layout, c.layout) << c.name;
    // 1 MiB exceeds every file in the table, so joined_pieces then passes only if the output
    // arrives in at most one piece.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) EXPECT_EQ(joined_pieces(r.streams, piece), c.file) << c.name;
  }
}

TEST(Vecpack, RepeatedRowsAreStoredOnce) {
  const Bytes rows = gaussian_f32(10 * 8, 12);
  Bytes data;
  // 7 and 10 share no factor, so the order 0, 7, 4, 1, 8, 5, 2, 9, 6, 3 covers all ten rows before
  // it repeats. A row is 8 floats, 32 bytes.
  for (int i = 0; i < 200; ++i) data += rows.substr(static_cast<size_t>(i * 7 % 10) * 32, 32);
  const Bytes file = npy(1, dict("<f4", false, "(200, 8)"), data);
  Result r = round_trip(file);
  ASSERT_EQ(r.back, file);
  // One byte per value of the distinct rows: 80, where all 200 rows would need 1600.
  EXPECT_EQ(r.streams.at("p0").size(), 10u * 8);
  for (size_t piece : {size_t{1}, size_t{100}, size_t{1} << 20}) EXPECT_EQ(joined_pieces(r.streams, piece), file);
  EXPECT_FALSE(r.streams.at("rows").empty());
}

TEST(Vecpack, IncompressiblePlanesAreStored) {
  const Bytes file = npy(1, dict("<f4", false, "(1000, 16)"), gaussian_f32(16000, 13));
  // Kept in a variable because stored_streams is read from it after encode_bytes returns.
  Vecpack enc;
  StreamMap s = enc.encode_bytes(file).first;
  // The low mantissa bytes are noise; the exponent plane is not.
  EXPECT_NE(std::find(enc.stored_streams.begin(), enc.stored_streams.end(), "p2"), enc.stored_streams.end());
  EXPECT_EQ(std::find(enc.stored_streams.begin(), enc.stored_streams.end(), "p0"), enc.stored_streams.end());
}

TEST(Vecpack, DamagedStreamsAreRefusedNotMisread) {
  Bytes data;
  const Bytes rows = gaussian_f32(4 * 6, 14);
  for (int i = 0; i < 12; ++i) data += rows.substr(static_cast<size_t>(i % 4) * 24, 24);
  const Bytes file = npy(1, dict("<f4", false, "(12, 6)"), data + "tail");
  const StreamMap good = Vecpack().encode_bytes(file).first;
  ASSERT_FALSE(good.at("rows").empty());
  std::mt19937 rng(15);
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    StreamMap s = good;
    Bytes& b = (s.begin() + static_cast<long>(rng() % s.size()))->second;
    // An empty stream takes the else branch and stays empty, since rng() % 0 is undefined. A cut
    // leaves 0 to size - 1 bytes, so it always shortens; an overwrite may happen to write the old
    // byte.
    if (rng() % 2 && !b.empty())
      b[rng() % b.size()] = static_cast<char>(rng());
    else
      b.resize(b.empty() ? 0 : rng() % b.size());
    try {
      Vecpack dec;
      dec.max_output = 1 << 20;
      EXPECT_LE(dec.decode(s).size(), size_t{1} << 20);
    } catch (const std::invalid_argument&) {
      // Only std::invalid_argument counts as a refusal; another exception type leaves the loop and
      // fails the test.
      ++refused;
    }
  }
  // Damage that still decodes is accepted if the output stays within 1 MiB, so the bound asks for
  // refusals in just over a third of the 3000 rounds.
  EXPECT_GT(refused, 1000);
}

TEST(Vecpack, CorpusArraysRoundTrip) {
  const char* corpus = std::getenv("VQ9_CORPUS");
  if (!corpus || !std::filesystem::is_directory(std::filesystem::path(corpus) / "embed"))
    GTEST_SKIP() << "corpus not present";
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(corpus) / "embed")) {
    if (entry.file_size() > 4'000'000) continue;  // the benchmark round-trips the large ones
    const Bytes file = vq9::read_file(entry.path());
    Result r = round_trip(file);
    EXPECT_EQ(r.back, file) << entry.path();
    // A file in this directory of up to 4,000,000 bytes must be an array the codec takes apart; a
    // stray text file would fail here.
    EXPECT_NE(r.layout, "verbatim") << entry.path();
  }
}

}  // namespace
