#include "codecs/docweave/docweave.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codecs/keystone/keystone.h"
#include "common/arriving.h"
#include "common/compressor_libs.h"
#include "common/files.h"
#include "common/thread_pool.h"

namespace {

using docweave::JSONDoc;
using vq9::Bytes;
using vq9::StreamMap;

constexpr uintmax_t MAX_CORPUS_FILE = 4'000'000;

// A stream whose bytes a thread of its own publishes `step` at a time; with
// `stop_at` it ends there (failing with `failure` when given).
class Trickle : private Bytes, public vq9::ArrivingStream {
 public:
  Trickle(Bytes data, size_t step, size_t stop_at = SIZE_MAX, std::exception_ptr failure = nullptr)
      : Bytes(std::move(data)), vq9::ArrivingStream(static_cast<const Bytes&>(*this)) {
    feeder_ = std::thread([this, step, stop_at, failure] {
      const size_t last = std::min(size(), stop_at);
      for (size_t at = 0; at < last;) {
        at = std::min(last, at + step);
        arrived(at);
        std::this_thread::yield();
      }
      ended(failure);
    });
  }
  ~Trickle() override { feeder_.join(); }

 private:
  std::thread feeder_;
};

class Trickles : public vq9::ArrivingStreams {
 public:
  vq9::ArrivingStream* find(std::string_view name) const override {
    for (const auto& [n, t] : streams)
      if (n == name) return t.get();
    return nullptr;
  }
  std::vector<std::pair<std::string, std::unique_ptr<Trickle>>> streams;
};

// decode_arriving of `streams` with every stream the codec reads as it
// arrives handed over `step` bytes at a time (`cut`, when given, ends the
// stream so named after half its bytes, failing with `failure` if given).
Bytes decode_trickled(const StreamMap& streams, size_t step, const std::string& cut = "",
                      std::exception_ptr failure = nullptr) {
  JSONDoc dec;
  const std::vector<std::string> names = dec.arriving_streams();
  StreamMap rest;
  Trickles arriving;
  for (const auto& [name, bytes] : streams) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      rest.set(name, bytes);
      continue;
    }
    const size_t stop_at = name == cut ? bytes.size() / 2 : SIZE_MAX;
    arriving.streams.emplace_back(name, std::make_unique<Trickle>(bytes, step, stop_at, failure));
  }
  Bytes out;
  dec.decode_arriving(rest, arriving, [&](Bytes&& p) { out += p; });
  return out;
}

struct Encoded {
  StreamMap streams;
  std::string form;
  Bytes back;
};

Encoded round_trip(const Bytes& text) {
  JSONDoc enc;
  auto [streams, stats] = enc.encode_bytes(text);
  JSONDoc dec;  // a fresh object: decoding needs nothing but the streams
  Bytes back = dec.decode(streams);
  // Handed out in pieces, the same bytes; every piece but the last holds at
  // least the piece size.
  // (Tiny pieces only for small documents: they cost an allocation each.)
  const bool small = text.size() < (size_t{64} << 10);
  for (size_t piece : {small ? size_t{1} : size_t{4096}, small ? size_t{5} : size_t{65536}, size_t{1} << 20}) {
    JSONDoc pieces;
    pieces.decode_piece = piece;
    Bytes joined;
    size_t short_pieces = 0;
    pieces.decode_to(streams, [&](Bytes&& p) {
      short_pieces += p.size() < piece;
      joined += p;
    });
    EXPECT_EQ(joined, back) << "piece " << piece;
    EXPECT_LE(short_pieces, 1u) << "piece " << piece;
  }
  // Read while its streams arrive, in pieces of any size, the same bytes.
  for (size_t step : {small ? size_t{1} : size_t{1000}, size_t{4096}, size_t{1} << 20})
    EXPECT_EQ(decode_trickled(streams, step), back) << "step " << step;
  return {streams, stats.value("form", std::string()), back};
}

TEST(Docweave, KeepsEveryDocumentByteForByte) {
  struct Case {
    const char* name;
    Bytes text;
    const char* form;
  };
  const std::vector<Case> cases = {
      {"minified", R"({"a":1,"b":[true,false,null],"c":{"d":"x"}})", "structured"},
      {"two-space indent", "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}\n", "structured"},
      {"tab indent", "{\n\t\"a\": {\n\t\t\"b\": []\n\t}\n}", "structured"},
      {"CRLF and mixed", "{\r\n  \"a\" :1 ,\r\n\t \"b\":[ ]  }\r\n\r\n", "structured"},
      {"number spellings", "[1.0, 1e5, -0, 0, -0.0, 1E+2, 12345678901234567890123, 2.5e-10, -12]", "structured"},
      {"leading zeros are not JSON", "[007]", "verbatim"},
      {"escapes and unicode", R"(["a\"b\\c\/\u00e9\n", "\ud83d\ude00", "é€", "tab	raw"])", "structured"},
      {"duplicate keys and order", R"({"b":1,"a":2,"b":3,"":{"":""}})", "structured"},
      {"empty containers", "[{}, [], [[]], {\"a\": {}}]", "structured"},
      {"scalar document", "  \"just a string\"  ", "structured"},
      {"several values", "{\"a\":1}\n{\"a\":2}\n[3]\n", "structured"},
      {"garbage after a valid head", "{\"a\": [1, 2]}\n}} not json at all", "structured"},
      {"truncated second value", "[1,2]\n{\"a\":", "structured"},
      {"invalid head", "{\"a\": tru}", "verbatim"},
      {"trailing comma", "[1,2,]", "verbatim"},
      {"not json", "hello world", "verbatim"},
      {"empty file", "", "structured"},
      {"only white space", " \n\t ", "structured"},
      {"NUL inside a string", Bytes("[\"a\0b\"]", 7), "verbatim"},
      {"NaN is not JSON", "[NaN]", "verbatim"},
      {"base64 with final newline escape",
       "{\"image/png\": \"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==\\n\"}",
       "structured"},
      {"base64-like but not canonical",
       "[\"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggh==\"]",
       "structured"},
  };
  for (const Case& c : cases) {
    Encoded e = round_trip(c.text);
    EXPECT_EQ(e.back, c.text) << c.name;
    EXPECT_EQ(e.form, c.form) << c.name;
  }
}

TEST(Docweave, ArraysOfSimilarObjectsBecomeColumns) {
  Bytes text = "[\n";
  for (int i = 0; i < 200; ++i)
    text += std::string(i ? ",\n" : "") + "  {\"id\": " + std::to_string(i) + ", \"name\": \"n" + std::to_string(i) +
            "\", \"score\": " + std::to_string(i) + ".5}";
  text += "\n]\n";
  Encoded e = round_trip(text);
  ASSERT_EQ(e.back, text);
  // Predicted names and layout: every code after the first object is a hit.
  const Bytes& keys = e.streams.at("keys");
  EXPECT_EQ(keys.substr(3), Bytes(keys.size() - 3, '\0'));
  EXPECT_EQ(e.streams.find("gaptext"), nullptr);  // empty streams are left out
  EXPECT_NE(e.streams.at("strings").find("n0"), Bytes::npos);
  EXPECT_EQ(e.streams.at("strings").find("id"), Bytes::npos);
}

TEST(Docweave, DeepNestingIsStoredWholeAndBoundedOnDecode) {
  for (size_t depth : {size_t{100}, docweave::MAX_DEPTH, docweave::MAX_DEPTH + 1, size_t{100000}}) {
    Bytes text = Bytes(depth, '[') + Bytes(depth, ']');
    Encoded e = round_trip(text);
    EXPECT_EQ(e.back, text);
    EXPECT_EQ(e.form, depth <= docweave::MAX_DEPTH ? "structured" : "verbatim") << depth;
  }
  // A tape that opens more arrays than the limit is refused.
  Bytes deep = Bytes(docweave::MAX_DEPTH, '[') + Bytes(docweave::MAX_DEPTH, ']');
  JSONDoc enc;
  StreamMap s = enc.encode_bytes(deep).first;
  s["tape"] = Bytes(docweave::MAX_DEPTH + 1, static_cast<char>(docweave::T_ARRAY));
  EXPECT_THROW(JSONDoc().decode(s), std::invalid_argument);
}

TEST(Docweave, DamagedStreamsAreRefusedNotMisread) {
  const Bytes text =
      "{\n  \"a\": [1, 2.5, \"x\", {\"b\": null}],\n  \"c\": \"y\",\n  \"d\": -7, \"e\": "
      "\"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3ODk=\"\n}\n tail";
  JSONDoc enc;
  const StreamMap good = enc.encode_bytes(text).first;
  ASSERT_EQ(JSONDoc().decode(good), text);
  std::mt19937 rng(7);
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    StreamMap s = good;
    auto it = s.begin() + static_cast<long>(rng() % s.size());
    Bytes& b = it->second;
    switch (rng() % 3) {
      case 0:
        if (!b.empty()) b[rng() % b.size()] = static_cast<char>(rng());
        break;
      case 1:
        b.resize(b.empty() ? 0 : rng() % b.size());
        break;
      default:
        b.insert(b.begin() + static_cast<long>(b.empty() ? 0 : rng() % b.size()), static_cast<char>(rng()));
    }
    try {
      JSONDoc dec;
      dec.max_output = 1 << 20;
      Bytes out = dec.decode(s);
      EXPECT_LE(out.size(), size_t{1} << 20);
    } catch (const std::invalid_argument&) {
      ++refused;
    } catch (const std::out_of_range&) {
      ++refused;
    }
  }
  EXPECT_GT(refused, 1000);
  StreamMap missing = good;
  missing = StreamMap{};
  for (const auto& [name, bytes] : good)
    if (name != "tape") missing.set(name, bytes);
  EXPECT_THROW(JSONDoc().decode(missing), vq9::VQ9Error);
}

TEST(Docweave, StreamsThatStopArrivingAreRefusedNotWaitedFor) {
  Bytes text = "[";
  for (int i = 0; i < 400; ++i)
    text += (i ? ",\n " : "") + std::string("{\"id\": ") + std::to_string(i * 7919) + ", \"name\": \"n" +
            std::to_string(i % 37) + "\", \"v\": " + std::to_string(i) + ".5, \"ok\": true}";
  text += "]\n";
  JSONDoc enc;
  const StreamMap streams = enc.encode_bytes(text).first;
  ASSERT_EQ(decode_trickled(streams, 64), text);
  const std::exception_ptr failure = std::make_exception_ptr(vq9::VQ9Error("corrupt backend stream (test)"));
  for (const std::string name : {"tape", "gaps", "keys", "keytext", "strings", "string_refs", "ints", "numbers"}) {
    ASSERT_TRUE(streams.find(name) && !streams.find(name)->empty()) << name;
    for (size_t step : {size_t{1}, size_t{64}, size_t{1} << 20}) {
      // Ending short: whatever the reader meets first, it never hangs and
      // never succeeds.
      EXPECT_ANY_THROW(decode_trickled(streams, step, name)) << name << " step " << step;
      // Failing: the reader that waits for the rest gets the failure.
      try {
        decode_trickled(streams, step, name, failure);
        ADD_FAILURE() << name << " step " << step << ": accepted";
      } catch (const vq9::VQ9Error& e) {
        EXPECT_STREQ(e.what(), "corrupt backend stream (test)") << name << " step " << step;
      }
    }
  }
}

TEST(Docweave, CorpusDocumentsRoundTripStructured) {
  const char* corpus = std::getenv("VQ9_CORPUS");
  if (!corpus || !std::filesystem::is_directory(std::filesystem::path(corpus) / "jsondoc"))
    GTEST_SKIP() << "corpus not present";
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(corpus) / "jsondoc")) {
    if (entry.file_size() > MAX_CORPUS_FILE) continue;  // the benchmark round-trips the large ones
    const Bytes text = vq9::read_file(entry.path());
    Encoded e = round_trip(text);
    EXPECT_EQ(e.back, text) << entry.path();
    EXPECT_EQ(e.form, "structured") << entry.path();
  }
}

}  // namespace

namespace {

// zlib at a memory level no usual writer picks: a deflater whose choices
// stock settings do not reproduce.
Bytes odd_deflate(const Bytes& data) {
  const vq9::ZlibApi& z = vq9::zlib();
  z_stream s{};
  EXPECT_EQ(z.deflate_init2(&s, 6, Z_DEFLATED, 15, 2, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(data.size() + 1024, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(z.deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  z.deflateEnd(&s);
  return out;
}

// A small RGB PNG whose image data zlib's default settings (or the odd
// deflater) wrote; all black when `flat`.
Bytes png_of(uint32_t width, uint32_t height, bool odd = false, bool flat = false) {
  auto be32 = [](uint32_t v) {
    return Bytes{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                 static_cast<char>(v)};
  };
  auto chunk = [&](const char* type, const Bytes& data) {
    Bytes body = Bytes(type, 4) + data;
    const uLong crc = vq9::zlib().crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<uint32_t>(data.size())) + body + be32(static_cast<uint32_t>(crc));
  };
  Bytes rows;
  for (uint32_t y = 0; y < height; ++y) {
    rows += '\0';
    for (uint32_t x = 0; x < 3 * width; ++x) rows += static_cast<char>(flat ? 0 : (x * y) / 5);
  }
  Bytes ihdr = be32(width) + be32(height) + Bytes("\x08\x02\x00\x00\x00", 5);
  return Bytes("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", odd ? odd_deflate(rows) : vq9::zlib_compress(rows, 6)) +
         chunk("IEND", "");
}

Bytes base64_of(const Bytes& bin) {
  static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes out;
  size_t i = 0;
  for (; i + 3 <= bin.size(); i += 3) {
    const uint32_t v = (uint32_t{static_cast<unsigned char>(bin[i])} << 16) |
                       (uint32_t{static_cast<unsigned char>(bin[i + 1])} << 8) | static_cast<unsigned char>(bin[i + 2]);
    for (int s : {18, 12, 6, 0}) out += A[(v >> s) & 63];
  }
  if (i < bin.size()) {
    const bool two = i + 1 < bin.size();
    const uint32_t v = (uint32_t{static_cast<unsigned char>(bin[i])} << 16) |
                       (two ? uint32_t{static_cast<unsigned char>(bin[i + 1])} << 8 : 0);
    out += A[v >> 18];
    out += A[(v >> 12) & 63];
    out += two ? A[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

TEST(Docweave, PngImageDataIsStoredInflatedAndRebuiltExactly) {
  const Bytes text = "{\"outputs\": [\n {\"image/png\": \"" + base64_of(png_of(40, 30)) + "\\n\"},\n {\"image/png\": \"" +
                     base64_of(png_of(7, 5)) + "\"},\n {\"image/png\": \"" + base64_of(png_of(50, 20, true)) +
                     "\\n\"}\n]}\n";
  Encoded e = round_trip(text);
  ASSERT_EQ(e.back, text);
  const Bytes& tape = e.streams.at("tape");
  EXPECT_NE(tape.find(static_cast<char>(docweave::T_PNG_NL)), Bytes::npos);
  EXPECT_NE(tape.find(static_cast<char>(docweave::T_PNG)), Bytes::npos);
  EXPECT_NE(tape.find(static_cast<char>(docweave::T_PNG_PLAN_NL)), Bytes::npos);
  // Runs of one byte (the first rows are all zero) travel as fill records.
  ASSERT_NE(e.streams.find("png_fill"), nullptr);
  EXPECT_LT(e.streams.at("png_data").size(), size_t{30 * (1 + 120) + 5 * (1 + 21) + 20 * (1 + 150)});

  // An IDAT chunk that claims 4 GiB is refused before anything is built.
  StreamMap s = e.streams;
  Bytes& skeleton = s["base64"];
  const size_t idat = skeleton.find("IDAT");
  ASSERT_NE(idat, Bytes::npos);
  skeleton.replace(idat - 4, 4, "\xff\xff\xff\xff");
  EXPECT_THROW(JSONDoc().decode(s), vq9::VQ9Error);

  // Fill records that claim far more image data than their bytes can hold
  // are refused before the memory is taken.
  for (uint64_t run : {uint64_t{1} << 40, uint64_t{1} << 30, uint64_t{100} << 20}) {
    StreamMap f = e.streams;
    f["png_fill"] = keystone::encode_varint(0) + keystone::encode_varint(run) + "x";
    EXPECT_THROW(JSONDoc().decode(f), vq9::VQ9Error) << run;
  }

  // Damage anywhere in the image streams: refused or bounded, never a crash.
  std::mt19937 rng(11);
  for (int round = 0; round < 1200; ++round) {
    StreamMap d = e.streams;
    Bytes& b = d[std::array<const char*, 8>{"base64", "png", "png_data", "png_fill", "png_layout", "png_runs",
                                            "png_lens", "png_dists"}[rng() % 8]];
    if (b.empty()) continue;
    b[rng() % b.size()] = static_cast<char>(rng());
    try {
      JSONDoc dec;
      dec.max_output = 1 << 20;
      EXPECT_LE(dec.decode(d).size(), size_t{1} << 20);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
  }
}

// Images are split on a pool ahead of the pass that stores them; the
// streams must be those of splitting each image in turn, whatever was
// started ahead: strings that only look like images (an escaped quote inside
// another string, a member name), and images that the document's image
// budget refuses once the ones before it took their share.
TEST(Docweave, ImagesSplitAheadGiveTheStreamsOfSplittingInTurn) {
  const Bytes big = base64_of(png_of(1000, 2100, false, true));  // 6.3 MB of image data each
  const Bytes small = base64_of(png_of(40, 30));
  const Bytes odd = base64_of(png_of(50, 20, true));
  const Bytes text = "{\"a\": \"" + small + "\", \"" + small + "\": 1, \"note\": \"see \\\"" + small +
                     "\\\" here\",\n \"b\": [\"" + odd + "\\n\", \"" + big + "\", \"" + big + "\", \"" + big +
                     "\", \"" + small + "\"]}";
  vq9::ThreadPool pool(4);
  JSONDoc ahead;
  ahead.pool = &pool;
  auto [streams, stats] = ahead.encode_bytes(text);
  // On a thread of a pool nothing is started ahead: each image in turn.
  vq9::ThreadPool one(1);
  auto [inline_streams, inline_stats] = one.submit([&text] { return JSONDoc().encode_bytes(text); }).get();
  EXPECT_EQ(stats, inline_stats);
  ASSERT_EQ(streams.size(), inline_streams.size());
  for (const auto& [name, data] : inline_streams) {
    ASSERT_NE(streams.find(name), nullptr) << name;
    EXPECT_EQ(*streams.find(name), data) << name;
  }
  // The first two large images fit the budget (16 MiB and four times the
  // document), the third does not.
  ASSERT_LT(text.size(), size_t{100} << 10);
  EXPECT_EQ(stats.value("png_images", 0), 5);
  // Rebuilt ahead on the pool and in turn on a pool thread: the same text.
  JSONDoc dec;
  dec.pool = &pool;
  EXPECT_EQ(dec.decode(streams), text);
  EXPECT_EQ(one.submit([&streams] { return JSONDoc().decode(streams); }).get(), text);
  // A fault in the third image's plan is met in its turn, whoever rebuilds.
  StreamMap bad = streams;
  ASSERT_NE(bad.find("png_runs"), nullptr);
  bad["png_runs"].back() = static_cast<char>(0x80);  // a varint that never ends
  EXPECT_ANY_THROW(dec.decode(bad));
  EXPECT_ANY_THROW(one.submit([&bad] { return JSONDoc().decode(bad); }).get());
}
