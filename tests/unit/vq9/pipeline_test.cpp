// Whole-file and framed pipelines, driven through a stand-in line codec so
// the gate, the candidate choice and the refusals can be forced.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include "codecs/keystone/keystone.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/queryable.h"
#include "common/sha256.h"
#include "common/sink.h"
#include "vq9/backend.h"
#include "vq9/codec_table.h"
#include "vq9/pipeline.h"
#include "vq9/registry.h"
#include "vq9/streamset.h"

namespace vq9 {
namespace {

// Stores the input in one stream, padded with `pad` incompressible bytes so
// the structured candidate can be made to lose to the raw one.
struct StandIn : Codec {
  // Static, because the pipeline makes its own codec instances through the override and a test
  // cannot reach them. SetUp resets both so that one test's setting does not leak into the next.
  static inline bool corrupt = false;
  static inline size_t pad = 0;
  EncodeResult encode(const std::string& path, std::optional<int64_t> max_lines) override {
    Bytes data = read_file(path);
    if (max_lines) {
      // Moves pos just past the newline of each counted line. A last line without a newline counts
      // as a line and ends at the end of the data, and a limit above the line count keeps
      // everything.
      size_t pos = 0;
      for (int64_t i = 0; i < *max_lines && pos < data.size(); ++i) {
        size_t nl = data.find('\n', pos);
        pos = nl == Bytes::npos ? data.size() : nl + 1;
      }
      data.resize(pos);
    }
    EncodeResult r;
    r.streams.set("data", data);
    Bytes noise;
    uint32_t x = 12345;
    // The unsigned arithmetic wraps modulo 2^32, and the shift keeps the top eight bits, since the
    // low bits of such a generator repeat after short cycles and would compress.
    for (size_t i = 0; i < pad; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    r.streams.set("pad", noise);
    r.stats = {{"lines", 1}, {"kind", "stand-in"}};
    r.data = data;
    return r;
  }
  // Returns the "data" stream and ignores "pad". With corrupt set, one bit of the middle byte
  // flips while the length stays the same, so a gate has to compare contents to notice. Empty data
  // has no byte to flip and comes back intact.
  Bytes decode(const StreamMap& streams) override {
    Bytes d = streams.at("data");
    if (corrupt && !d.empty()) d[d.size() / 2] ^= 1;
    return d;
  }
  bool has_encode_lines() const override { return true; }
  // Joins the lines again with '\n'. The trailing flag says whether the last line had one: {"a",
  // "b"} gives "a\nb" without it and "a\nb\n" with it.
  LinesResult encode_lines(const std::vector<std::string>& lines, bool trailing) override {
    Bytes d;
    for (size_t i = 0; i < lines.size(); ++i) {
      d += lines[i];
      if (i + 1 < lines.size() || trailing) d += '\n';
    }
    LinesResult r;
    r.streams.set("data", d);
    return r;
  }
};

// Gives each test a fresh directory, a report that collects the pipeline's text, and the StandIn
// codec in place of the real "log" and "qjson". Tests call said() after a step to take its text
// and leave the report empty for the next one.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StandIn::corrupt = false;
    StandIn::pad = 0;
    // The override is global state behind make_codec. Null for the other domains leaves them to
    // the registry, which is how the qcolumnar tests below get the real codec inside this fixture.
    set_codec_override([](const std::string& domain, const CodecOptions&) -> std::unique_ptr<Codec> {
      if (domain == "log" || domain == "qjson") return std::make_unique<StandIn>();
      return nullptr;
    });
  }
  // Without this reset, StandIn would stay registered for tests that run later in the same
  // process.
  void TearDown() override { set_codec_override(nullptr); }

  std::string put(const std::string& name, const Bytes& data) {
    fs::path p = dir.path() / name;
    // The temporary stream is destroyed at the end of the statement, so the file is complete and
    // closed before its path is returned.
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }
  std::string at(const std::string& name) { return (dir.path() / name).string(); }
  // What the pipeline reported since the last call; nothing goes to the notes.
  std::string said() {
    EXPECT_EQ(report.notes, "");
    return std::exchange(report.text, std::string());
  }

  TempDir dir;
  TextSink report;
};

// The text depends on the line number alone, so lines(3) is exactly the beginning of lines(10).
// MaxLinesLimitsEncodedBytes relies on that.
std::string lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + " of the stand-in log\n";
  return s;
}

// Checks the layout from both ends: the 4-byte magic first, and a trailer whose 32-byte digest
// starts 36 bytes before the end. The digest is that of the input, which lets decompress report
// that the decoded bytes are verified.
TEST_F(PipelineTest, WholeFileRoundTripWithTrailer) {
  std::string in = put("in.log", lines(200));
  std::string out = at("out.vq9");
  uint64_t n = compress("log", in, out, {}, report);
  std::string text = said();
  Bytes file = read_file(out);
  EXPECT_EQ(n, file.size());
  EXPECT_EQ(file.substr(0, 4), Bytes("VQ9\x02", 4));
  EXPECT_EQ(file.substr(file.size() - 36, 32), sha256(lines(200)));
  EXPECT_NE(text.find("[log] in.log\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  stats    : {'lines': 1, 'kind': 'stand-in'}\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  LOSSLESS (byte-for-byte): True   ("), std::string::npos);

  decompress(out, at("back.log"), report);
  text = said();
  EXPECT_EQ(read_file(at("back.log")), lines(200));
  EXPECT_NE(text.find("  integrity: SHA-256 verified (decode == original)"), std::string::npos);
}

TEST_F(PipelineTest, EmptyInputSaysEmptyInput) {
  std::string in = put("empty.log", "");
  uint64_t n = compress("log", in, at("e.vq9"), {}, report);
  std::string text = said();
  EXPECT_EQ(n, read_file(at("e.vq9")).size());
  EXPECT_NE(text.find("(empty input)"), std::string::npos) << text;
}

// The gate decodes what was just encoded, and the flipped bit must make it refuse before the
// target path is touched. The refusal is still reported although quiet is set.
TEST_F(PipelineTest, GateRefusalLeavesExistingOutputUntouched) {
  std::string in = put("in.log", lines(50));
  std::string out = put("out.vq9", "precious");
  StandIn::corrupt = true;
  CompressOptions quiet;
  quiet.quiet = true;
  try {
    compress("log", in, out, quiet, report);
    FAIL() << "gate did not refuse";
  } catch (const Refusal& e) {
    EXPECT_EQ(e.status(), STATUS_REFUSED);
  }
  std::string text = said();
  EXPECT_EQ(text, "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n");
  EXPECT_EQ(read_file(out), "precious");
  // Exactly in.log and out.vq9 may remain; a temporary file left behind by the refused run would
  // be a third entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST_F(PipelineTest, CandidateChoice) {
  std::string in = put("in.log", lines(300));
  // The repetitive log text shrinks well as raw LZMA, while the 4000 bytes of noise hardly shrink
  // at all, so the structured candidate is reliably the larger one.
  StandIn::pad = 4000;  // structured loses to raw
  // keep_queryable changes the outcome for qjson but not for log, which has no queryable layout to
  // keep. The note is expected in the one row where a queryable domain ends up raw.
  struct Case {
    std::string domain;
    bool keep;
    int id;
    std::string label;
    bool note;
  } cases[] = {
      {"log", false, 255, "[RAW-LZMA fallback]", false},
      {"log", true, 255, "[RAW-LZMA fallback]", false},
      {"qjson", false, 255, "[RAW-LZMA fallback]", true},
      {"qjson", true, 8, "[qjson transform (kept queryable; raw would be ", false},
  };
  for (const auto& c : cases) {
    CompressOptions o;
    o.keep_queryable = c.keep;
    compress(c.domain, in, at("c.vq9"), o, report);
    std::string text = said();
    Bytes file = read_file(at("c.vq9"));
    // Byte 4 is the codec id after the magic. The cast is needed because 255 would compare as -1
    // where char is signed.
    EXPECT_EQ(static_cast<unsigned char>(file[4]), c.id) << c.domain << c.keep;
    EXPECT_NE(text.find(c.label), std::string::npos) << text;
    EXPECT_EQ(text.find("  note: RAW fallback won on size") != std::string::npos, c.note) << text;
  }
  // Quiet and kept queryable: the same structured container, without a raw
  // candidate nobody sees.
  CompressOptions kq;
  kq.keep_queryable = true;
  kq.quiet = true;
  compress("qjson", in, at("q.vq9"), kq, report);
  EXPECT_EQ(said(), "");
  Bytes kept = read_file(at("q.vq9"));
  EXPECT_EQ(static_cast<unsigned char>(kept[4]), 8);
  // c.vq9 still holds the output of the last row above, qjson with keep set. That row must stay
  // last for this comparison to mean anything.
  EXPECT_EQ(kept, read_file(at("c.vq9")));
  // Zstandard raw fallback keeps its back-end byte and the same label.
  CompressOptions z;
  z.backend = B_ZSTD;
  z.quiet = true;
  compress("log", in, at("z.vq9"), z, report);
  Bytes file = read_file(at("z.vq9"));
  EXPECT_EQ(static_cast<unsigned char>(file[4]), 255);
  // In a raw container the back-end byte follows the id, at offset 5: 1 for Zstandard here, 0 for
  // the XZ containers built by hand below.
  EXPECT_EQ(file[5], 1);
  decompress(at("z.vq9"), at("z.log"), report);
  said();
  EXPECT_EQ(read_file(at("z.log")), lines(300));
}

TEST_F(PipelineTest, MaxLinesLimitsEncodedBytes) {
  std::string in = put("in.log", lines(10));
  CompressOptions o;
  // Three of the ten lines are encoded, and the round trip must give back just those, so the
  // trailer's digest has to cover the shortened input and not the whole file.
  o.max_lines = 3;
  o.quiet = true;
  compress("log", in, at("m.vq9"), o, report);
  decompress(at("m.vq9"), at("m.log"), report);
  said();
  EXPECT_EQ(read_file(at("m.log")), lines(3));
}

TEST_F(PipelineTest, DecompressRefusals) {
  std::string in = put("in.log", lines(40));
  CompressOptions q;
  q.quiet = true;
  q.keep_queryable = true;  // a structured container whatever the sizes
  compress("qjson", in, at("good.vq9"), q, report);
  Bytes good = read_file(at("good.vq9"));
  Bytes tampered = good;
  // The digest fills the bytes from size - 36 to size - 5, so size - 10 falls inside it. The
  // container still parses and decodes, and the mismatch shows when the hashes are compared.
  tampered[tampered.size() - 10] ^= 0x55;  // inside the digest
  Bytes no_trailer = good.substr(0, good.size() - 36);
  // Each row stops the reader at a later point: no room for an id, a foreign magic, a raw
  // container without its back-end byte, an unassigned id, streams cut at 20 bytes, a compressed
  // body cut at 50 bytes, and finally a digest that does not match.
  struct Case {
    std::string name;
    Bytes data;
    std::string message;
  } cases[] = {
      {"empty", "", "not an VQ-9 file (only 0 bytes)"},
      {"four", "VQ9\x02", "not an VQ-9 file (only 4 bytes)"},
      {"zip", "PK\x03\x04rest", "not an VQ-9 file (bad magic b'PK\\x03\\x04')"},
      {"rawshort", Bytes("VQ9\x02\xff", 5), "truncated raw container"},
      {"id13", Bytes("VQ9\x02\x0d\x00", 6), "unknown codec id 13"},
      {"body", good.substr(0, 20), "stream body out of range"},
      {"raw-cut", Bytes("VQ9\x02\xff\x00", 6) + backend_compress(lines(40), B_XZ, 6).substr(0, 50),
       "corrupt backend stream (EOFError)"},
      {"digest", tampered, "INTEGRITY CHECK FAILED"},
  };
  for (const auto& c : cases) {
    std::string src = put(c.name + ".vq9", c.data);
    // The output path already holds a file, so each refusal also proves that nothing is written
    // before the input has been accepted.
    std::string out = put(c.name + ".out", "keep me");
    // If decompress does not throw, this text remains and the message check below fails with it.
    std::string error = "accepted";
    try {
      decompress(src, out, report);
    } catch (const VQ9Error& e) {
      error = e.what();
    }
    said();
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(read_file(out), "keep me") << c.name;
  }
  // Without a trailer the file still decodes, unverified.
  std::string src = put("nt.vq9", no_trailer);
  decompress(src, at("nt.log"), report);
  std::string text = said();
  EXPECT_NE(text.find("  (no integrity hash in file)"), std::string::npos);
  EXPECT_EQ(read_file(at("nt.log")), lines(40));
}

// With no frames the file is 4 bytes of magic, the id, the lines per chunk as a varint, and the
// 36-byte trailer: 4 + 1 + 3 + 36 = 44. The varint a0 c2 1e holds seven bits per byte, lowest
// first: 32 + 66 * 128 + 30 * 16384 = 500000, the default chunk.
TEST_F(PipelineTest, FramedEmptyInputIs44Bytes) {
  std::string in = put("empty.log", "");
  uint64_t n = compress_stream("log", in, at("e.vq9"), {}, report);
  std::string text = said();
  Bytes file = read_file(at("e.vq9"));
  EXPECT_EQ(n, 44u);
  EXPECT_EQ(file.substr(0, 8), Bytes("VQ9\x03\x03\xa0\xc2\x1e", 8));
  EXPECT_EQ(file.substr(8, 32), sha256(""));
  EXPECT_NE(text.find("(0 frames x 500,000 lines, 0 raw-fallback)"), std::string::npos) << text;
  EXPECT_NE(text.find("(empty input)"), std::string::npos);
  decompress(at("e.vq9"), at("e.out"), report);
  said();
  EXPECT_EQ(read_file(at("e.out")), "");
}

TEST_F(PipelineTest, FramedChunksAndRoundTrip) {
  // Frames are the line count divided by the chunk, rounded up. lines(5) + "tail" has six lines,
  // the last one unfinished, so chunks of 2 give 3 frames.
  struct Case {
    Bytes input;
    int64_t chunk;
    uint64_t frames;
  } cases[] = {
      {lines(20), 10, 2},         // exactly 2 x chunk_lines, no empty third frame
      {lines(5) + "tail", 2, 3},  // no final newline
      {"a\r\nb\r\n", 1, 2},       // CR stays with its line
      {"\n", 500000, 1},
  };
  for (const auto& c : cases) {
    std::string in = put("f.log", c.input);
    StreamOptions o;
    o.chunk_lines = c.chunk;
    compress_stream("log", in, at("f.vq9"), o, report);
    std::string text = said();
    EXPECT_NE(text.find("(" + std::to_string(c.frames) + " frames x "), std::string::npos) << text;
    decompress(at("f.vq9"), at("f.out"), report);
    said();
    EXPECT_EQ(read_file(at("f.out")), c.input);
  }
}

// Each frame is the structured form unless the raw one is more than a byte
// smaller: templated lines go structured, lines of noise go raw.
TEST_F(PipelineTest, FramedFrameKindFollowsTheSizes) {
  set_codec_override(nullptr);  // the real line codec
  // The characters run from '!' (33) to 'z' (122), so no newline can occur inside the noise and
  // each line is exactly 60 characters long.
  Bytes noise;
  uint32_t x = 99;
  for (int i = 0; i < 300; ++i) {
    for (int k = 0; k < 60; ++k) noise += static_cast<char>('!' + ((x = x * 1103515245 + 12345) >> 25) % 90);
    noise += '\n';
  }
  Bytes logged;
  for (int i = 0; i < 3000; ++i) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "2024-01-01 10:%02d:%02d INFO worker-%d finished job %d in %d ms status=ok queue=main\n", i / 60 % 60,
                  i % 60, i % 7, i * 37 % 1000, i % 97);
    logged += line;
  }
  // Counts the frames by kind: index 0 for structured, index 1 for raw.
  int kinds[2] = {0, 0};
  for (const Bytes& input : {logged, noise, logged + noise}) {
    std::string in = put("k.log", input);
    StreamOptions o;
    // The log makes two chunks, the noise one, and the two together three: 1500, 1500 and 300
    // lines. Mixed input thus holds both kinds in one file.
    o.chunk_lines = 1500;
    compress_stream("log", in, at("k.vq9"), o, report);
    said();
    const Bytes file = read_file(at("k.vq9"));
    // Skips the magic and id (5 bytes) and the varint with the lines per chunk. What follows is a
    // run of frames, each a varint length and then that many bytes, up to the 36-byte trailer.
    size_t pos = keystone::decode_varint(file, 5).second;
    size_t start = 0;
    auto codec = make_codec("log");
    while (pos < file.size() - 36) {
      auto [len, p] = keystone::decode_varint(file, pos);
      const Bytes frame = file.substr(p, len);
      pos = p + len;
      size_t end = start;
      // Each input here ends with a newline, so find succeeds while end is inside it. An
      // unfinished last line would give npos, and npos + 1 wraps to 0.
      for (int n = 0; n < 1500 && end < input.size(); ++n) end = input.find('\n', end) + 1;
      const Bytes chunk = input.substr(start, end - start);
      start = end;
      auto [ls, trailing] = chunk_to_lines(chunk);
      // Both candidates are rebuilt with level 9 and B_XZ, which must agree with the StreamOptions
      // defaults used above, because whole frames are compared byte for byte.
      const Bytes structured = pack(codec->encode_lines(ls, trailing).streams, 9, B_XZ).bytes;
      const Bytes raw = backend_compress(chunk, B_XZ, 9);
      // A raw frame has two bytes in front, the kind and the back-end, and a structured one has
      // just the kind. Raw must therefore win by more than one byte: with raw at 100, structured
      // at 101 ties at 102 in total and is kept, while at 102 it loses.
      ++kinds[raw.size() + 1 < structured.size()];
      if (raw.size() + 1 < structured.size()) {
        EXPECT_EQ(frame, Bytes("\x01\x00", 2) + raw);
      } else {
        EXPECT_EQ(frame, Bytes(1, '\0') + structured);
      }
    }
    // The frames together must have used up the input, with no line left over.
    EXPECT_EQ(start, input.size());
    decompress(at("k.vq9"), at("k.out"), report);
    said();
    EXPECT_EQ(read_file(at("k.out")), input);
  }
  // If one kind never occurred, its branch above would have checked nothing.
  EXPECT_GT(kinds[0], 0);
  EXPECT_GT(kinds[1], 0);
}

TEST_F(PipelineTest, FramedOpenStreamAndRefusals) {
  std::istringstream src(lines(30));
  StreamOptions o;
  o.chunk_lines = 7;
  // With an open stream the path is empty, and the report names the source "stream" instead of a
  // file.
  compress_stream("log", "", at("s.vq9"), o, report, &src);
  std::string text = said();
  EXPECT_EQ(text.substr(0, 19), "[log/stream] stream");

  EXPECT_THROW(compress_stream("osm", "x", at("osm.vq9"), {}, report), std::invalid_argument);
  // The domain is refused before the output is created, so not even an empty file may appear.
  EXPECT_FALSE(fs::exists(at("osm.vq9")));
  try {
    compress_stream("osm", "x", at("osm.vq9"), {}, report);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "domain 'osm' does not support streaming (use ['columnar', 'json', 'log', 'ssh', 'vcf'])");
  }

  Bytes good = read_file(at("s.vq9"));
  // Cuts off the 36-byte trailer. A framed file in this state is refused, unlike a whole-file
  // container, which decodes unverified.
  Bytes core = good.substr(0, good.size() - 36);
  // Find the end of the first frame to cut at a frame boundary.
  size_t pos = keystone::decode_varint(core, 5).second;
  auto [len, p] = keystone::decode_varint(core, pos);
  // The header and the first complete frame, 7 of the 30 lines. With the original trailer put
  // back, each length is in order, and only the digest over all 30 lines shows that frames are
  // missing.
  Bytes at_boundary = core.substr(0, p + len);
  // The handmade rows start with the framed magic, id 3 and a chunk of one line. "zero-frame"
  // declares a length of 0, and "raw-short" a frame of one byte: the raw kind with no back-end
  // byte after it. Id 12 marks bundles and has no line codec to decode frames.
  struct Case {
    std::string name;
    Bytes data;
    std::string message;
  } cases[] = {
      {"cut-frame", good.substr(0, good.size() / 2), "framed container without integrity trailer"},
      {"no-trailer", core, "framed container without integrity trailer"},
      {"boundary", at_boundary + good.substr(good.size() - 36), "INTEGRITY CHECK FAILED"},
      {"zero-frame", Bytes("VQ9\x03\x03\x01\x00", 7) + good.substr(good.size() - 36), "frame length out of range"},
      {"raw-short", Bytes("VQ9\x03\x03\x01\x01\x01", 8) + good.substr(good.size() - 36), "truncated raw frame"},
      {"id12", Bytes("VQ9\x03\x0c\x01", 6) + good.substr(good.size() - 36), "unknown codec id 12"},
  };
  for (const auto& c : cases) {
    std::string f = put(c.name + ".vq9", c.data);
    std::string out = put(c.name + ".out", "keep me");
    try {
      decompress(f, out, report);
      ADD_FAILURE() << c.name << " accepted";
    } catch (const VQ9Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
    said();
    EXPECT_EQ(read_file(out), "keep me") << c.name;
  }
}

// The framed pipeline has its own gate, and it must also refuse before an existing output is
// replaced.
TEST_F(PipelineTest, FramedGateFailureWritesNothing) {
  std::string in = put("in.log", lines(30));
  std::string out = put("out.vq9", "precious");
  StandIn::corrupt = true;
  EXPECT_THROW(compress_stream("log", in, out, {}, report), Refusal);
  std::string text = said();
  EXPECT_NE(text.find("  LOSSLESS (byte-for-byte): False"), std::string::npos);
  EXPECT_NE(text.find("  !! REFUSING TO TRUST THIS OUTPUT\n"), std::string::npos);
  EXPECT_EQ(read_file(out), "precious");
}

// The bounded-memory table encoder spills the blocks to a file and
// assembles the container from it; the bytes are those of packing the whole
// stream set in memory, and the file decodes back.
TEST_F(PipelineTest, SpilledTableContainerMatchesInMemoryPacking) {
  std::string rows;
  for (int i = 0; i < 300; ++i)
    rows += std::to_string(i) + ",name " + std::to_string(i % 7) + "," + std::to_string(i * 3) + ".25\n";
  // The rows vary what the spilling encoder has to get right: several row groups, a final line
  // without newline, lines that do not fit the table mixed with CRLF, and no input at all. An
  // empty row_group leaves the group size to the encoder.
  const struct {
    const char* name;
    Bytes input;
    std::optional<int64_t> row_group;
  } cases[] = {
      {"several groups", "id,name,price\n" + rows, 64},
      {"one group, no final newline", "id,name,price\n" + rows.substr(0, rows.size() - 1), std::nullopt},
      {"verbatim lines and CRLF", "a,b,c\r\n1,2,3\nfree text line\n\n" + rows, 50},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = put("t.csv", c.input), out = at("t.vq9");
    compress_queryable_streaming("qcolumnar", in, out, 6, ",", B_XZ, c.row_group, report);
    said();
    auto codec = make_codec("qcolumnar", CodecOptions{.delimiter = ",", .row_group = c.row_group});
    // The codec is made and driven with the same delimiter and row group as the call above, since
    // either one changes the blocks. The cast to a reference throws if the codec is not queryable,
    // so a wrong type cannot go unnoticed.
    LinesResult enc = dynamic_cast<QueryableCodec&>(*codec).encode_streaming(in, c.row_group);
    // Rebuilds the container by hand as magic, id and packed streams. The trailer is added in the
    // comparison, with the digest of the original text and not of the packed bytes.
    Bytes expected(MAGIC);
    expected += static_cast<char>(*codec_id("qcolumnar"));
    expected += pack(enc.streams, 6, B_XZ, codec->stored_streams).bytes;
    EXPECT_EQ(read_file(out), append_integrity(expected, c.input));
    decompress(out, at("back.csv"), report);
    said();
    EXPECT_EQ(read_file(at("back.csv")), c.input);
  }
}

// The bounded-memory encoder builds its blocks with the block back-end it is
// given: "zstd" leaves no LZMA2 block, and either choice gives the container
// that the codec made with that back-end packs to.
TEST_F(PipelineTest, BoundedMemoryTableHonoursBlockBackend) {
  std::string rows = "id,note\n";
  uint32_t x = 7;
  for (int i = 0; i < 2000; ++i) {
    rows += std::to_string(i) + ",";
    for (int w = 0; w < 6; ++w) {
      static const char* words[] = {"alpha", "beta", "gamma", "delta", "omega", "sigma", "kappa", "theta"};
      // Bits 16 to 18 choose the word. The lowest three bits repeat every eight draws, which would
      // make the notes far more regular.
      x = x * 1103515245 + 12345;
      rows += std::string(words[(x >> 16) % 8]) + " ";
    }
    rows += "\n";
  }
  std::string in = put("t.csv", rows);
  // Opens a finished container to count its LZMA2 blocks. It drops the trailer, unpacks the
  // streams from just after the magic and id, and parses meta first because parse_index needs it.
  // Each index entry's offset leads to a block's first byte, whose low three bits give the kind,
  // with 2 for LZMA2.
  auto lzma2_blocks = [](const Bytes& container, const QueryableCodec& codec) {
    StreamMap s = unpack(BytesView(container).substr(0, container.size() - INTEG_LEN), MAGIC.size() + 1);
    Json meta = codec.parse_meta(s.at("meta"));
    int n = 0;
    for (const BlockEntry& e : codec.parse_index(s.at("index"), meta))
      n += (static_cast<uint8_t>(s.at("blocks")[e.offset]) & 7) == 2;
    return n;
  };
  for (const std::string backend : {"auto", "zstd"}) {
    SCOPED_TRACE(backend);
    std::string out = at(backend + ".vq9");
    compress_queryable_streaming("qcolumnar", in, out, 6, ",", B_XZ, 500, report, backend);
    said();
    auto codec = make_codec("qcolumnar", CodecOptions{.delimiter = ",", .row_group = 500, .block_backend = backend});
    auto& q = dynamic_cast<QueryableCodec&>(*codec);
    LinesResult enc = q.encode_streaming(in, 500);
    Bytes expected(MAGIC);
    expected += static_cast<char>(*codec_id("qcolumnar"));
    expected += pack(enc.streams, 6, B_XZ, codec->stored_streams).bytes;
    const Bytes written = read_file(out);
    EXPECT_EQ(written, append_integrity(expected, rows));
    // Nothing is asserted about the count for "auto", which may choose per block.
    if (backend == "zstd") {
      EXPECT_EQ(lzma2_blocks(written, q), 0);
    }
  }
  // The comparisons in the loop would also pass if both encoders ignored the back-end. The two
  // files being different rules that out.
  EXPECT_NE(read_file(at("auto.vq9")), read_file(at("zstd.vq9")));
}

// The report shows 60 bytes of each side, starting 30 before the first difference. StandIn flips
// the byte at 200 / 2 = 100, turning 'x' (0x78) into 'y' (0x79), so the decoded side shows 30 x,
// the y and 29 more x.
TEST_F(PipelineTest, VerifyReportsFirstDifference) {
  Bytes data(200, 'x');
  std::string in = put("v.log", data);
  EXPECT_TRUE(verify("log", in, {}, report));
  std::string text = said();
  EXPECT_NE(text.find("[log] v.log: original=200  vq9="), std::string::npos) << text;
  EXPECT_NE(text.find("LOSSLESS=True"), std::string::npos);

  StandIn::corrupt = true;  // flips byte 100
  EXPECT_THROW(verify("log", in, {}, report), Refusal);
  text = said();
  EXPECT_NE(text.find("LOSSLESS=False\n  first diff @ 100: b'" + std::string(60, 'x') + "' vs b'" +
                      std::string(30, 'x') + "y" + std::string(29, 'x') + "'"),
            std::string::npos)
      << text;
}

// An unknown name and a known domain without a factory fail with different exceptions, so a caller
// can tell a typing error from a codec that is not built in.
TEST(Registry, UnknownAndUnbuiltDomains) {
  try {
    make_codec("csv");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown domain: csv");
  }
  for (const CodecDescriptor& d : codec_table()) {
    if (!d.factory) {
      EXPECT_THROW(make_codec(std::string(d.domain)), CodecUnavailable) << d.domain;
    }
  }
}

// The pieces the framed encoder gets: whole-line chunks within both limits,
// and slices of lines over the byte budget, together exactly the input.
TEST(LineChunkerTest, PiecesRespectLinesAndBytes) {
  // The byte limit counts the newline. "aa\nbb\n" is 6 bytes and fits a limit of 6 exactly, while
  // "xxxx\n" is 5 and exceeds 4, so it goes out as "xxxx" and "\n", both marked as slices. A
  // sliced line's remainder is not joined with the next line, and "cc" at the end of input counts
  // as whole without a newline.
  struct Case {
    Bytes input;
    int64_t lines, bytes;
    std::vector<std::pair<Bytes, bool>> pieces;  // (bytes, whole lines)
  } cases[] = {
      {"a\nb\nc\n", 2, 100, {{"a\nb\n", true}, {"c\n", true}}},
      {"aa\nbb\ncc\n", 10, 6, {{"aa\nbb\n", true}, {"cc\n", true}}},
      {"aa\nbbbbbbbb\ncc", 10, 4, {{"aa\n", true}, {"bbbb", false}, {"bbbb", false}, {"\n", false}, {"cc", true}}},
      {"xxxxxxxxxx", 10, 4, {{"xxxx", false}, {"xxxx", false}, {"xx", false}}},
      {"xxxxxxx\n", 10, 4, {{"xxxx", false}, {"xxx\n", false}}},
      {"xxxx\ny\n", 10, 4, {{"xxxx", false}, {"\n", false}, {"y\n", true}}},
      {"", 10, 4, {}},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    LineChunker chunker(in, c.lines, c.bytes);
    std::vector<std::pair<Bytes, bool>> got;
    Bytes piece;
    bool whole = false;
    while (chunker.next(piece, &whole)) got.emplace_back(piece, whole);
    EXPECT_EQ(got, c.pieces) << c.input;
  }
  // A line far longer than one read of input still goes out in budget-sized
  // slices as it is read.
  std::istringstream big(Bytes(3 << 20, 'z') + "\nend\n");
  // The first line is 3 MiB plus its newline, against a budget of 1 MiB. It gives three full
  // slices and the newline alone, and then "end\n" follows as a 4-byte piece of its own.
  LineChunker chunker(big, 500000, 1 << 20);
  Bytes piece;
  bool whole = true;
  std::vector<size_t> sizes;
  while (chunker.next(piece, &whole)) sizes.push_back(piece.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{1 << 20, 1 << 20, 1 << 20, 1, 4}));
}

}  // namespace
}  // namespace vq9
