// The codec descriptor table: the invariants every reader of the table
// relies on, and the registry built on it.
#include "vq9/codec_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/queryable.h"
#include "vq9/container.h"
#include "vq9/registry.h"

namespace {

using namespace vq9;

TEST(CodecTable, IdsAndNamesAreUniqueInIdOrderAndClearOfTheReservedIds) {
  std::set<int> ids;
  std::set<std::string_view> names;
  int previous = -1;
  for (const CodecDescriptor& d : codec_table()) {
    SCOPED_TRACE(std::string(d.domain));
    EXPECT_TRUE(ids.insert(d.id).second);
    EXPECT_TRUE(names.insert(d.domain).second);
    EXPECT_GT(d.id, previous) << "the command line offers the domains in id order";
    previous = d.id;
    EXPECT_GE(d.id, 0);
    EXPECT_LT(d.id, 256);
    EXPECT_NE(d.id, RAW_ID);
    EXPECT_NE(d.id, BUNDLE_ID);
    EXPECT_EQ(find_codec(d.id), &d);
    EXPECT_EQ(find_codec(d.domain), &d);
    EXPECT_EQ(id_domain(d.id), std::string(d.domain));
    // A codec read in place keeps its queryable layout.
    if (d.in_place) {
      EXPECT_TRUE(d.queryable);
    }
  }
  for (int id : {-1, BUNDLE_ID, RAW_ID}) EXPECT_EQ(id_domain(id), std::nullopt) << id;
  EXPECT_EQ(find_codec("csv"), nullptr);
}

TEST(CodecTable, EveryBuiltCodecOffersWhatItsEntryPromises) {
  for (const CodecDescriptor& d : codec_table()) {
    SCOPED_TRACE(std::string(d.domain));
    if (!d.factory) {
      EXPECT_THROW(make_codec(std::string(d.domain)), CodecUnavailable);
      continue;
    }
    auto codec = make_codec(std::string(d.domain));
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->has_encode_lines(), d.streamable);
    EXPECT_EQ(dynamic_cast<QueryableCodec*>(codec.get()) != nullptr, d.in_place);
  }
}

TEST(CodecTable, RegistryPassesACodecOnlyItsOwnOptions) {
  // The queryable codecs take the block compressor choice; the others keep
  // their default whatever the caller asked.
  CodecOptions asked;
  asked.block_backend = "zstd";
  for (const CodecDescriptor& d : codec_table()) {
    if (!d.factory) continue;
    SCOPED_TRACE(std::string(d.domain));
    auto codec = make_codec(std::string(d.domain), asked);
    EXPECT_EQ(codec->block_backend, (d.options & BLOCK_BACKEND) ? "zstd" : "auto");
  }
}

TEST(CodecTable, SettingsOfAnyOptionRecordAreCopiedByName) {
  struct Partial {
    std::string delimiter = ";";
    bool quote_aware = true;
    int preset = 3;  // not a codec setting
  };
  CodecOptions c = codec_options_of(Partial{});
  EXPECT_EQ(c.delimiter, ";");
  EXPECT_TRUE(c.quote_aware);
  EXPECT_EQ(c.template_csv, std::nullopt);
  EXPECT_EQ(c.block_backend, "auto");
}

}  // namespace
