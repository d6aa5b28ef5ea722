// Container layouts: the integrity trailer, and the header probes that
// classify a file without decoding it.
#include "vq9/container.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/sha256.h"

namespace {

using vq9::Bytes;

// Binary mode keeps a 0x0a byte in a header or digest from being translated on platforms that do
// so. The stream closes when the function returns, so the data is flushed before a probe opens the
// path.
void write_bytes(const vq9::fs::path& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The cast lets 255 become the byte 0xff even where char is signed, so the probes below must read
// the id back as unsigned to report 255 and not -1.
Bytes id_byte(int id) { return Bytes(1, static_cast<char>(id)); }

// The trailer is the 32-byte SHA-256 of the original input followed by the 4-byte marker, 36 bytes
// in all. The digest covers the original, not the container bytes before it: here the blob goes in
// unchanged while the hash is that of "abc".
TEST(ContainerIntegrity, AppendWritesTheDigestOfTheOriginalThenTheMarker) {
  const Bytes empty_digest = vq9::sha256("");
  EXPECT_EQ(vq9::to_hex(empty_digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(vq9::append_integrity("", ""), empty_digest + Bytes(vq9::INTEG_MAGIC));

  // The explicit length 2 keeps the leading NUL byte, which would otherwise end the literal and
  // leave it empty.
  const Bytes blob = Bytes(vq9::MAGIC) + id_byte(3) + Bytes("\x00\xff", 2);
  const Bytes out = vq9::append_integrity(blob, "abc");
  ASSERT_EQ(out.size(), blob.size() + vq9::INTEG_LEN);
  EXPECT_EQ(out.substr(0, blob.size()), blob);
  EXPECT_EQ(vq9::to_hex(out.substr(blob.size(), 32)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(out.substr(out.size() - 4), vq9::INTEG_MAGIC);
}

TEST(ContainerIntegrity, SplitFindsATrailerExactlyWhenLongEnoughAndMarked) {
  const Bytes marker(vq9::INTEG_MAGIC);
  const Bytes d32(32, 'd');
  struct Case {
    const char* what;
    Bytes blob;
    // An empty Bytes() and nothing mean different things here: a blob that is just a trailer has
    // an empty core and a digest, while a blob without a trailer has no digest.
    std::optional<Bytes> core;  // nothing: no trailer, the core is the whole blob
  };
  // The rows sit on both sides of the 36-byte limit. 32 + 4 bytes ending with the marker split
  // into an empty core and a digest, while 31 + 4 bytes are one short and stay whole although the
  // marker matches.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"only the marker", marker, std::nullopt},
      {"36 bytes ending with the marker", d32 + marker, Bytes()},
      {"35 bytes ending with the marker", Bytes(31, 'd') + marker, std::nullopt},
      {"36 bytes, marker one byte off", d32 + marker.substr(0, 3) + "\x02", std::nullopt},
      {"marker not at the end", d32 + marker + "x", std::nullopt},
      // A trailer-less core that happens to end with the marker is taken as trailed.
      {"core ending with the marker", "VQ9\x02\x03" + d32 + marker, Bytes("VQ9\x02\x03")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto split = vq9::split_integrity(c.blob);
    if (c.core) {
      EXPECT_EQ(split.core, *c.core);
      ASSERT_TRUE(split.digest.has_value());
      // The digest starts 36 bytes before the end and stops where the 4-byte marker begins.
      EXPECT_EQ(*split.digest, c.blob.substr(c.blob.size() - 36, 32));
    } else {
      EXPECT_EQ(split.core, c.blob);
      EXPECT_FALSE(split.digest.has_value());
    }
  }
}

TEST(ContainerIntegrity, SplitUndoesAppend) {
  // 35, 36 and 37 put the core just around the trailer's own length, where an off-by-one in the
  // size check would show. The fill i * 7 wraps at 256, so the longer cores also hold NUL and high
  // bytes.
  for (size_t n : {0u, 1u, 5u, 35u, 36u, 37u, 1000u}) {
    SCOPED_TRACE(n);
    Bytes blob;
    for (size_t i = 0; i < n; ++i) blob += static_cast<char>(i * 7);
    const Bytes original = "original " + std::to_string(n);
    const Bytes whole = vq9::append_integrity(blob, original);
    const auto split = vq9::split_integrity(whole);
    EXPECT_EQ(split.core, blob);
    ASSERT_TRUE(split.digest.has_value());
    EXPECT_EQ(*split.digest, vq9::sha256(original));
  }
}

class ContainerProbe : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const Bytes& data) {
    const auto path = dir_.path() / name;
    write_bytes(path, data);
    return path.string();
  }
  vq9::TempDir dir_;
};

// Both probes take the id from the byte after the 4-byte magic, so "magic-only" is one byte too
// short to have one. The payload need not make sense: "zzz" after id 12 still gives 12. Queryable
// means id 7 or 8 behind the whole-file magic; id 11 is not, despite its row name.
TEST_F(ContainerProbe, CodecIdAndQueryability) {
  const Bytes magic(vq9::MAGIC), framed(vq9::MAGIC_STREAM);
  // With an empty blob the result is the bare 36-byte trailer, ready to be put after any header.
  const Bytes trailer = vq9::append_integrity("", "x");
  struct Case {
    const char* name;
    Bytes data;
    std::optional<int> id;
    bool queryable;
  };
  const Case cases[] = {
      {"empty", "", std::nullopt, false},
      {"magic-only", magic, std::nullopt, false},
      {"raw", magic + id_byte(255) + id_byte(0) + trailer, 255, false},
      {"bundle", magic + id_byte(12) + "zzz", 12, false},
      {"ssh", magic + id_byte(0), 0, false},
      {"qcolumnar", magic + id_byte(7) + trailer, 7, true},
      {"qjson", magic + id_byte(8) + trailer, 8, true},
      {"qjson2", magic + id_byte(11) + trailer, 11, false},
      {"framed-log", framed + id_byte(3) + trailer, 3, false},
      // Only whole-file containers can be queried in place.
      {"framed-7", framed + id_byte(7) + trailer, 7, false},
      {"framed-8", framed + id_byte(8) + trailer, 8, false},
      {"old-magic", Bytes("VQ9\x01\x07", 5), std::nullopt, false},
      {"zip", Bytes("PK\x03\x04\x07", 5), std::nullopt, false},
      {"text", "just some text\n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file(c.name, c.data);
    EXPECT_EQ(vq9::vq9_codec_id(path), c.id);
    EXPECT_EQ(vq9::is_queryable_vq9(path), c.queryable);
  }
}

// A missing file and a directory must be answered like an unknown file, with no id and no
// exception, because the probes are also called on paths that cannot be read.
TEST_F(ContainerProbe, UnreadablePathsGiveNothing) {
  const std::string missing = (dir_.path() / "missing.vq9").string();
  EXPECT_EQ(vq9::vq9_codec_id(missing), std::nullopt);
  EXPECT_FALSE(vq9::is_queryable_vq9(missing));

  const auto sub = dir_.path() / "folder.vq9";
  vq9::fs::create_directory(sub);
  EXPECT_EQ(vq9::vq9_codec_id(sub.string()), std::nullopt);
  EXPECT_FALSE(vq9::is_queryable_vq9(sub.string()));
}

// The text starts with the last path component, and only id 12 selects the bundle wording. Raw
// containers, plain text and a path that does not exist share the other wording.
TEST_F(ContainerProbe, FriendlyNotQueryableText) {
  const std::string bundle_text =
      " is a bundle of files. To search the PDFs/Word docs inside it, export a sprigly-database (.html) from it "
      "(Sprigly DB tab / 'vq9 page'). To get the original files back, use 'decompress'.";
  const std::string other_text =
      " can't be searched - it isn't tabular data. Query works on CSV/JSON-style data stored as a queryable "
      "(qcolumnar/qjson) archive. This file holds documents or other files; use 'decompress' to restore the "
      "originals, or export a sprigly-database to full-text search documents.";

  // The extra directory level shows that the message drops the folder: "in/docs.vq9" is reported
  // as "docs.vq9".
  vq9::fs::create_directory(dir_.path() / "in");
  const auto bundle = dir_.path() / "in" / "docs.vq9";
  write_bytes(bundle, Bytes(vq9::MAGIC) + id_byte(12) + "payload");
  EXPECT_EQ(vq9::friendly_not_queryable(bundle.string()), "docs.vq9" + bundle_text);

  const std::string raw = file("raw.vq9", Bytes(vq9::MAGIC) + id_byte(255) + id_byte(0));
  EXPECT_EQ(vq9::friendly_not_queryable(raw), "raw.vq9" + other_text);
  const std::string text = file("notes.txt", "hello\n");
  EXPECT_EQ(vq9::friendly_not_queryable(text), "notes.txt" + other_text);
  EXPECT_EQ(vq9::friendly_not_queryable("gone/away.vq9"), "away.vq9" + other_text);
}

}  // namespace
