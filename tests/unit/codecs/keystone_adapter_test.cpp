// The adapter container (layout, reading back, every refusal, the output cap)
// and the Adapter pipeline with its results table.
#include "codecs/keystone/keystone_adapter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/sink.h"

namespace {

using keystone::Bytes;
using keystone::Component;
using keystone::NamedBytes;

// Least significant byte first whatever the host's own order: u32(3) is 03 00 00 00. Expected
// containers are assembled with this instead of the code under test, so a changed length field or
// byte order shows up as a mismatch.
Bytes u32(uint32_t v) {
  Bytes b;
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  return b;
}

// build_vq9_file takes components whose compress() has already run, so the tests make theirs here.
// Preset 0 is enough where the layout matters and the compressed size does not.
Component compressed(std::string name, Bytes data, int preset = 0) {
  Component c(std::move(name), std::move(data));
  c.compress(preset);
  return c;
}

// Gives back the text of the refusal for comparison. Another exception type is not caught and
// fails the calling test; a file that reads without error is recorded as a failure and yields "".
std::string refusal(keystone::BytesView file) {
  try {
    keystone::read_vq9_bytes(file);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  ADD_FAILURE() << "read without an error";
  return "";
}

TEST(AdapterContainer, LayoutAndReadBack) {
  // The explicit length 11 (7 magic bytes and a 4-byte count) is needed because the literal holds
  // zero bytes; without it the string would end after the magic.
  EXPECT_EQ(keystone::build_vq9_file({}), Bytes("VQ9FRM1\0\0\0\0", 11));
  EXPECT_TRUE(keystone::read_vq9_bytes(keystone::build_vq9_file({})).empty());

  // The name is three characters but five bytes in UTF-8, which tells a byte count from a
  // character count. The data is 20 bytes long, the divisor in the ratio check below.
  const Component a = compressed("\xc3\xa9t\xc3\xa9", "summer summer summer");
  const Component empty = compressed("empty", "");
  // Empty data still becomes a complete xz stream: 12 bytes of header, 8 of empty index and 12 of
  // footer. The ratio is defined as 0 here, as there is no raw size to divide by.
  EXPECT_EQ(empty.comp_size(), 32u);
  EXPECT_EQ(empty.ratio(), 0);
  EXPECT_DOUBLE_EQ(a.ratio(), a.comp_size() * 100.0 / 20);

  // The same component goes in twice: names are not keys, so duplicates must survive in order, and
  // an empty component between them must not shift what follows.
  const Bytes file = keystone::build_vq9_file({a, empty, a});
  // L counts bytes; R follows the compressed data.
  Bytes expect = Bytes("VQ9FRM1") + u32(3);
  // Per component: name length, name, compressed length, compressed data, raw length. The raw
  // length comes last, so a reader can check it only after stepping over the data.
  for (const Component* c : {&a, &empty, &a})
    expect += u32(c->name.size()) + c->name + u32(c->comp_size()) + *c->compressed + u32(c->raw_size());
  EXPECT_EQ(file, expect);
  // Offset 11 is just past magic and count, where the first name length sits: 5 bytes, not 3
  // characters.
  EXPECT_EQ(file.substr(11, 4), u32(5));

  const std::vector<NamedBytes> want = {{a.name, a.raw}, {"empty", ""}, {a.name, a.raw}};
  EXPECT_EQ(keystone::read_vq9_bytes(file), want);
  // Bytes after the last component are not read.
  EXPECT_EQ(keystone::read_vq9_bytes(file + "trailing junk"), want);
}

TEST(AdapterContainer, Refusals) {
  const Component a = compressed("a", Bytes(3000, 'x'));
  const Bytes good = keystone::build_vq9_file({a});
  // The 16 bytes before the compressed length: 7 of magic, 4 of count, 4 of name length and 1 of
  // name. Cases below put their own tail after it or use its size as an offset into `good`.
  const Bytes head = Bytes("VQ9FRM1") + u32(1) + u32(1) + "a";
  struct Case {
    const char* what;
    Bytes file;
    std::string message;  // empty: any refusal
  };
  Bytes flipped = good;
  // Past the 16-byte head and the 4-byte compressed length, half of comp_size lands inside the xz
  // data. Each length field stays intact, so the refusal has to come from decoding.
  flipped[head.size() + 4 + a.comp_size() / 2] ^= 0x10;
  // Dropping the last 4 bytes of `good` removes the raw length, which is then replaced by a wrong
  // one; substr(11) drops magic and count, so a count of 2 can be put before a single component.
  // Bad magic messages quote at most 7 bytes, hence the eighth byte of the other format does not
  // appear. The huge length is reported as a missing 4-byte field.
  const std::vector<Case> cases = {
      {"empty file", "", "Bad magic: b''"},
      {"short magic", "VQ9FRM", "Bad magic: b'VQ9FRM'"},
      {"other format", Bytes("PK\x03\x04\x14\x00\x00\x00", 8), "Bad magic: b'PK\\x03\\x04\\x14\\x00\\x00'"},
      {"pipeline container", Bytes("VQ9\x02\x03", 5), "Bad magic: b'VQ9\\x02\\x03'"},
      {"count cut short", "VQ9FRM1\x01", "unpack requires a buffer of 4 bytes"},
      {"missing component", Bytes("VQ9FRM1") + u32(2) + good.substr(11), "unpack requires a buffer of 4 bytes"},
      {"name not UTF-8", Bytes("VQ9FRM1") + u32(1) + u32(1) + "\xff" + good.substr(head.size()), ""},
      {"raw length too small", good.substr(0, good.size() - 4) + u32(2999), "a: size mismatch"},
      {"raw length too large", good.substr(0, good.size() - 4) + u32(3001), "a: size mismatch"},
      {"raw length zero", good.substr(0, good.size() - 4) + u32(0), "a: size mismatch"},
      {"damaged data", flipped, ""},
      {"not xz data", head + u32(4) + "abcd" + u32(4), "Input format not supported by decoder"},
      {"huge compressed length", head + u32(0xFFFFFFFF) + *a.compressed, "unpack requires a buffer of 4 bytes"},
  };
  for (const auto& c : cases) {
    std::string m = refusal(c.file);
    if (c.message.empty())
      EXPECT_FALSE(m.empty()) << c.what;
    else
      EXPECT_EQ(m, c.message) << c.what;
  }
  // Cut anywhere, the file fails cleanly at a length field (or earlier).
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(refusal(good.substr(0, n)).empty()) << n;
}

TEST(AdapterContainer, WriterReplacesWholeOrNotAtAll) {
  vq9::TempDir dir;
  const auto path = (dir.path() / "out.frm").string();
  keystone::write_vq9_file(path, {compressed("a", "alpha")});
  // Snapshot of a good file; the refused write below must leave exactly these bytes.
  const Bytes first = vq9::read_file(path);
  EXPECT_EQ(keystone::read_vq9_file(path), (std::vector<NamedBytes>{{"a", "alpha"}}));

  // A component never compressed is refused before anything is written.
  std::vector<Component> bad = {compressed("b", "beta"), Component("c", "gamma")};
  // The first component is valid and the second is not, so a writer that checked each one just
  // before writing it would already have touched the file.
  EXPECT_THROW(keystone::write_vq9_file(path, bad), std::invalid_argument);
  EXPECT_EQ(vq9::read_file(path), first);
  // One directory entry means that neither the good write nor the refused one left a temporary
  // file beside the output.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // A path that cannot be written or read gives FileError, unlike the invalid_argument for bad
  // components.
  EXPECT_THROW(keystone::write_vq9_file((dir.path() / "no" / "x").string(), {}), vq9::FileError);
  EXPECT_THROW(keystone::read_vq9_file((dir.path() / "missing").string()), vq9::FileError);
}

// Records of two element types plus one the specs do not name and one with no
// records; a vocabulary bound to a VOCAB_ID field and one that is not.
class TestAdapter : public keystone::Adapter {
 public:
  std::string name() const override { return "test"; }
  // The path is ignored, so tests may pass an input that does not exist and still reach the later
  // stages.
  keystone::Elements parse(const std::string&) override {
    keystone::Elements e;
    // Ids 10, 12, 11 give deltas 10, 2, -1, written as 14, 04, 01 in hex. The users are text here,
    // to be looked up in the vocabulary.
    e["node"] = {{{"id", 10}, {"user", std::string("bob")}, {"tag", std::string("x")}},
                 {{"id", 12}, {"user", std::string("al")}, {"tag", std::string("y")}},
                 {{"id", 11}, {"user", std::string("al")}, {"tag", std::string("z")}}};
    // The users are integers here: positions in order of first appearance, not final ranks. The
    // falling t makes the second delta negative.
    e["way"] = {{{"user", 0}, {"t", 100}}, {{"user", 1}, {"t", 90}}};
    e["unnamed"] = {{{"id", 1}}};
    e["empty"] = {};
    return e;
  }
  keystone::FieldSpecMap get_field_specs() override {
    using namespace keystone;
    // The order of this list decides the order of the components: way comes before node although
    // parse fills node first.
    return {
        {"way", {{"user", std::string(VOCAB_ID), "users"}, {"t", std::string(TIMESTAMP_DELTA)}}},
        {"empty", {{"id", std::string(VARINT)}}},
        {"node",
         {{"id", std::string(DELTA_INT)}, {"user", std::string(VOCAB_ID), "users"}, {"tag", std::string(RAW_BYTES)}}}};
  }
  // Values are listed with their repeats, since the counts set the ranks. In tags y occurs twice
  // and x and z once, so the stored order is y, x, z; no field uses tags, yet it is still written.
  keystone::VocabMap get_vocabs() override {
    // bob first seen, al twice: stored as al, bob.
    return {{"users", {"bob", "al", "al"}}, {"tags", {"x", "y", "y", "z"}}};
  }
};

TEST(AdapterPipeline, ComponentsOrderSizesAndProgress) {
  vq9::TempDir dir;
  const auto in = (dir.path() / "in.txt").string();
  const auto outp = (dir.path() / "out.frm").string();
  vq9::write_file_atomic(in, "input");
  TestAdapter adapter;
  vq9::TextSink log;
  const uint64_t size = adapter.compress(in, outp, 1, log);
  EXPECT_EQ(size, std::filesystem::file_size(outp));
  vq9::NullSink ignored;
  // Output onto the input is refused, and the next check shows the input still has its content.
  EXPECT_THROW(adapter.compress(in, in, 1, ignored), std::invalid_argument);
  EXPECT_EQ(vq9::read_file(in), "input");

  // Trace for way: bob is rank 1 (01), t 100 zigzags to 200 (C8 01), al is rank 0 (00), and 90 -
  // 100 = -10 zigzags to 19 (13).
  const auto parts = keystone::read_vq9_file(outp);
  std::vector<std::string> names;
  for (const auto& [n, d] : parts) names.push_back(n);
  // Vocabularies follow the element components. The element type without specs and the one without
  // records produce no component.
  EXPECT_EQ(names, (std::vector<std::string>{"way", "node", "vocab_users", "vocab_tags"}));
  // way: user ids given in first-appearance order (bob 0, al 1) are written
  // as ranks in the stored list (al 0, bob 1); t deltas from 0.
  EXPECT_EQ(parts[0].second, Bytes("\x01\xc8\x01\x00\x13", 5));
  // node: id deltas restart at 0 per component; users by text; tags raw.
  EXPECT_EQ(parts[1].second, Bytes("\x14\x01x\0\x04\x00y\0\x01\x00z\0", 12));
  // One count byte, then each entry with its closing zero: 1 + 3 + 4 = 8 bytes, the raw size the
  // log shows for this component.
  EXPECT_EQ(parts[2].second, keystone::encode_vocab({"al", "bob"}));
  EXPECT_EQ(parts[3].second, keystone::encode_vocab({"y", "x", "z"}));

  const std::string text = log.text;
  // Times and compressed sizes may vary, so they are matched as patterns, while the raw sizes are
  // fixed. The 4 elements are the element types parse returned, including the two that are not
  // written; the records number 6. regex_match must cover the whole log, so an extra line fails
  // too.
  const std::regex shape(
      "\\[test\\] Parsing .*in\\.txt\\.\\.\\.\n"
      "  Parsed 4 elements in [0-9]+\\.[0-9]s\n"
      "  way         :            5 ->  +[0-9]+ \\([0-9]+\\.[0-9]%\\)\n"
      "  node        :           12 ->  +[0-9]+ \\([0-9]+\\.[0-9]%\\)\n"
      "  vocab_users:            8 ->  +[0-9]+ \\([0-9]+\\.[0-9]%\\)\n"
      "  vocab_tags:            7 ->  +[0-9]+ \\([0-9]+\\.[0-9]%\\)\n"
      "\n  Output: [0-9,]+ bytes \\(0\\.00 MB\\)\n"
      "  Total time: [0-9]+\\.[0-9]s\n"
      "  Checking stream integrity \\(NOT a losslessness check\\)\\.\\.\\.\n"
      "  Stream integrity OK\n");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  // The pattern accepts any digits as the output size; this ties the printed figure to the
  // returned one.
  EXPECT_NE(text.find("  Output: " + vq9::with_thousands(static_cast<int64_t>(size)) + " bytes"), std::string::npos);
}

TEST(AdapterPipeline, Failures) {
  vq9::TempDir dir;
  const auto outp = (dir.path() / "out.frm").string();
  vq9::TextSink log;
  keystone::Adapter base;
  // Without an override of parse the run stops there: the log holds the opening line and nothing
  // more, and no output exists.
  EXPECT_THROW(base.compress("in", outp, 0, log), std::logic_error);
  EXPECT_EQ(log.text, "[base] Parsing in...\n");
  EXPECT_FALSE(std::filesystem::exists(outp));

  // Keeps the records and vocabularies of TestAdapter and swaps the specs, so each refusal below
  // comes from the specs alone.
  struct Bad : TestAdapter {
    keystone::FieldSpecMap specs;
    keystone::FieldSpecMap get_field_specs() override { return specs; }
  } bad;
  // Returns "" when nothing is thrown, which matches none of the expected messages, so a missing
  // refusal fails the comparison.
  auto message = [&](keystone::FieldSpecMap specs) {
    bad.specs = std::move(specs);
    vq9::NullSink sink;
    try {
      bad.compress("in", outp, 0, sink);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(message({{"way", {{"t", "TIMESTAMP"}}}}), "Unknown field type: TIMESTAMP");
  EXPECT_EQ(message({{"way", {{"user", "VOCAB_ID", "groups"}}}}), "field 'user' names an unknown vocabulary 'groups'");
  // Text in a VOCAB_ID field is looked up by value, while an integer is taken as an id, as in the
  // next case. The two therefore fail with different messages.
  EXPECT_EQ(message({{"node", {{"tag", "VOCAB_ID", "users"}}}}), "'x' is not in vocabulary 'users'");
  EXPECT_EQ(message({{"node", {{"id", "VOCAB_ID", "users"}}}}), "id 10 is out of range for vocabulary 'users'");
  // A vocabulary on a field of another type is refused, not ignored.
  EXPECT_EQ(message({{"node", {{"id", "VARINT", "users"}}}}), "field 'id' names a vocabulary but is not VOCAB_ID");
  EXPECT_FALSE(std::filesystem::exists(outp));
}

TEST(AdapterResults, Table) {
  auto table = [](std::string_view label, uint64_t in, uint64_t out, std::optional<uint64_t> base) {
    vq9::TextSink s;
    keystone::print_results(label, in, out, base, s);
    return s.text;
  };
  const std::string head =
      "\nSource                               Size    Ratio\n"
      "--------------------------------------------------\n";
  // Ratios are relative to the input: 23456 / 1234567 is 1.90%. The margin is relative to the
  // smaller size: 34567 / 23456 - 1 is 47.4%.
  EXPECT_EQ(table("VQ-9 adapter", 1234567, 23456, 34567), head +
                                                              "Input                        1,234,567 B    100.0%\n"
                                                              "VQ-9 adapter                    23,456 B     1.90%\n"
                                                              "Baseline                        34,567 B     2.80%\n"
                                                              "\n  VQ-9 beats baseline by 47.4%\n");
  // A tie counts for the baseline; the adapter has to be strictly smaller to be named the winner.
  EXPECT_EQ(table("x", 1000, 500, 500), head +
                                            "Input                            1,000 B    100.0%\n"
                                            "x                                  500 B    50.00%\n"
                                            "Baseline                           500 B    50.00%\n"
                                            "\n  Baseline beats VQ-9 by 0.0%\n");
  // No baseline (or a zero one): four lines after the leading empty line.
  const std::string plain = table("x", 1000, 500, std::nullopt);
  EXPECT_EQ(plain, table("x", 1000, 500, 0));
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 5);
  // A long label pushes its row; an empty input has no ratios.
  EXPECT_EQ(table("an adapter with a long label", 0, 7, 9),
            head +
                "Input                                0 B    100.0%\n"
                "an adapter with a long label            7 B      n/a%\n"
                "Baseline                             9 B      n/a%\n"
                "\n  VQ-9 beats baseline by 28.6%\n");
  // With an output of 0 bytes the margin would divide by zero, so the closing comparison is left
  // out although a baseline is given.
  EXPECT_EQ(table("x", 10, 0, 9), head +
                                      "Input                               10 B    100.0%\n"
                                      "x                                    0 B     0.00%\n"
                                      "Baseline                             9 B    90.00%\n");
}

}  // namespace
