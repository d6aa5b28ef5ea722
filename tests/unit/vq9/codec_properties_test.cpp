// What every codec of the codec table shares, checked over the table itself:
// the corpus files of its domain round-trip through encode, pack and a fresh
// codec's decode; a line limit keeps exactly the lines it names; a damaged
// container is refused, never restored wrongly; an empty input round-trips
// or is refused cleanly. A codec added to the table gets these checks by
// adding its corpus files to kCorpusFiles below.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/sink.h"
#include "vq9/codec_table.h"
#include "vq9/container.h"
#include "vq9/pipeline.h"
#include "vq9/registry.h"
#include "vq9/streamset.h"

namespace {

namespace fs = std::filesystem;
using vq9::Bytes;

// Corpus files (below the corpus folder) of each domain: small ones, so the
// whole suite takes seconds under the sanitizers. A large file is cut to its
// first lines (`lines`, 0: whole).
struct CorpusFile {
  const char* path;
  int lines = 0;
};

const std::map<std::string, std::vector<CorpusFile>>& corpus_files() {
  static const std::map<std::string, std::vector<CorpusFile>> files = {
      {"ssh", {{"logs/OpenSSH_2k.log", 600}}},
      {"json", {{"jsonl/zeek_x509.jsonl", 400}}},
      {"osm", {{"osm/openstreetmapx_reno_east3.osm", 3000}}},
      {"log", {{"logs/Apache_2k.log", 600}, {"logs/Linux_2k.log", 600}}},
      {"columnar", {{"csv/vega_stocks.csv"}, {"csv/vega_unemployment.tsv"}}},
      {"vcf", {{"vcf/pyvcf_samtools.vcf"}, {"vcf/variantannotation_gl_chr1.vcf"}}},
      {"jsondoc", {{"jsondoc/globals.json"}}},
      {"qcolumnar", {{"csv/vega_stocks.csv"}, {"numeric/vega_co2-concentration.csv"}}},
      {"qjson", {{"jsonl/zeek_x509.jsonl", 400}}},
      {"dicom", {{"dicom/pydicom_MR_small.dcm"}, {"dicom/pydicom_rtplan.dcm"}}},
      {"embed", {{"embed/gensim_poincare_test_3.4.0_f64.npy"}}},
      {"qjson2", {{"jsonl/zeek_x509.jsonl", 400}}},
  };
  return files;
}

// The domains whose line limit keeps the first lines of a text file.
bool limits_lines(const vq9::CodecDescriptor& d) { return d.streamable || d.queryable || d.domain == "osm"; }

fs::path corpus_root() {
  const char* c = std::getenv("VQ9_CORPUS");
  return c ? fs::path(c) : fs::path();
}

Bytes first_lines(const Bytes& data, int lines) {
  size_t pos = 0;
  for (int i = 0; i < lines && pos < data.size(); ++i) {
    size_t nl = data.find('\n', pos);
    pos = nl == Bytes::npos ? data.size() : nl + 1;
  }
  return data.substr(0, pos);
}

Bytes without_final_lf(Bytes s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

class CodecProperties : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = corpus_root();
    if (root_.empty() || !fs::is_directory(root_ / "csv")) GTEST_SKIP() << "corpus not present";
    dir_ = fs::temp_directory_path() / ("vq9_codec_properties_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The inputs of a domain as files in the test folder (cut as the table says).
  std::vector<fs::path> inputs(const std::string& domain) {
    std::vector<fs::path> out;
    for (const CorpusFile& f : corpus_files().at(domain)) {
      Bytes data = vq9::read_file((root_ / f.path).string());
      if (f.lines > 0) data = first_lines(data, f.lines);
      fs::path p = dir_ / (domain + "_" + fs::path(f.path).filename().string());
      std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
      out.push_back(p);
    }
    return out;
  }

  fs::path root_, dir_;
};

std::vector<const vq9::CodecDescriptor*> built_codecs() {
  std::vector<const vq9::CodecDescriptor*> out;
  for (const vq9::CodecDescriptor& d : vq9::codec_table())
    if (d.factory) out.push_back(&d);
  return out;
}

TEST(CodecPropertiesTable, EveryBuiltCodecHasCorpusFiles) {
  for (const vq9::CodecDescriptor* d : built_codecs())
    EXPECT_TRUE(corpus_files().count(std::string(d->domain))) << d->domain << " has no corpus files in this suite";
}

TEST_F(CodecProperties, CorpusFilesRoundTripThroughAFreshCodec) {
  for (const vq9::CodecDescriptor* d : built_codecs()) {
    const std::string domain(d->domain);
    for (const fs::path& in : inputs(domain)) {
      SCOPED_TRACE(domain + " " + in.filename().string());
      const Bytes original = vq9::read_file(in.string());
      auto encoder = vq9::make_codec(domain);
      vq9::EncodeResult enc = encoder->encode(in.string());
      EXPECT_EQ(enc.data, original);
      vq9::Packed packed = vq9::pack(enc.streams, 1, vq9::B_XZ, encoder->stored_streams);
      const vq9::StreamMap streams = vq9::unpack(packed.bytes, 0);
      EXPECT_EQ(vq9::make_codec(domain)->decode(streams), original);
      Bytes pieces;
      vq9::make_codec(domain)->decode_to(streams, [&](Bytes&& piece) { pieces += piece; });
      EXPECT_EQ(pieces, original);
    }
  }
}

TEST_F(CodecProperties, LineLimitKeepsExactlyTheFirstLines) {
  for (const vq9::CodecDescriptor* d : built_codecs()) {
    const std::string domain(d->domain);
    const fs::path in = inputs(domain).front();
    const Bytes original = vq9::read_file(in.string());
    for (int64_t limit : {int64_t{0}, int64_t{1}, int64_t{7}}) {
      SCOPED_TRACE(domain + " max_lines " + std::to_string(limit));
      vq9::EncodeResult enc = vq9::make_codec(domain)->encode(in.string(), limit);
      // Whatever was encoded decodes back. A line codec keeps the first
      // lines; whether the last kept one keeps its line end differs (the
      // table codecs drop it, the others keep the file's final one, so no
      // line at all encodes as "\n").
      EXPECT_EQ(vq9::make_codec(domain)->decode(enc.streams), enc.data);
      if (limits_lines(*d)) {
        EXPECT_EQ(without_final_lf(enc.data), without_final_lf(first_lines(original, static_cast<int>(limit))));
      } else {
        EXPECT_EQ(enc.data, original);
      }
    }
  }
}

TEST_F(CodecProperties, DamagedContainerIsRefusedAndWritesNothing) {
  vq9::NullSink quiet;
  for (const vq9::CodecDescriptor* d : built_codecs()) {
    const std::string domain(d->domain);
    SCOPED_TRACE(domain);
    const fs::path in = inputs(domain).front();
    const fs::path packed = dir_ / (domain + ".vq9");
    vq9::CompressOptions o;
    o.preset = 1;
    o.keep_queryable = d->queryable;
    o.quiet = true;
    vq9::compress(domain, in.string(), packed.string(), o, quiet);
    const Bytes good = vq9::read_file(packed.string());
    ASSERT_GT(good.size(), 16u);
    // One flipped byte in the codec byte's neighbourhood, the middle and the
    // last stream's end.
    for (size_t at : {size_t{6}, good.size() / 2, good.size() - 40}) {
      Bytes bad = good;
      bad[at] = static_cast<char>(bad[at] ^ 0x5A);
      const fs::path damaged = dir_ / (domain + "_damaged.vq9");
      const fs::path out = dir_ / (domain + "_restored");
      std::ofstream(damaged, std::ios::binary | std::ios::trunc)
          .write(bad.data(), static_cast<std::streamsize>(bad.size()));
      EXPECT_ANY_THROW(vq9::decompress(damaged.string(), out.string(), quiet)) << "byte " << at;
      EXPECT_FALSE(fs::exists(out)) << "byte " << at;
    }
  }
}

TEST_F(CodecProperties, TruncatedStreamsNeverCrashTheDecoder) {
  // A codec's own checks decide whether a cut stream is an error; it must
  // never read past what it was given (the sanitizer build checks that).
  for (const vq9::CodecDescriptor* d : built_codecs()) {
    const std::string domain(d->domain);
    const fs::path in = inputs(domain).front();
    const vq9::EncodeResult enc = vq9::make_codec(domain)->encode(in.string());
    for (const auto& [name, bytes] : enc.streams) {
      for (size_t keep : {size_t{0}, bytes.size() / 2}) {
        if (keep >= bytes.size()) continue;
        SCOPED_TRACE(domain + " stream " + name + " cut to " + std::to_string(keep));
        vq9::StreamMap cut = enc.streams;
        cut.set(name, bytes.substr(0, keep));
        try {
          (void)vq9::make_codec(domain)->decode(cut);
        } catch (const std::exception&) {
        }
      }
    }
  }
}

TEST_F(CodecProperties, EmptyInputRoundTripsOrIsRefusedCleanly) {
  const fs::path empty = dir_ / "empty";
  std::ofstream(empty, std::ios::binary).close();
  vq9::NullSink quiet;
  for (const vq9::CodecDescriptor* d : built_codecs()) {
    const std::string domain(d->domain);
    SCOPED_TRACE(domain);
    try {
      vq9::EncodeResult enc = vq9::make_codec(domain)->encode(empty.string());
      EXPECT_EQ(enc.data, "");
      EXPECT_EQ(vq9::make_codec(domain)->decode(enc.streams), "");
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()), "") << "a refusal says why";
    }
    // The command's path always gives the empty file back.
    const fs::path packed = dir_ / (domain + "_empty.vq9");
    const fs::path back = dir_ / (domain + "_empty_back");
    vq9::CompressOptions o;
    o.quiet = true;
    vq9::compress(domain, empty.string(), packed.string(), o, quiet);
    vq9::decompress(packed.string(), back.string(), quiet);
    EXPECT_EQ(vq9::read_file(back.string()), "");
  }
}

}  // namespace
