// The automatic choice hands its work to compress (the raw candidate started
// early, the chosen codec's trial of a whole small input): the containers
// must be those of the plain path, and the choice that of the plain choice.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/sink.h"
#include "vq9/backend.h"
#include "vq9/pipeline.h"
#include "vq9/select.h"

namespace vq9 {
namespace {

std::string table(char delim, int rows) {
  std::string d(1, delim);
  std::string s = "id" + d + "name" + d + "score" + d + "when\n";
  for (int i = 0; i < rows; ++i) {
    s += std::to_string(1000 + i * 7) + d + "name " + std::to_string(i % 13) + d + std::to_string(i % 97) + "." +
         std::to_string(i % 10) + d + "2023-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "\n";
  }
  return s;
}

std::string ssh_log(int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i) {
    s += "Dec 10 06:" + std::to_string(10 + i % 50) + ":0" + std::to_string(i % 10) + " LabSZ sshd[" +
         std::to_string(24200 + i % 31) + "]: Failed password for invalid user user" + std::to_string(i % 7) +
         " from 173.234.31." + std::to_string(i % 200) + " port " + std::to_string(38926 + i) + " ssh2\n";
  }
  return s;
}

std::string plain_log(int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i)
    s += "2015-07-29 17:41:" + std::to_string(10 + i % 50) + ".123 - INFO  [main:QuorumPeer@" +
         std::to_string(900 + i % 5) + "] - request " + std::to_string(i * 31 % 1000) + " served\r\n";
  return s;
}

std::string ndjson(int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i)
    s += "{\"ts\":" + std::to_string(1500000000 + i * 3) + ",\"uid\":\"C" + std::to_string(i * 7919 % 100000) +
         "\",\"ok\":" + (i % 3 ? "true" : "false") + "}\n";
  return s;
}

// A table of rising ids and times beside random numbers, about 30 bytes a
// row: the queryable table codec comes out clearly smaller than the plain
// one, whose values compress to well over 64 KiB.
std::string numeric_table(int rows) {
  std::string s = "id,ts,x,y\n";
  uint32_t x = 2463534242u;
  uint64_t t = 1500000000;
  for (int i = 0; i < rows; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    t += 1 + x % 50;
    s += std::to_string(100000 + i * 3) + "," + std::to_string(t) + "," + std::to_string((x >> 6) % 100000) + "," +
         std::to_string((x >> 3) % 1000) + "." + std::to_string(1000 + (x >> 11) % 1000).substr(1) + "\n";
  }
  return s;
}

struct Case {
  const char* name;
  std::string content;
  bool trial_taken;  // a bake-off among codecs that can be made
};

class AutoReuseTest : public ::testing::Test {
 protected:
  std::string put(const std::string& name, const std::string& data) {
    fs::path p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }
  TempDir dir;
  TextSink sink;
};

CompressOptions options_for(const AutoChoice& choice, int preset, int backend) {
  CompressOptions o;
  o.preset = preset;
  o.backend = backend;
  o.quiet = true;
  if (choice.delimiter && !choice.delimiter->empty()) o.delimiter = *choice.delimiter;
  return o;
}

TEST_F(AutoReuseTest, TakenOverWorkMakesThePlainContainer) {
  const std::vector<Case> cases = {
      {"t.csv", table(',', 400), true},  {"t.tsv", table('\t', 150), true}, {"s.log", ssh_log(300), true},
      {"p.log", plain_log(300), false},  {"j.jsonl", ndjson(200), true},   {"one.csv", "a,b\n1,2\n3,4\n", true},
      {"tiny.csv", table(';', 3), true}, {"q.csv", numeric_table(30000), true},
  };
  struct Setting {
    int preset;
    int backend;
  };
  // 9 with xz: the trial's stream set and raw payload (made at the trial
  // preset) are taken over; 5 and zstd: the settings differ, work is redone.
  const std::vector<Setting> settings = {{9, B_XZ}, {5, B_XZ}, {19, B_ZSTD}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = put(c.name, c.content);
    const AutoChoice plain_choice = auto_select(path);
    for (const Setting& st : settings) {
      SCOPED_TRACE(st.preset);
      PriorWork prior;
      prior.raw = std::make_shared<RawCandidate>(read_file(path), st.backend, st.preset);
      const AutoChoice choice = auto_select(path, "size", &prior);
      EXPECT_EQ(choice.domain, plain_choice.domain);
      EXPECT_EQ(choice.delimiter, plain_choice.delimiter);
      EXPECT_EQ(prior.codec != nullptr, c.trial_taken);
      if (c.trial_taken) {
        EXPECT_EQ(prior.domain, choice.domain);
      }

      const CompressOptions o = options_for(choice, st.preset, st.backend);
      const std::string with = (dir.path() / "with.vq9").string();
      const std::string without = (dir.path() / "without.vq9").string();
      const uint64_t n = compress(choice.domain, path, with, o, sink, &prior);
      EXPECT_EQ(prior.codec, nullptr);  // taken over or never there
      EXPECT_EQ(compress(choice.domain, path, without, o, sink), n);
      EXPECT_EQ(read_file(with), read_file(without));
    }
  }
}

TEST_F(AutoReuseTest, WorkForAnotherCodecOrSettingIsNotTaken) {
  const std::string path = put("t.csv", table(',', 200));
  const AutoChoice choice = auto_select(path);
  const std::string plain = (dir.path() / "plain.vq9").string();
  const std::string other = (dir.path() / "other.vq9").string();
  CompressOptions o = options_for(choice, 9, B_XZ);
  compress("columnar", path, plain, o, sink);

  // The trial of whatever codec was chosen, handed to compress under another
  // domain or another delimiter, or with a line limit, is left alone.
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    PriorWork prior;
    ASSERT_EQ(auto_select(path, "size", &prior).domain, choice.domain);
    ASSERT_NE(prior.codec, nullptr);
    CompressOptions v = o;
    std::string domain = choice.domain == "columnar" ? "qcolumnar" : "columnar";
    if (variant == 1) {
      domain = choice.domain;
      v.delimiter = ";";
    }
    if (variant == 2) {
      domain = choice.domain;
      v.max_lines = 50;
    }
    compress(domain, path, other, v, sink, &prior);
    EXPECT_NE(prior.codec, nullptr);
    compress(domain, path, plain, v, sink);
    EXPECT_EQ(read_file(other), read_file(plain));
  }
}

// Tab-indented markup of about `bytes` bytes: a tab-delimited table to the
// sniff, whose columns hold nearly whole lines (no codec does better than xz).
std::string tabbed_markup(size_t bytes) {
  std::string s = "<?xml version='1.0' encoding='UTF-8'?>\n<osm version=\"0.6\">\n";
  uint32_t x = 2463534242u;
  for (int i = 0; s.size() < bytes; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s += "\t<node id=\"" + std::to_string(139980476 + i * 37 + x % 29) + "\" lat=\"39.5" + std::to_string(x % 99991) +
         "\" lon=\"-119.7" + std::to_string((x >> 7) % 99989) + "\" version=\"" + std::to_string(1 + x % 9) + "\"";
    if (x % 4 == 0) {
      s += ">\n\t\t<tag k=\"highway\" v=\"" + std::string(x % 8 ? "crossing" : "traffic_signals") + "\"/>\n\t</node>\n";
    } else {
      s += "/>\n";
    }
  }
  return s + "</osm>\n";
}

// Trials are packed one after another and given up once they cannot change
// the choice, and on inputs of 1 MiB or more a plain candidate far behind on
// a slice is not tried in full: the choice is still that of every
// candidate's trial in full.
TEST_F(AutoReuseTest, TheChoiceIsThatOfEveryTrialInFull) {
  std::string noisy = "k,v,w\n";
  uint32_t x = 12345;
  for (int i = 0; i < 600; ++i) {
    x = x * 1103515245 + 12345;
    noisy += std::to_string(i) + "," + std::to_string(x >> 8) + "," + std::to_string((x >> 3) % 1000) + "\n";
  }
  struct Family {
    const char* name;
    std::string content;
    std::vector<std::string> candidates;
    std::optional<std::string> delimiter;
  };
  const std::vector<Family> cases = {
      {"t.csv", table(',', 400), {"columnar", "qcolumnar"}, ","},
      {"t.tsv", table('\t', 150), {"columnar", "qcolumnar"}, "\t"},
      {"n.csv", noisy, {"columnar", "qcolumnar"}, ","},
      {"s.log", ssh_log(300), {"log", "ssh"}, std::nullopt},
      {"j.jsonl", ndjson(200), {"json", "jsondoc"}, std::nullopt},
      // The queryable codec clearly ahead: the plain one is given up part way.
      {"q.csv", numeric_table(30000), {"columnar", "qcolumnar"}, ","},
      // Over 1 MiB: the plain table codec far ahead, and no better than xz.
      {"big.csv", table(',', 36000), {"columnar", "qcolumnar"}, ","},
      {"big.osm", tabbed_markup(size_t{1100} << 10), {"columnar", "qcolumnar"}, "\t"},
  };
  for (const Family& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = put(c.name, c.content);
    std::vector<TrialRecord> full;
    for (const std::string& d : c.candidates) {
      std::optional<uint64_t> size = trial_size(d, path, c.delimiter);
      ASSERT_TRUE(size.has_value()) << d;
      full.push_back({*size, d, c.delimiter});
    }
    const AutoChoice expected = pick_trial(full);
    EXPECT_EQ(auto_select(path).domain, expected.domain);
    PriorWork prior;
    EXPECT_EQ(auto_select(path, "size", &prior).domain, expected.domain);
  }
}

TEST(BackendSameOutput, SettingsThatCodeAlike) {
  constexpr uint64_t MiB = 1 << 20;
  // xz presets 6 to 9 differ only in the dictionary, fitted to the input.
  EXPECT_TRUE(backend_same_output(100, B_XZ, 6, B_XZ, 9));
  EXPECT_TRUE(backend_same_output(8 * MiB, B_XZ, 6, B_XZ, 9));
  EXPECT_FALSE(backend_same_output(8 * MiB + 1, B_XZ, 6, B_XZ, 9));
  EXPECT_TRUE(backend_same_output(16 * MiB, B_XZ, 7, B_XZ, 9));
  EXPECT_FALSE(backend_same_output(16 * MiB + 1, B_XZ, 7, B_XZ, 9));
  EXPECT_FALSE(backend_same_output(100, B_XZ, 5, B_XZ, 6));    // another match finder depth
  EXPECT_FALSE(backend_same_output(100, B_XZ, 10, B_XZ, 10));  // invalid preset
  EXPECT_TRUE(backend_same_output(100, 7, 6, B_XZ, 9));        // every other id is xz
  EXPECT_FALSE(backend_same_output(100, B_XZ, 9, B_ZSTD, 9));
  EXPECT_TRUE(backend_same_output(100, B_ZSTD, 3, B_ZSTD, 9));  // both level 3
  EXPECT_FALSE(backend_same_output(100, B_ZSTD, 10, B_ZSTD, 19));
  EXPECT_TRUE(backend_same_output(100, B_STORED, 1, B_STORED, 9));

  // The predicate holds for the bytes themselves.
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "row " + std::to_string(i * 37 % 1013) + " value " + std::to_string(i) + "\n";
  EXPECT_EQ(backend_compress(text, B_XZ, 6), backend_compress(text, B_XZ, 9));
  EXPECT_EQ(backend_compress(text, B_ZSTD, 2), backend_compress(text, B_ZSTD, 9));
}

}  // namespace
}  // namespace vq9
