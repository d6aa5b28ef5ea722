// The stream set: record layout, stored streams, the structural refusals in
// the order they are checked, lengths near 2^64, and round trips through a
// structured container for every back-end.
#include "vq9/streamset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "codecs/keystone/keystone.h"
#include "common/errors.h"
#include "common/xz_encode.h"
#include "vq9/backend.h"
#include "vq9/container.h"

namespace {

using vq9::Bytes;
using vq9::BytesView;
using vq9::StreamMap;
using vq9::VQ9Error;

Bytes varint(uint64_t v) { return keystone::encode_varint(v); }

// One stream record as a writer lays it out.
Bytes record(BytesView name, int backend, BytesView payload) {
  return varint(name.size()) + Bytes(name) + Bytes(1, static_cast<char>(backend)) + varint(payload.size()) +
         Bytes(payload);
}

struct Record {
  std::string name;
  int backend;
  Bytes payload;
};

// Reads the records of a well-formed set back without decoding payloads.
std::vector<Record> records_of(BytesView set) {
  std::vector<Record> out;
  auto [n, p] = keystone::decode_varint(set, 0);
  for (uint64_t i = 0; i < n; ++i) {
    auto [len, q] = keystone::decode_varint(set, p);
    Record r;
    r.name = Bytes(set.substr(q, len));
    r.backend = static_cast<unsigned char>(set[q + len]);
    auto [c, s] = keystone::decode_varint(set, q + len + 1);
    r.payload = Bytes(set.substr(s, c));
    p = s + c;
    out.push_back(std::move(r));
  }
  EXPECT_EQ(p, set.size()) << "bytes after the last record";
  return out;
}

Bytes text(size_t n, char seed = 'a') {
  Bytes out;
  for (size_t i = 0; out.size() < n; ++i) out += "row " + std::to_string(i) + " " + std::string(1, seed) + ";";
  out.resize(n);
  return out;
}

StreamMap sample_streams() {
  Bytes binary;
  for (int i = 0; i < 1024; ++i) binary += static_cast<char>((i * 131) & 0xFF);
  return StreamMap{
      {"meta", Bytes("\x01\x00\x02", 3)},
      {"", "value of the empty name"},
      {"empty", ""},
      {"lines", text(20000)},
      {"\xc3\xa9t\xc3\xa9", binary},
      {"blocks", text(3000, 'z')},
  };
}

// The message of the std::invalid_argument `f` throws, and whether it was a VQ9Error.
struct Thrown {
  std::string message;
  bool vq9 = false;
};
template <typename F>
Thrown thrown(F&& f) {
  try {
    f();
  } catch (const VQ9Error& e) {
    return {e.what(), true};
  } catch (const std::invalid_argument& e) {
    return {e.what(), false};
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error kind: " << e.what();
    return {e.what(), false};
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}

TEST(StreamSet, EmptyMap) {
  const auto packed = vq9::pack({});
  EXPECT_EQ(packed.bytes, Bytes(1, '\0'));
  EXPECT_TRUE(packed.sizes.empty());
  EXPECT_TRUE(vq9::unpack(packed.bytes).empty());
  EXPECT_TRUE(vq9::unpack(Bytes("\x00 any bytes after", 17)).empty());
  EXPECT_TRUE(vq9::unpack(Bytes("VQ9\x02\x03\x00", 6), 5).empty());
}

TEST(StreamSet, StoredRecordsAreTheBytesAsGiven) {
  const auto packed = vq9::pack({{"a", "xyz"}, {"bc", ""}}, 9, vq9::B_XZ, {"a", "bc", "not-a-stream"});
  EXPECT_EQ(packed.bytes, Bytes("\x02"
                                "\x01"
                                "a\x02\x03xyz"
                                "\x02"
                                "bc\x02\x00",
                                13));
  ASSERT_EQ(packed.sizes.size(), 2u);
  EXPECT_EQ(packed.sizes[0].name, "a");
  EXPECT_EQ(packed.sizes[0].raw, 3u);
  EXPECT_EQ(packed.sizes[0].payload, 3u);
  EXPECT_EQ(packed.sizes[1].name, "bc");
  EXPECT_EQ(packed.sizes[1].raw, 0u);
  EXPECT_EQ(packed.sizes[1].payload, 0u);
  EXPECT_EQ(vq9::unpack(packed.bytes), (StreamMap{{"a", "xyz"}, {"bc", ""}}));
}

// Every stream is written with the chosen back-end unless named as stored;
// the size map holds (raw, payload) lengths in stream order.
TEST(StreamSet, RecordsCarryTheirBackendAndSizes) {
  const StreamMap streams = sample_streams();
  struct Case {
    int backend;
    int preset;
    std::vector<std::string> stored;
  };
  const Case cases[] = {
      {vq9::B_XZ, 9, {}},
      {vq9::B_XZ, 1, {"blocks"}},
      {vq9::B_ZSTD, 9, {"blocks"}},
      {vq9::B_ZSTD, 19, {}},
      {vq9::B_STORED, 9, {}},
      {7, 1, {"meta", "lines"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("backend " + std::to_string(c.backend) + " preset " + std::to_string(c.preset));
    const auto packed = vq9::pack(streams, c.preset, c.backend, c.stored);
    const auto records = records_of(packed.bytes);
    ASSERT_EQ(records.size(), streams.size());
    ASSERT_EQ(packed.sizes.size(), streams.size());
    size_t i = 0;
    for (const auto& [name, data] : streams) {
      SCOPED_TRACE(name);
      const bool stored = std::find(c.stored.begin(), c.stored.end(), name) != c.stored.end();
      const int b = stored ? vq9::B_STORED : c.backend;
      EXPECT_EQ(records[i].name, name);
      EXPECT_EQ(records[i].backend, b);
      // Back-end 7 is compressed as xz and still written as 7.
      EXPECT_EQ(records[i].payload, vq9::backend_compress(data, b == 7 ? vq9::B_XZ : b, c.preset));
      if (b == vq9::B_STORED) {
        EXPECT_EQ(records[i].payload, data);
      }
      EXPECT_EQ(packed.sizes[i].name, name);
      EXPECT_EQ(packed.sizes[i].raw, data.size());
      EXPECT_EQ(packed.sizes[i].payload, records[i].payload.size());
      ++i;
    }
    EXPECT_EQ(vq9::unpack(packed.bytes), streams);
  }
}

// A limited pack is the pack itself when it comes to fewer bytes than the
// limit, and nothing from the limit on, with large streams coded side by
// side (they share one count) and on this thread alike.
TEST(StreamSet, PackBelowALimitIsThePackOrNothing) {
  StreamMap streams = sample_streams();
  Bytes big;
  uint32_t x = 7;
  for (size_t i = 0; i < (260u << 10); ++i) big += static_cast<char>('a' + ((x = x * 1103515245 + 12345) >> 28));
  streams.set("big", big);
  streams.set("big2", big.substr(1000) + "tail");
  vq9::ThreadPool one(1), four(4);
  for (int backend : {vq9::B_XZ, vq9::B_ZSTD}) {
    const Bytes full = vq9::pack(streams, 6, backend, {"meta"}).bytes;
    const uint64_t n = full.size();
    for (vq9::ThreadPool* pool : {&one, &four}) {
      for (uint64_t limit : {uint64_t{0}, n / 2, n - 1, n, n + 1}) {
        SCOPED_TRACE("backend " + std::to_string(backend) + " limit " + std::to_string(limit) + " of " +
                     std::to_string(n) + " threads " + std::to_string(pool->size()));
        const auto got = vq9::pack_below(streams, limit, 6, backend, {"meta"}, pool);
        if (n < limit) {
          ASSERT_TRUE(got.has_value());
          EXPECT_EQ(got->bytes, full);
        } else {
          EXPECT_FALSE(got.has_value());
        }
      }
    }
  }
}

// A payload a codec coded already is taken exactly where the pack's own
// settings would code that stream the same way: the set is then the plain
// pack's bytes, and no other stream, size, preset or back-end takes it.
TEST(StreamSet, PayloadsCodedByTheCodecAreTakenWhereTheyAreTheSame) {
  const StreamMap streams = sample_streams();
  const Bytes& lines = *streams.find("lines");
  const Bytes coded6 = vq9::xz_encode(lines, vq9::xz_fitted_options(6, lines.size()));
  const vq9::XzCodedStreams real{{"lines", {6, lines.size(), coded6}}};
  EXPECT_EQ(vq9::pack(streams, 9, vq9::B_XZ, {"meta"}, nullptr, &real).bytes,
            vq9::pack(streams, 9, vq9::B_XZ, {"meta"}).bytes);

  // A stand-in payload shows whether the pack took it.
  const Bytes marker = "not really xz";
  struct Case {
    const char* what;
    std::string name;
    int coded_preset;
    uint64_t size;
    int preset;
    int backend;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"same settings", "lines", 6, lines.size(), 9, vq9::B_XZ, true},
      {"another preset's options", "lines", 5, lines.size(), 9, vq9::B_XZ, false},
      {"another size", "lines", 6, lines.size() - 1, 9, vq9::B_XZ, false},
      {"a zstd pack", "lines", 6, lines.size(), 9, vq9::B_ZSTD, false},
      {"a stored stream", "meta", 6, 3, 9, vq9::B_XZ, false},
      {"a name the set lacks", "other", 6, lines.size(), 9, vq9::B_XZ, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const vq9::XzCodedStreams coded{{c.name, {c.coded_preset, c.size, marker}}};
    const Bytes got = vq9::pack(streams, c.preset, c.backend, {"meta"}, nullptr, &coded).bytes;
    EXPECT_EQ(got.find(marker) != Bytes::npos, c.taken);
    if (!c.taken) EXPECT_EQ(got, vq9::pack(streams, c.preset, c.backend, {"meta"}).bytes);
    // A limited pack counts the taken payload like any other.
    const auto below = vq9::pack_below(streams, got.size() + 1, c.preset, c.backend, {"meta"}, nullptr, &coded);
    ASSERT_TRUE(below.has_value());
    EXPECT_EQ(below->bytes, got);
    EXPECT_FALSE(vq9::pack_below(streams, got.size(), c.preset, c.backend, {"meta"}, nullptr, &coded).has_value());
  }
}

// A structured container (magic, codec id, set, trailer) read at offset 5
// gives back exactly the map that was packed, in order, for every back-end.
TEST(StreamSet, UnpackAtFiveOfAStructuredContainerReturnsWhatWasPacked) {
  const StreamMap streams = sample_streams();
  for (int backend : {vq9::B_XZ, vq9::B_ZSTD, vq9::B_STORED, 7, 255}) {
    for (const std::vector<std::string>& stored : {std::vector<std::string>{}, std::vector<std::string>{"blocks"}}) {
      SCOPED_TRACE("backend " + std::to_string(backend) + " stored " + std::to_string(stored.size()));
      const auto packed = vq9::pack(streams, 6, backend, stored);
      const Bytes core = Bytes(vq9::MAGIC) + Bytes(1, '\x03') + packed.bytes;
      const Bytes file = vq9::append_integrity(core, "original");
      const StreamMap back = vq9::unpack(file, 5);
      EXPECT_EQ(back, streams);
      std::vector<std::string> order;
      for (const auto& [name, data] : back) order.push_back(name);
      EXPECT_EQ(order, (std::vector<std::string>{"meta", "", "empty", "lines", "\xc3\xa9t\xc3\xa9", "blocks"}));
      EXPECT_EQ(vq9::unpack(vq9::split_integrity(file).core, 5), streams);
    }
  }
}

TEST(StreamSet, UnknownBackendIdsReadAsXz) {
  const Bytes data = text(500);
  const Bytes xz = vq9::backend_compress(data, vq9::B_XZ, 1);
  for (int id : {0, 3, 7, 200, 255}) {
    const Bytes set = varint(1) + record("s", id, xz);
    EXPECT_EQ(vq9::unpack(set), (StreamMap{{"s", data}})) << id;
  }
}

TEST(StreamSet, PackRefusesWhatItCannotWrite) {
  // A back-end id that is not one byte, after the stream was compressed.
  for (int backend : {256, -1, 1000}) {
    const Thrown t = thrown([&] { vq9::pack({{"a", "x"}}, 1, backend); });
    EXPECT_EQ(t.message, "byte must be in range(0, 256)");
    EXPECT_FALSE(t.vq9);
  }
  // The compressor's own refusal passes through unchanged.
  EXPECT_FALSE(thrown([] { vq9::pack({{"a", "x"}}, 10, vq9::B_XZ); }).vq9);
  EXPECT_NO_THROW(vq9::pack({{"a", "x"}}, 10, vq9::B_ZSTD));
  EXPECT_NO_THROW(vq9::pack({{"a", "x"}}, 10, vq9::B_XZ, {"a"}));
  // A name that is not UTF-8 would give a set that no reader accepts.
  EXPECT_FALSE(thrown([] { vq9::pack({{"ok", "x"}, {"\xff", "y"}}, 1, vq9::B_STORED); }).vq9);
}

TEST(StreamSet, LaterDuplicateReplacesTheValueAndKeepsTheFirstPosition) {
  const Bytes set = varint(3) + record("a", vq9::B_STORED, "first") + record("b", vq9::B_STORED, "bee") +
                    record("a", vq9::B_ZSTD, vq9::backend_compress("second", vq9::B_ZSTD, 9));
  const StreamMap back = vq9::unpack(set);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back.begin()->first, "a");
  EXPECT_EQ(back.begin()->second, "second");
  EXPECT_EQ(back.at("b"), "bee");
}

// The four refusals, each on the shortest input that reaches it, plus the
// cases that show which length each check compares with.
TEST(StreamSet, StructuralRefusalsInOrder) {
  const Bytes max = varint(std::numeric_limits<uint64_t>::max());
  struct Case {
    const char* what;
    Bytes blob;
    size_t pos;
    const char* message;
  };
  const Case cases[] = {
      {"count over the whole length", Bytes("\x05\x00\x00", 3), 0, "stream count exceeds input size"},
      {"count 2^64-1", max, 0, "stream count exceeds input size"},
      {"count over the length including the bytes before pos", Bytes("VQ9\x02\x00\x09zz", 8), 5,
       "stream count exceeds input size"},
      // The count is compared with the whole length, not with what is left after pos.
      {"count within the whole length", Bytes("VQ9\x02\x00\x07\x05zz", 9), 5, "stream name out of range"},
      {"name longer than the rest", Bytes("\x01\x05" "ab", 4), 0, "stream name out of range"},
      {"name length one past the end", Bytes("\x01\x02" "a", 3), 0, "stream name out of range"},
      {"no back-end byte", Bytes("\x01\x01" "a", 3), 0, "truncated stream header"},
      {"empty name, no back-end byte", Bytes("\x01\x00", 2), 0, "truncated stream header"},
      {"payload longer than the rest", Bytes("\x01\x01" "a\x02\x05" "ab", 7), 0, "stream body out of range"},
      {"payload one past the end", Bytes("\x01\x01" "a\x02\x03" "ab", 7), 0, "stream body out of range"},
      {"second record refused after a good first",
       Bytes("\x02\x01" "a\x02\x01" "x" "\x01" "b", 8), 0, "truncated stream header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Thrown t = thrown([&] { vq9::unpack(c.blob, c.pos); });
    EXPECT_EQ(t.message, c.message);
    EXPECT_TRUE(t.vq9);
  }
}

// Name and payload lengths near 2^64 must be refused, never wrap the check.
TEST(StreamSet, LengthsNearTwoToTheSixtyFourAreOutOfRange) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (uint64_t delta : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{5}, uint64_t{12}, uint64_t{20}}) {
    const uint64_t huge = kMax - delta;
    SCOPED_TRACE(huge);
    // pos + L would wrap to just before pos.
    const Bytes name_set = Bytes("\x01", 1) + varint(huge) + "name and more bytes";
    EXPECT_EQ(thrown([&] { vq9::unpack(name_set); }).message, "stream name out of range");
    const Bytes body_set = Bytes("\x01\x01" "a\x02", 4) + varint(huge) + "payload bytes here";
    EXPECT_EQ(thrown([&] { vq9::unpack(body_set); }).message, "stream body out of range");
  }
  const Bytes half = Bytes("\x01\x01" "a\x02", 4) + varint(uint64_t{1} << 63) + "x";
  EXPECT_EQ(thrown([&] { vq9::unpack(half); }).message, "stream body out of range");
}

// Varint and UTF-8 errors keep their own (plain) kind.
TEST(StreamSet, ReaderErrorsPassThroughUnchanged) {
  const Bytes too_long = Bytes(10, '\x80') + "\x01";
  struct Case {
    const char* what;
    Bytes blob;
    size_t pos;
    const char* message;
  };
  const Case cases[] = {
      {"empty", "", 0, "truncated varint"},
      {"pos at the end", Bytes("\x00", 1), 1, "truncated varint"},
      {"pos past the end", Bytes("\x00", 1), 9, "truncated varint"},
      {"count cut", "\x80", 0, "truncated varint"},
      {"count too long", too_long, 0, "varint too long"},
      {"name length missing", "\x01", 0, "truncated varint"},
      {"name length too long", "\x01" + too_long, 0, "varint too long"},
      {"payload length missing", Bytes("\x01\x01" "a\x02", 4), 0, "truncated varint"},
      {"payload length too long", Bytes("\x01\x01" "a\x02", 4) + too_long, 0, "varint too long"},
      {"name not UTF-8", Bytes("\x01\x01\xff\x02\x00", 5), 0,
       "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Thrown t = thrown([&] { vq9::unpack(c.blob, c.pos); });
    EXPECT_EQ(t.message, c.message);
    EXPECT_FALSE(t.vq9);
  }
}

TEST(StreamSet, BackendFailuresArriveAsVq9Errors) {
  const Bytes junk = "definitely not a compressed payload of any kind";
  struct Case {
    Bytes set;
    uint64_t ceiling;
    const char* message;
  };
  const Case cases[] = {
      {varint(1) + record("s", vq9::B_XZ, junk), vq9::MAX_BACKEND_OUT, "corrupt backend stream (LZMAError)"},
      {varint(1) + record("s", 9, junk), vq9::MAX_BACKEND_OUT, "corrupt backend stream (LZMAError)"},
      {varint(1) + record("s", vq9::B_ZSTD, junk), vq9::MAX_BACKEND_OUT, "corrupt zstd stream"},
      {vq9::pack({{"s", text(2000)}}, 1, vq9::B_XZ).bytes, 1999, "xz output exceeds decode ceiling"},
      {vq9::pack({{"s", text(2000)}}, 1, vq9::B_ZSTD).bytes, 1999, "zstd output exceeds decode ceiling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Thrown t = thrown([&] { vq9::unpack(c.set, 0, c.ceiling); });
    EXPECT_EQ(t.message, c.message);
    EXPECT_TRUE(t.vq9);
  }
  // The ceiling applies per stream: each may hold exactly that much.
  const auto two = vq9::pack({{"a", text(2000)}, {"b", text(2000, 'b')}}, 1, vq9::B_ZSTD);
  EXPECT_EQ(vq9::unpack(two.bytes, 0, 2000).size(), 2u);
}

// Every cut of a small stored set, with the refusal each length meets.
TEST(StreamSet, EveryCutOfAStoredSetIsRefused) {
  const Bytes set = vq9::pack({{"a", "xyz"}}, 9, vq9::B_STORED).bytes;  // 01 01 61 02 03 78 79 7A
  ASSERT_EQ(set, Bytes("\x01\x01" "a\x02\x03xyz", 8));
  const char* expected[] = {
      "truncated varint",         // 0: no count
      "truncated varint",         // 1: no name length
      "stream name out of range", // 2: no name
      "truncated stream header",  // 3: no back-end byte
      "truncated varint",         // 4: no payload length
      "stream body out of range", // 5..7: payload cut
      "stream body out of range",
      "stream body out of range",
  };
  for (size_t cut = 0; cut < set.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(thrown([&] { vq9::unpack(BytesView(set).substr(0, cut)); }).message, expected[cut]);
  }
}

// Every cut and every single damaged byte of a compressed set fails as an
// invalid value (or, without a checksum, may decode to other bytes); nothing
// else escapes.
TEST(StreamSet, CutAndDamagedSetsFailCleanly) {
  const StreamMap streams{{"one", text(300)}, {"two", Bytes("\x00\x01\x02", 3)}, {"three", text(200, 'q')}};
  for (int backend : {vq9::B_XZ, vq9::B_ZSTD, vq9::B_STORED}) {
    SCOPED_TRACE(backend);
    const Bytes set = vq9::pack(streams, 1, backend).bytes;
    for (size_t cut = 0; cut < set.size(); ++cut) thrown([&] { vq9::unpack(BytesView(set).substr(0, cut)); });
    for (size_t i = 0; i < set.size(); ++i) {
      for (unsigned char flip : {0x01, 0x80, 0xFF}) {
        Bytes bad = set;
        bad[i] = static_cast<char>(bad[i] ^ flip);
        try {
          vq9::unpack(bad, 0, 4096);
        } catch (const std::invalid_argument&) {
        } catch (const std::exception& e) {
          ADD_FAILURE() << "byte " << i << ": " << e.what();
        }
      }
    }
  }
}

}  // namespace

// A codec that names the streams it reads.
class NamedStreams : public vq9::Codec {
 public:
  explicit NamedStreams(std::vector<std::string> names) { read_streams = std::move(names); }
  vq9::EncodeResult encode(const std::string&, std::optional<int64_t>) override { return {}; }
  Bytes decode(const StreamMap&) override { return {}; }
};

TEST(StreamSet, StreamsTheCodecDoesNotReadAreRefusedBeforeDecoding) {
  // The unread stream's payload is not even valid xz: the refusal comes
  // before any payload is decompressed.
  Bytes set = vq9::pack({{"meta", "m"}, {"vars", "v"}}, 1).bytes;
  set[0] = 3;
  set += Bytes("\x06" "unread" "\x00\x04" "junk", 13);
  const NamedStreams reads({"meta", "vars"});
  try {
    vq9::unpack_for(reads, set);
    ADD_FAILURE() << "an unread stream was accepted";
  } catch (const vq9::VQ9Error& e) {
    EXPECT_STREQ(e.what(), "unexpected stream 'unread' for this codec");
  }
  // A codec that names no streams reads any; the junk payload then fails.
  EXPECT_THROW(vq9::unpack_for(NamedStreams({}), set), vq9::VQ9Error);
  // Streams the codec reads, a subset of them included, decode as before.
  set = vq9::pack({{"vars", "v"}}, 1).bytes;
  EXPECT_EQ(vq9::unpack_for(reads, set), (StreamMap{{"vars", "v"}}));
}

TEST(StreamSet, PayloadsThatDeclareMoreThanTheBudgetAreRefusedBeforeDecoding) {
  const NamedStreams reads({"meta", "vars"});
  const Bytes zeros(vq9::kBelievedStreamBytes + 1, '\0');
  for (int backend : {vq9::B_XZ, vq9::B_ZSTD}) {
    // A few KB that decode to just over the floor of the budget.
    const Bytes set = vq9::pack({{"meta", "m"}, {"vars", zeros}}, 1, backend).bytes;
    ASSERT_LT(set.size() * vq9::kStreamBytesPerStoredByte, zeros.size());
    EXPECT_FALSE(vq9::stream_set_fits_budget(set));
    try {
      vq9::unpack_for(reads, set);
      ADD_FAILURE() << "backend " << backend << ": the budget was not checked";
    } catch (const VQ9Error& e) {
      EXPECT_NE(std::string(e.what()).find("budget"), std::string::npos) << e.what();
    }
    // Readers without a codec (the writers' own checks) are not bounded.
    EXPECT_EQ(vq9::unpack(set, 0).find("vars")->size(), zeros.size());
  }
  // Stored streams take what they hold and do not count; small streams fit.
  const Bytes stored = vq9::pack({{"meta", "m"}, {"vars", zeros}}, 1, vq9::B_XZ, {"vars"}).bytes;
  EXPECT_TRUE(vq9::stream_set_fits_budget(stored));
  EXPECT_EQ(vq9::unpack_for(reads, stored).find("vars")->size(), zeros.size());
  const Bytes small = vq9::pack({{"meta", "m"}, {"vars", Bytes(1 << 20, 'v')}}, 1).bytes;
  EXPECT_TRUE(vq9::stream_set_fits_budget(small));
  EXPECT_EQ(vq9::unpack_for(reads, small).find("vars")->size(), size_t{1} << 20);
}

TEST(StreamSet, APayloadDecodingToMoreThanItDeclaresIsRefused) {
  // An xz payload followed by a second stream: the index of the last one
  // is what the reader sees, and the first stream's output passes it.
  const NamedStreams reads({"vars"});
  const Bytes first = vq9::backend_compress(Bytes(4096, 'a'), vq9::B_XZ, 1);
  Bytes set = vq9::pack({{"vars", "x"}}, 1).bytes;
  // Replace the payload with a stream that decodes to 4096 bytes but whose
  // trailing bytes carry the index of a 1-byte stream.
  const Bytes tiny = vq9::backend_compress("x", vq9::B_XZ, 1);
  Bytes payload = first + tiny;
  set = Bytes("\x01\x04vars\x00", 7);
  keystone::append_varint(set, payload.size());
  set += payload;
  EXPECT_THROW(vq9::unpack_for(reads, set), VQ9Error);
}
