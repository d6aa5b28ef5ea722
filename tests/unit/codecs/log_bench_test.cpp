// The benchmark blob of the two log codecs (layout, reading back, refusals),
// their reports and the programs' exit statuses.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "codecs/authtrail/authtrail.h"
#include "codecs/keystone/keystone_records.h"
#include "codecs/linetide/linetide.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/sink.h"

namespace {

using vq9::Bytes;
using vq9::StreamMap;

// Returns the message of the std::invalid_argument that f throws. Another exception type passes
// through and fails the test, and no exception at all is recorded as a failure, with "" returned
// so the caller can go on.
std::string error_of(auto&& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  ADD_FAILURE() << "nothing thrown";
  return "";
}

TEST(BenchBlob, LayoutAndRoundTrip) {
  // No streams still make a blob of one byte, the count 0.
  EXPECT_EQ(linetide::serialize({}).blob, Bytes(1, '\0'));
  EXPECT_TRUE(linetide::deserialize(Bytes(1, '\0')).empty());

  // The names are out of alphabetical order and the middle stream is empty, so the comparison also
  // shows that order and empty streams survive.
  const StreamMap streams = {{"zeta", "zzzz zzzz zzzz"}, {"\xc3\xa9t\xc3\xa9", ""}, {"alpha", Bytes("a\0b\n", 4)}};
  for (int preset = 0; preset <= 9; ++preset) {
    auto s = linetide::serialize(streams, preset);
    EXPECT_EQ(linetide::deserialize(s.blob), streams) << preset;
    // Bytes after the last stream are ignored.
    EXPECT_EQ(linetide::deserialize(s.blob + "junk"), streams) << preset;
    ASSERT_EQ(s.sizes.size(), 3u);
    uint64_t total = 1;
    // One byte for the count, then for each stream a length byte, the name, a length byte and the
    // payload. Lengths are varints, so counting them as one byte holds only while names and
    // payloads stay below 128 bytes.
    for (const auto& z : s.sizes) total += 1 + z.name.size() + 1 + z.payload;
    EXPECT_EQ(total, s.blob.size());
  }
  auto s = linetide::serialize(streams, 0);
  // Count, then the name length in bytes (5 for "été"), the name, the payload.
  EXPECT_EQ(s.blob.substr(0, 1), "\x03");
  // Offset of the second entry: the count, the name length, the four bytes of "zeta", the payload
  // length and the payload.
  const size_t second = 1 + 1 + 4 + 1 + s.sizes[0].payload;
  EXPECT_EQ(s.blob.substr(second, 6), "\x05\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(s.sizes[1].raw, 0u);
  // Even an empty stream costs 32 bytes, because its payload is still a complete compressed
  // container.
  EXPECT_EQ(s.sizes[1].payload, 32u);
  // A name that comes again replaces the bytes and keeps its place.
  auto one = keystone::compress_stream("one", 0), two = keystone::compress_stream("two", 0);
  // Entries a, b, a in that order. The literals are split so that the hex escape \x01 does not
  // swallow the letter after it, and the sizes fit in one char as varints because they are below
  // 128.
  const Bytes blob = Bytes(
                         "\x03\x01"
                         "a") +
                     char(one.size()) + one +
                     "\x01"
                     "b" +
                     char(one.size()) + one +
                     "\x01"
                     "a" +
                     char(two.size()) + two;
  EXPECT_EQ(linetide::deserialize(blob), (StreamMap{{"a", "two"}, {"b", "one"}}));
}

TEST(BenchBlob, Refusals) {
  // The bytes are count 1, name length 1, "s", payload length, payload. Hence substr(1) keeps
  // everything but the count, and substr(3) starts at the payload length.
  const Bytes good = linetide::serialize({{"s", "stream"}}, 0).blob;
  struct Case {
    const char* what;
    Bytes blob;
    std::string message;
  };
  // The messages are compared in full, so their wording is part of what the reader promises. The
  // over-long count has eleven bytes, while a 64-bit varint needs at most ten.
  const std::vector<Case> cases = {
      {"empty", "", "truncated varint"},
      {"count too long", Bytes(10, '\x80') + "\x01", "varint too long"},
      {"second stream missing", "\x02" + good.substr(1), "truncated varint"},
      {"payload cut", good.substr(0, good.size() - 3),
       "Compressed data ended before the end-of-stream marker was reached"},
      {"name cut",
       "\x01\x05"
       "ab",
       "truncated varint"},
      {"name not UTF-8", "\x01\x01\xff" + good.substr(3),
       "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { linetide::deserialize(c.blob); }), c.message) << c.what;
  // Every cut of a good blob is refused.
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(error_of([&] { linetide::deserialize(good.substr(0, n)); }).empty());
  // A stream cap bounds what a payload may decode to.
  EXPECT_EQ(error_of([&] { linetide::deserialize(good, 5); }), "Decompressed data exceeds 5 bytes");
}

TEST(BenchBlob, SshdVariantHasFixedNamesAndOrder) {
  StreamMap streams;
  // Reverse order and one extra stream: the blob follows the fixed list.
  streams.set("extra", "not written");
  // Each stream's content repeats its name, so a payload filed under the wrong name shows up when
  // the blob is read back.
  for (auto it = std::rbegin(authtrail::STREAM_NAMES); it != std::rend(authtrail::STREAM_NAMES); ++it)
    streams.set(std::string(*it), std::string(*it) + " bytes");
  auto s = authtrail::serialize(streams, 0);
  EXPECT_EQ(s.blob[0], '\x0c');
  ASSERT_EQ(s.sizes.size(), 12u);
  StreamMap back = authtrail::deserialize(s.blob);
  std::vector<std::string> names;
  for (const auto& [name, data] : back) {
    names.push_back(name);
    EXPECT_EQ(data, name + " bytes");
  }
  EXPECT_EQ(names, std::vector<std::string>(std::begin(authtrail::STREAM_NAMES), std::end(authtrail::STREAM_NAMES)));

  // A listed stream that is absent is an error and is not written as an empty one.
  StreamMap missing;
  for (auto name : authtrail::STREAM_NAMES)
    if (name != "pids") missing.set(std::string(name), "");
  EXPECT_THROW(authtrail::serialize(missing, 0), std::out_of_range);
  // The generic reader takes any UTF-8 name; this one only ASCII.
  const Bytes utf8 = linetide::serialize({{"\xc3\xa9", "x"}}, 0).blob;
  EXPECT_THROW(authtrail::deserialize(utf8), std::invalid_argument);
}

TEST(BenchReport, GenericLogReport) {
  vq9::TempDir dir;
  const auto path = (dir.path() / "app.log").string();
  // 11, 12 and 6 bytes make the 29 of the report. The two job lines share a template and "start"
  // is the second.
  vq9::write_file_atomic(path, "job 1 done\njob 22 done\nstart\n");
  vq9::TextSink out;
  auto r = linetide::run(path, 1, std::nullopt, out);
  EXPECT_TRUE(r.lossless);
  // The comparison figure is the whole text compressed as one stream at the same preset.
  EXPECT_EQ(r.lzma_size, keystone::compress_stream("job 1 done\njob 22 done\nstart\n", 1).size());
  const std::string text = out.text;
  const std::regex shape(
      "\n=== Generic log: app\\.log ===\n"
      "Original: 29  \\| \\{'lines': 3, 'templated': 3, 'verbatim': 0, 'templates': 2\\}\n"
      "(  [a-z]+ +[0-9]+ ->  +[0-9]+\n){6}"
      "VQ-9 generic-log: ([0-9,]+)  \\([0-9]+\\.[0-9]{2}%\\)\n"
      "plain LZMA:       [0-9,]+  \\([0-9]+\\.[0-9]{2}%\\)\n"
      "LOSSLESS: True\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
  // The first group is the repeated stream row, so the blob size is the second. It can be compared
  // without thousands separators because it is below 1000 for so small an input.
  EXPECT_EQ(m[2].str(), std::to_string(r.blob_size));
  // Streams by payload, largest first; equal payloads in stream order (the
  // empty "verbatim" stream ties with nothing else of 32 bytes but itself).
  std::vector<std::pair<uint64_t, std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  const std::regex row("  ([a-z]+) +([0-9]+) -> +([0-9]+)");
  // Both captures are copied out before the next getline, since the match points into line.
  while (std::getline(lines, line))
    if (std::regex_match(line, m, row)) rows.emplace_back(std::stoull(m[3]), m[1]);
  ASSERT_EQ(rows.size(), 6u);
  const std::vector<std::string> order = {"meta", "templates", "flags", "tids", "vars", "verbatim"};
  // Comparing neighbours is enough to prove the whole order.
  for (size_t i = 1; i < rows.size(); ++i) {
    EXPECT_GE(rows[i - 1].first, rows[i].first);
    if (rows[i - 1].first == rows[i].first) {
      EXPECT_LT(std::find(order.begin(), order.end(), rows[i - 1].second),
                std::find(order.begin(), order.end(), rows[i].second));
    }
  }
}

TEST(BenchReport, SshdMismatchRows) {
  auto rows = [](std::string_view a, std::string_view b) {
    std::ostringstream out;
    authtrail::print_first_diff(out, a, b);
    return out.str();
  };
  // Bytes are shown from the first difference on, in the notation of Python bytes literals. The
  // next case shows the quoting: text with a single quote is put in double quotes.
  EXPECT_EQ(rows("abcdef", "abXdef"), "  first diff at byte 2: orig=b'cdef' dec=b'Xdef'\n  len original=6 decoded=6\n");
  EXPECT_EQ(rows("abc'\n", "abc\"\n"),
            "  first diff at byte 3: orig=b\"'\\n\" dec=b'\"\\n'\n  len original=5 decoded=5\n");
  // A strict prefix: lengths only.
  EXPECT_EQ(rows("abcdef", "abc"), "  len original=6 decoded=3\n");
  const std::string long_a(100, 'a');
  std::string long_b = long_a;
  long_b[10] = 'b';
  // At most 40 bytes are shown: from byte 10 the copy gives the changed 'b' and 39 more.
  EXPECT_EQ(rows(long_a, long_b), "  first diff at byte 10: orig=b'" + std::string(40, 'a') + "' dec=b'b" +
                                      std::string(39, 'a') + "'\n  len original=100 decoded=100\n");
}

// Stand-ins for run(): record the arguments, report a chosen verdict.
struct Seen {
  std::string input, templates;
  // Starts at -1, outside the valid range, so a test can tell that a preset really arrived.
  int preset = -1;
  std::optional<int64_t> max_lines;
  // Verdict that both fakes return; the programs turn it into their exit status.
  bool lossless = true;
  // Makes fake_log_run throw a missing-file error after it has recorded its arguments.
  bool fail = false;
  int calls = 0;
} seen;

linetide::RunResult fake_log_run(const std::string& in, int preset, std::optional<int64_t> max_lines, vq9::Sink&) {
  ++seen.calls;
  seen.input = in;
  seen.preset = preset;
  seen.max_lines = max_lines;
  if (seen.fail) throw vq9::FileError(2, in);
  return {seen.lossless, 1, 1};
}

authtrail::RunResult fake_ssh_run(const std::string& in, const std::string& templates, int preset, vq9::Sink&) {
  ++seen.calls;
  seen.input = in;
  seen.templates = templates;
  seen.preset = preset;
  return {seen.lossless, 1, 1};
}

TEST(BenchPrograms, ArgumentsAndExitStatuses) {
  auto log_main = [](std::vector<std::string> args, std::string* err_text = nullptr) {
    // The program name must be in place before the pointers are taken, because inserting into the
    // vector can move the strings they point to.
    args.insert(args.begin(), "linetide");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    std::ostringstream out, err;
    int rc = linetide::main_entry(static_cast<int>(argv.size()), argv.data(), out, err, &fake_log_run);
    if (err_text) *err_text = err.str();
    return rc;
  };
  // The fakes are passed as plain function pointers and can only write to the global seen, so it
  // is reset before each program is tested.
  seen = {};
  EXPECT_EQ(log_main({"in.log"}), 0);
  EXPECT_EQ(seen.preset, 9);
  EXPECT_FALSE(seen.max_lines);
  // Spaces around a number are accepted, as are single underscores between digits in the next
  // call, where "-1_000" arrives as -1000.
  EXPECT_EQ(log_main({"in.log", " 3 ", "0"}), 0);
  EXPECT_EQ(seen.preset, 3);
  EXPECT_FALSE(seen.max_lines);  // 0: no limit
  EXPECT_EQ(log_main({"in.log", "3", "-1_000"}), 0);
  EXPECT_EQ(seen.max_lines, -1000);
  seen.lossless = false;
  EXPECT_EQ(log_main({"in.log"}), 2);  // a failed round trip is no success
  seen.lossless = true;
  seen.fail = true;
  std::string err;
  EXPECT_EQ(log_main({"gone.log"}, &err), 1);
  EXPECT_EQ(err, "error: [Errno 2] No such file or directory: 'gone.log'\n");
  seen.fail = false;
  // Taken here so that the final check can show that none of the bad argument lists reached the
  // fake.
  const int calls = seen.calls;
  EXPECT_EQ(log_main({}), 1);
  EXPECT_EQ(log_main({"in.log", "x"}, &err), 1);
  EXPECT_EQ(err, "error: invalid literal for int() with base 10: 'x'\n");
  // Presets end at 9. In the next call the doubled underscore makes the line limit unreadable.
  EXPECT_EQ(log_main({"in.log", "10"}), 1);
  EXPECT_EQ(log_main({"in.log", "9", "1__0"}), 1);
  EXPECT_EQ(seen.calls, calls);  // refused before running

  auto ssh_main = [](std::vector<std::string> args) {
    args.insert(args.begin(), "authtrail");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    std::ostringstream out, err;
    return authtrail::main_entry(static_cast<int>(argv.size()), argv.data(), out, err, &fake_ssh_run);
  };
  seen = {};
  EXPECT_EQ(ssh_main({}), 0);
  EXPECT_EQ(seen.input, "data_sets/SSH.log");
  EXPECT_EQ(seen.templates, "data_sets/OpenSSH_2k.log_templates.csv");
  EXPECT_EQ(seen.preset, 9);
  // An empty template path is passed on and not replaced by the default, and a fourth argument has
  // no effect.
  EXPECT_EQ(ssh_main({"a.log", "", "2", "ignored"}), 0);
  EXPECT_EQ(seen.templates, "");
  EXPECT_EQ(seen.preset, 2);
  seen.lossless = false;
  EXPECT_EQ(ssh_main({"a.log"}), 2);
  EXPECT_EQ(ssh_main({"a.log", "t.csv", "nine"}), 1);
  EXPECT_EQ(ssh_main({"a.log", "t.csv", "-1"}), 1);
}

}  // namespace
