// Decoding in pieces: the pieces a codec or a back-end hands out join to the
// whole decode, and decompress, which writes them as they come, still
// refuses damaged containers without leaving any file behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "codecs/keystone/keystone.h"
#include "codecs/tabula/tabula.h"
#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/sha256.h"
#include "common/sink.h"
#include "vq9/backend.h"
#include "vq9/codec_table.h"
#include "vq9/pipeline.h"
#include "vq9/registry.h"
#include "vq9/streamset.h"

namespace vq9 {
namespace {

std::string sshd_lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += "Jul 17 0" + std::to_string(i % 10) + ":1" + std::to_string(i % 6) + ":0" + std::to_string(i % 9) +
         " host sshd[" + std::to_string(1000 + i * 7) + "]: " +
         (i % 3 ? "Failed password for root from 10.0.0." + std::to_string(i % 250) + " port " + std::to_string(i)
                : "Connection closed by 192.168.1." + std::to_string(i % 200)) +
         "\n";
  return s;
}

std::string log_lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += "2024-01-0" + std::to_string(1 + i % 9) + " INFO worker-" + std::to_string(i % 5) + " took " +
         std::to_string(i * 13 % 997) + " ms for job " + std::to_string(i) + (i % 17 == 0 ? " odd tail" : "") + "\n";
  return s;
}

std::string json_lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i % 23 == 5) {
      s += "not json at all " + std::to_string(i) + "\n";
      continue;
    }
    s += "{\"ts\":" + std::to_string(1700000000 + i) + ",\"id\":\"u" + std::to_string(i % 40) +
         "\",\"ok\":" + (i % 2 ? "true" : "false") + ",\"n\":{\"a\":" + std::to_string(i * 3) + ",\"b\":[1,2," +
         std::to_string(i % 7) + "]}}\n";
  }
  return s;
}

std::string json_doc(int n) {
  std::string s = "{\n  \"rows\": [\n";
  for (int i = 0; i < n; ++i)
    s += "    {\"id\": " + std::to_string(i) + ", \"name\": \"user " + std::to_string(i % 17) +
         "\", \"ok\": " + (i % 3 ? "true" : "null") + ", \"v\": " + std::to_string(i * 0.25) + "}" +
         (i + 1 < n ? ",\n" : "\n");
  return s + "  ]\n}\n";
}

std::string csv_lines(int n) {
  std::string s = "id,name,score,when\n";
  for (int i = 0; i < n; ++i)
    s += std::to_string(i) + ",\"n, " + std::to_string(i % 13) + "\"," + std::to_string(i * 37 % 1000) + "." +
         std::to_string(i % 10) + ",2024-01-" + std::to_string(10 + i % 20) + (i % 31 == 3 ? ",extra" : "") + "\n";
  return s;
}

// A table with a column of every kind the table codec stores: integers,
// decimals, numbers with exceptions, a small dictionary, a column fixed by
// it, quoted text with delimiters and doubled quotes, rows short of fields
// and lines that are not rows (without `ragged`, every row is full, which a
// column fixed by another needs).
std::string mixed_table(int n, bool ragged = true) {
  static const char* codes[] = {"AX", "BY", "CZ"};
  static const char* names[] = {"Alpha", "Beta", "Gamma"};
  std::mt19937 rng(7);
  std::string s = "id,price,amount,code,name,note\n";
  for (int i = 0; i < n; ++i) {
    const int k = static_cast<int>(rng() % 3);
    s += std::to_string(1000 + i * 3) + "," + std::to_string(rng() % 500) + "." + std::to_string(10 + rng() % 90) + "," +
         (i % 11 == 4 ? std::string("n/a") : std::to_string(rng() % 100000)) + "," + codes[k] + "," + names[k];
    if (ragged && i % 7 == 2) {
      s += "\n";  // ends after the name
      continue;
    }
    // (a delimiter inside quotes splits the row for a codec that is not
    // quote-aware, so only the ragged table has one)
    s += i % 5 == 0 ? ",\"said \"\"hi\"\"" + std::string(ragged ? ", " : " ") + "then " + std::to_string(i) + "\"\n"
                    : ",plain " + std::to_string(rng() % 50) + "\n";
    if (ragged && i % 97 == 50) s += "# a comment line, not a row\n";
  }
  return s;
}

TEST(StreamedDecode, CodecPiecesJoinToTheWholeDecode) {
  TempDir dir;
  struct Case {
    std::string domain, name, input;
  } cases[] = {
      {"ssh", "sshd", sshd_lines(300)},
      {"ssh", "sshd-no-final-lf", sshd_lines(40).substr(0, sshd_lines(40).size() - 1)},
      {"ssh", "mixed", sshd_lines(30) + log_lines(30)},
      {"log", "log", log_lines(300)},
      {"log", "empty", ""},
      {"log", "one-line", "just one line"},
      {"json", "json", json_lines(300)},
      {"json", "json-blank-lines", "\n\n" + json_lines(20) + "\n"},
      {"qjson", "qjson", json_lines(300)},
      {"qjson", "qjson-no-final-lf", json_lines(50).substr(0, json_lines(50).size() - 1)},
      {"columnar", "csv", csv_lines(300)},
      {"columnar", "csv-no-final-lf", csv_lines(40).substr(0, csv_lines(40).size() - 1)},
      {"jsondoc", "jsondoc", json_doc(300)},
      {"jsondoc", "jsondoc-verbatim-tail", json_doc(20) + "} not json"},
      {"jsondoc", "jsondoc-lines", json_lines(100)},
  };
  for (const auto& c : cases) {
    const std::string path = (dir.path() / (c.name + ".in")).string();
    std::ofstream(path, std::ios::binary) << c.input;
    EncodeResult enc = make_codec(c.domain)->encode(path);
    ASSERT_EQ(enc.data, c.input) << c.name;
    const Bytes whole = make_codec(c.domain)->decode(enc.streams);
    ASSERT_EQ(whole, c.input) << c.name;
    for (size_t piece : {size_t{1}, size_t{97}, size_t{4096}, DECODE_PIECE}) {
      // The writer hands spent buffers back through the argument: one left
      // full of stale bytes must not leak into the next piece.
      for (bool hand_back : {false, true}) {
        auto codec = make_codec(c.domain);
        codec->decode_piece = piece;
        std::vector<Bytes> pieces;
        codec->decode_to(enc.streams, [&](Bytes&& p) {
          pieces.push_back(std::move(p));
          if (hand_back) p.assign(std::min<size_t>(piece + 100, 5000), '#');
        });
        Bytes joined;
        for (const Bytes& p : pieces) joined += p;
        EXPECT_EQ(joined, whole) << c.name << " piece " << piece << " hand back " << hand_back;
        // Only the last piece may be short of the piece size.
        for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_GE(pieces[i].size(), piece) << c.name;
        if (piece == 1 && c.input.size() > 200) {
          EXPECT_GT(pieces.size(), 10u) << c.name;
        }
      }
    }
  }
}

TEST(StreamedDecode, BackendPiecesJoinToTheWholeDecode) {
  // Over two pieces of output, and sizes around the piece boundary.
  Bytes big;
  for (int i = 0; big.size() < (5u << 18); ++i) big += "row " + std::to_string(i * 7919 % 100003) + " of many\n";
  for (const Bytes& data : {Bytes(), Bytes("x"), Bytes(size_t{1} << 20, 'a'), big}) {
    for (int backend : {B_XZ, B_ZSTD, B_STORED}) {
      Bytes packed = backend_compress(data, backend, backend == B_ZSTD ? 3 : 1);
      Bytes joined;
      size_t count = 0;
      backend_decompress_to(packed, backend, [&](Bytes&& p) {
        EXPECT_FALSE(p.empty());
        joined += p;
        ++count;
        p.assign(3000, '#');  // a spent buffer handed back, stale bytes and all
      });
      EXPECT_EQ(joined, data) << backend << " " << data.size();
      EXPECT_EQ(joined, backend_decompress(packed, backend));
      if (backend != B_STORED && data.size() > (1u << 20)) {
        EXPECT_GT(count, 1u);
      }
    }
  }
  // Damage is refused with the whole decoder's message, and the ceiling holds.
  Bytes xz = backend_compress(big, B_XZ, 1);
  Bytes cut = xz.substr(0, xz.size() / 2);
  Bytes flipped = xz;
  flipped[flipped.size() / 2] ^= 0x20;
  Bytes zst = backend_compress(big, B_ZSTD, 3);
  Bytes zcut = zst.substr(0, zst.size() - 9);
  struct Damage {
    Bytes data;
    int backend;
    uint64_t max_out;
  } damaged[] = {{cut, B_XZ, MAX_BACKEND_OUT},
                 {flipped, B_XZ, MAX_BACKEND_OUT},
                 {zcut, B_ZSTD, MAX_BACKEND_OUT},
                 {xz, B_XZ, big.size() - 1},
                 {zst, B_ZSTD, big.size() - 1}};
  for (const auto& d : damaged) {
    std::string whole_error, piece_error;
    try {
      backend_decompress(d.data, d.backend, d.max_out);
    } catch (const VQ9Error& e) {
      whole_error = e.what();
    }
    try {
      backend_decompress_to(
          d.data, d.backend, [](Bytes&&) {}, d.max_out);
    } catch (const VQ9Error& e) {
      piece_error = e.what();
    }
    EXPECT_FALSE(whole_error.empty());
    EXPECT_EQ(piece_error, whole_error);
  }
}

TEST(StreamedDecode, DecompressWritesPiecesAndRefusesDamageLeavingNoFile) {
  TempDir dir;
  auto at = [&](const std::string& name) { return (dir.path() / name).string(); };
  auto put = [&](const std::string& name, const Bytes& data) {
    std::ofstream(at(name), std::ios::binary) << data;
    return at(name);
  };
  auto files = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  NullSink quiet;
  CompressOptions q;
  q.quiet = true;
  q.keep_queryable = true;
  q.preset = 1;
  // More than a piece of output: several pieces through the writer.
  const std::string log = log_lines(30000);
  const std::string in = put("in.log", log);
  compress("log", in, at("log.vq9"), q, quiet);
  std::string json = json_lines(3000);
  put("in.jsonl", json);
  compress("json", at("in.jsonl"), at("json.vq9"), q, quiet);
  // A document whose streams are large enough to be read as they arrive.
  const std::string doc = json_doc(6000);
  put("in.json", doc);
  compress("jsondoc", at("in.json"), at("jsondoc.vq9"), q, quiet);
  // A raw container of the same log: the back-end's pieces are written.
  Bytes raw("VQ9\x02\xff\x00", 6);
  raw += backend_compress(log, B_XZ, 1);
  put("raw.vq9", append_integrity(raw, log));
  // A table whose values stream is large enough to be read as it decodes.
  const std::string table = mixed_table(30000);
  put("in.csv", table);
  compress("columnar", at("in.csv"), at("csv.vq9"), q, quiet);
  {
    std::optional<PackedStream> values;
    unpack_for(*make_codec("columnar"), read_file(at("csv.vq9")), 5, "values", &values);
    ASSERT_TRUE(values.has_value());
  }

  for (const std::string name : {"log", "json", "raw", "csv", "jsondoc"}) {
    const std::string src = at(name + ".vq9");
    decompress(src, at(name + ".out"), quiet);
    EXPECT_EQ(read_file(at(name + ".out")),
              name == "json" ? json : name == "csv" ? table : name == "jsondoc" ? doc : log)
        << name;

    Bytes good = read_file(src);
    Bytes tampered = good;
    tampered[tampered.size() - 10] ^= 0x55;  // inside the digest
    Bytes damaged = good;
    damaged[damaged.size() / 2] ^= 0x55;  // inside the payloads
    for (const Bytes& bad : {tampered, damaged}) {
      put("bad.vq9", bad);
      put("target", "keep me");
      const std::vector<std::string> before = files();
      EXPECT_THROW(decompress(at("bad.vq9"), at("target"), quiet), VQ9Error) << name;
      EXPECT_EQ(read_file(at("target")), "keep me") << name;
      EXPECT_EQ(files(), before) << name;  // no temporary file left behind
    }
    // A damaged container aimed at a folder reports the damage first, as
    // when the output was written only once proven.
    fs::create_directory(at("folder"));
    put("bad.vq9", tampered);
    try {
      decompress(at("bad.vq9"), at("folder"), quiet);
      ADD_FAILURE() << name << ": accepted";
    } catch (const VQ9Error& e) {
      EXPECT_NE(std::string(e.what()).find("INTEGRITY CHECK FAILED"), std::string::npos) << name;
    }
    EXPECT_THROW(decompress(src, at("folder"), quiet), FileError) << name;
    EXPECT_TRUE(fs::is_empty(at("folder")));
  }
}

// The streams of `streams` but `name`, and the bytes of `name`.
std::pair<StreamMap, Bytes> without(const StreamMap& streams, const std::string& name) {
  StreamMap rest;
  Bytes taken;
  for (const auto& [n, data] : streams) {
    if (n == name)
      taken = data;
    else
      rest.set(n, data);
  }
  return {rest, taken};
}

// decode_fed of `domain` given `rest` and its fed stream `fed` in pieces of
// `piece` bytes, joined.
Bytes decode_in_pieces(const std::string& domain, const StreamMap& rest, const Bytes& fed, size_t piece) {
  size_t at = 0;
  Bytes got;
  make_codec(domain)->decode_fed(
      rest,
      [&](Bytes& p) {
        if (at >= fed.size()) return false;
        p = fed.substr(at, piece);
        at += p.size();
        return true;
      },
      [&](Bytes&& p) { got += p; });
  return got;
}

TEST(StreamedDecode, FedStreamGivesTheWholeDecodeInAnyPieces) {
  TempDir dir;
  Bytes long_vars;
  for (int i = 0; i < 50; ++i) long_vars += "id" + std::to_string(i) + Bytes(3000, static_cast<char>('a' + i % 26)) + "\n";
  struct Case {
    const char* domain;
    const char* name;
    std::string input;
  } cases[] = {
      {"log", "log", log_lines(400)},
      {"log", "empty", ""},
      {"log", "no variables", "alpha\nbeta\n\ngamma"},
      {"log", "long variables", long_vars},
      {"ssh", "sshd", sshd_lines(300)},
      {"ssh", "sshd and other lines", sshd_lines(30) + log_lines(30)},
      {"ssh", "empty", ""},
      {"columnar", "csv", csv_lines(300)},
      {"columnar", "every column kind", mixed_table(400)},
      {"columnar", "a column fixed by another", mixed_table(400, false)},
      {"columnar", "no final line feed", csv_lines(40).substr(0, csv_lines(40).size() - 1)},
      {"columnar", "header only", "a,b,c\n"},
      {"columnar", "empty", ""},
  };
  for (const auto& c : cases) {
    const std::string path = (dir.path() / "in.log").string();
    std::ofstream(path, std::ios::binary) << c.input;
    auto codec = make_codec(c.domain);
    const std::string name = codec->fed_stream();
    ASSERT_FALSE(name.empty()) << c.domain;
    const StreamMap streams = codec->encode(path).streams;
    auto [rest, vars] = without(streams, name);
    // Whole, damaged (variables cut short, run on or changed) and in pieces.
    Bytes changed = vars;
    if (!changed.empty()) changed[changed.size() / 3] ^= 0x41;
    for (const Bytes& fed : {vars, vars.substr(0, vars.size() / 2), vars + "\nextra", changed}) {
      StreamMap whole = rest;
      whole.set(name, fed);
      std::string want, want_error;
      try {
        want = make_codec(c.domain)->decode(whole);
      } catch (const std::exception& e) {
        want_error = e.what();
      }
      for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}, fed.size() + 1}) {
        Bytes got;
        std::string error;
        try {
          got = decode_in_pieces(c.domain, rest, fed, piece);
        } catch (const std::exception& e) {
          error = e.what();
        }
        EXPECT_EQ(error, want_error) << c.name << " piece " << piece;
        if (want_error.empty()) {
          EXPECT_EQ(got, want) << c.name << " piece " << piece;
        }
      }
    }
    EXPECT_EQ(make_codec(c.domain)->decode(streams), c.input) << c.name;
  }
}

// decode_fed of the table codec with its "values" stream in pieces.
Bytes table_fed(const StreamMap& streams, size_t piece) {
  auto [rest, values] = without(streams, "values");
  return decode_in_pieces("columnar", rest, values, piece);
}

TEST(StreamedDecode, TableInPiecesCoversEveryColumnKindAndCellsPastTheBudget) {
  TempDir dir;
  const std::string path = (dir.path() / "t.csv").string();
  // The tables really hold the kinds the fed decode serializes ahead.
  Bytes types;
  for (bool ragged : {true, false}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << mixed_table(400, ragged);
    const StreamMap streams = make_codec("columnar")->encode(path).streams;
    types += *streams.find("coltypes");
    EXPECT_EQ(table_fed(streams, 1000), mixed_table(400, ragged));
  }
  for (uint8_t kind : {tabula::T_INT, tabula::T_DEC, tabula::T_NUMEXC, tabula::T_DICT, tabula::T_DERIVED, tabula::T_TEXT})
    EXPECT_NE(types.find(static_cast<char>(kind)), Bytes::npos) << int(kind) << " in " << repr_bytes(types);

  // A few stored bytes that serialize to far more than the budget held
  // ahead: the rows are then built from the columns as they stand, and the
  // output is the same.
  const std::string wide_a(3000, 'a'), wide_b(3000, 'b');
  std::string big = "k,v\n";
  for (int i = 0; i < 14000; ++i) big += std::to_string(i % 3) + "," + (i % 2 ? wide_a : wide_b) + "\n";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << big;
  const StreamMap wide = make_codec("columnar")->encode(path).streams;
  ASSERT_LT(wide.find("values")->size(), size_t{1} << 20);
  EXPECT_EQ(table_fed(wide, 4096), big);
}

// The rows of a fed table are written in pieces on several threads: the
// pieces, whatever their size and whatever buffers the writer hands back,
// join to the whole decode, in order.
TEST(StreamedDecode, FedTableRowsInManyPiecesJoinInOrder) {
  TempDir dir;
  const std::string path = (dir.path() / "t.csv").string();
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"csv", csv_lines(3000)},
      {"every column kind, ragged, lines that are not rows", mixed_table(2000)},
      {"a column fixed by another", mixed_table(2000, false)},
      {"no final line feed", csv_lines(500).substr(0, csv_lines(500).size() - 1)},
      {"header only", "a,b,c\n"},
      {"one row, no header", "1,2,3"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.input;
    const StreamMap streams = make_codec("columnar")->encode(path).streams;
    auto [rest, values] = without(streams, "values");
    for (size_t piece : {size_t{1}, size_t{97}, size_t{4096}, DECODE_PIECE}) {
      for (bool hand_back : {false, true}) {
        auto codec = make_codec("columnar");
        codec->decode_piece = piece;
        size_t at = 0;
        std::vector<Bytes> pieces;
        codec->decode_fed(
            rest,
            [&](Bytes& p) {
              if (at >= values.size()) return false;
              p = values.substr(at, 777);
              at += p.size();
              return true;
            },
            [&](Bytes&& p) {
              pieces.push_back(std::move(p));
              if (hand_back) p.assign(std::min<size_t>(piece + 100, 5000), '#');
            });
        Bytes joined;
        for (const Bytes& p : pieces) joined += p;
        EXPECT_EQ(joined, c.input) << c.name << " piece " << piece << " hand back " << hand_back;
        for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_GE(pieces[i].size(), piece) << c.name;
        for (size_t i = 1; i < pieces.size(); ++i) EXPECT_EQ(pieces[i].front(), '\n') << c.name << " piece " << i;
        if (piece <= 97 && c.input.size() > 10000) {
          EXPECT_GT(pieces.size(), 100u) << c.name;
        }
      }
    }
  }
}

// The refusal of a whole decode: the streams decoded first, then the
// codec's rebuild, then the digest; empty when it succeeds.
std::string whole_decode_refusal(const std::string& domain, const Bytes& blob) {
  try {
    const SplitIntegrity split = split_integrity(blob);
    auto codec = make_codec(domain);
    const StreamMap streams = unpack_for(*codec, split.core, 5);
    const Bytes out = codec->decode(streams);
    if (split.digest && sha256(out) != *split.digest) return "integrity";
    return "";
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  }
}

TEST(StreamedDecode, DocumentReadWhileItsStreamsArriveRefusesAsTheWholeDecode) {
  TempDir dir;
  auto at = [&](const std::string& name) { return (dir.path() / name).string(); };
  NullSink quiet;
  CompressOptions q;
  q.quiet = true;
  q.preset = 1;
  const std::string doc = json_doc(6000) + json_lines(2000);
  std::ofstream(at("in.json"), std::ios::binary) << doc;
  compress("jsondoc", at("in.json"), at("doc.vq9"), q, quiet);
  const Bytes good = read_file(at("doc.vq9"));
  {
    // Its token and layout streams are large enough to arrive while they
    // are read.
    ArrivingSet set;
    const StreamMap rest = unpack_arriving(*make_codec("jsondoc"), split_integrity(good).core, 5, set);
    for (const char* name : {"tape", "gaps"}) {
      EXPECT_NE(set.find(name), nullptr) << name;
      EXPECT_FALSE(rest.contains(name)) << name;
    }
    EXPECT_TRUE(set.finish());
  }
  // Where each payload lies in the file.
  std::vector<std::pair<size_t, size_t>> payloads;
  {
    auto [count, p] = keystone::decode_varint(good, 5);
    for (uint64_t i = 0; i < count; ++i) {
      auto [name_len, q] = keystone::decode_varint(good, p);
      auto [len, r] = keystone::decode_varint(good, q + name_len + 1);
      payloads.emplace_back(r, static_cast<size_t>(len));
      p = r + len;
    }
  }
  // Damage of every kind, over the whole file and inside the payloads (a
  // changed byte of a payload often decodes to wrong bytes before the
  // back-end notices): the refusal, its type and words, is the one of
  // decoding the streams whole before the rebuild.
  std::mt19937 rng(11);
  int refused = 0;
  for (int round = 0; round < 600; ++round) {
    Bytes bad = good;
    size_t pos = 5 + rng() % (bad.size() - 5);
    if (round % 4 == 3) {
      const auto& [start, len] = payloads[rng() % payloads.size()];
      if (len > 0) pos = start + rng() % len;
    }
    switch (round % 4) {
      case 1:
        bad.erase(pos, 1 + rng() % 8);
        break;
      case 2:
        bad.insert(pos, 1 + rng() % 8, static_cast<char>(rng()));
        break;
      default:
        bad[pos] = static_cast<char>(bad[pos] ^ (1 + rng() % 255));
    }
    std::ofstream(at("bad.vq9"), std::ios::binary | std::ios::trunc) << bad;
    const std::string expected = whole_decode_refusal("jsondoc", bad);
    std::string got;
    try {
      decompress(at("bad.vq9"), at("out.json"), quiet);
    } catch (const std::exception& e) {
      got = std::string(typeid(e).name()) + ": " + e.what();
    }
    if (expected == "integrity")
      EXPECT_NE(got.find("INTEGRITY CHECK FAILED"), std::string::npos) << "round " << round << ": " << got;
    else
      EXPECT_EQ(got, expected) << "round " << round;
    refused += !got.empty();
  }
  EXPECT_GT(refused, 500);

  // A stream that decodes whole to bytes the rebuild refuses, and only then
  // fails its check: the stream's failure is the refusal.
  StreamMap streams;
  {
    auto codec = make_codec("jsondoc");
    streams = codec->encode(at("in.json")).streams;
  }
  streams.set("gaps", Bytes(streams.find("gaps")->size(), '\x7f'));
  Bytes set = pack(streams, 1).bytes;
  {
    // The payload of "gaps" ends with the check of its block, the index and
    // the stream footer (whose bytes 4 to 7 hold the index size).
    auto [count, p] = keystone::decode_varint(set, 0);
    for (uint64_t i = 0; i < count; ++i) {
      auto [name_len, q] = keystone::decode_varint(set, p);
      const std::string name = set.substr(q, name_len);
      auto [len, r] = keystone::decode_varint(set, q + name_len + 1);
      if (name == "gaps") {
        const size_t end = r + len;
        const auto* footer = reinterpret_cast<const unsigned char*>(set.data() + end - 12);
        const size_t index = (size_t{footer[4]} | size_t{footer[5]} << 8 | size_t{footer[6]} << 16 |
                              size_t{footer[7]} << 24) * 4 + 4;
        set[end - 12 - index - 1] ^= 0x01;  // the last byte of the block's check
      }
      p = r + len;
    }
  }
  Bytes file("VQ9\x02", 4);
  file += static_cast<char>(*codec_id("jsondoc"));
  file += set;
  std::ofstream(at("bad.vq9"), std::ios::binary | std::ios::trunc) << append_integrity(file, doc);
  const std::string expected = whole_decode_refusal("jsondoc", read_file(at("bad.vq9")));
  EXPECT_NE(expected.find("corrupt backend stream"), std::string::npos) << expected;
  try {
    decompress(at("bad.vq9"), at("out.json"), quiet);
    ADD_FAILURE() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(typeid(e).name()) + ": " + e.what(), expected);
  }
}

TEST(StreamedDecode, DeferredStreamIsLeftPackedWithinTheBudget) {
  auto codec = make_codec("log");
  // Numbers enough that their payload is worth feeding.
  Bytes vars;
  std::mt19937 rng(3);
  while (vars.size() < 400000) vars += std::to_string(rng()) + "\n";
  StreamMap streams{{"meta", Bytes("\x01\x00", 2)}, {"templates", "t"}, {"flags", "x"}, {"tids", ""},
                    {"vars", vars}, {"verbatim", ""}};
  const Packed packed = pack(streams, 1);
  std::optional<PackedStream> left;
  StreamMap rest = unpack_for(*codec, packed.bytes, 0, "vars", &left);
  ASSERT_TRUE(left.has_value());
  EXPECT_GE(left->payload.size(), kDeferredPayload);
  EXPECT_FALSE(rest.contains("vars"));
  EXPECT_EQ(rest.size(), streams.size() - 1);
  EXPECT_EQ(left->cap, vars.size());
  EXPECT_EQ(backend_decompress(left->payload, left->backend, left->cap), vars);
  // Small or stored, it is unpacked as usual.
  StreamMap small = streams;
  small.set("vars", "1\n2\n3");
  rest = unpack_for(*codec, pack(small, 1).bytes, 0, "vars", &left);
  EXPECT_FALSE(left.has_value());
  EXPECT_EQ(*rest.find("vars"), "1\n2\n3");
  const Packed stored = pack(streams, 1, B_XZ, {"vars"});
  rest = unpack_for(*codec, stored.bytes, 0, "vars", &left);
  EXPECT_FALSE(left.has_value());
  EXPECT_EQ(*rest.find("vars"), vars);
  // Over its budget, the set is refused before anything is decoded.
  StreamMap huge = streams;
  huge.set("vars", Bytes(size_t{70} << 20, 'a'));
  const Packed over = pack(huge, 1);
  EXPECT_THROW(unpack_for(*codec, over.bytes, 0, "vars", &left), VQ9Error);
}

}  // namespace
}  // namespace vq9
