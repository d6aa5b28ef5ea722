/*
 * Tests a table whose batches become numbered compressed segments, listed in a JSON manifest
 * together with a hash-chained list of events. Most tests append small CSV batches through the
 * external vq9 program and compare scans, restored bytes and the manifest. Others alter the
 * manifest object or files on disk and expect the chain, digest, name or row-count checks to
 * refuse. A table object that has appended keeps the writer lock until it is destroyed, so the
 * scope of the objects matters in tests with several writers.
 */
#include "table/rowstack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/errors.h"
#include "common/files.h"
#include "common/hashchain.h"
#include "common/json_text.h"
#include "common/sink.h"
#include "vq9/pipeline.h"

namespace {

namespace fs = std::filesystem;
using rowstack::AppendableTable;
using rowstack::Json;

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

rowstack::TableOptions opts(std::optional<int64_t> row_group = std::nullopt) {
  rowstack::TableOptions o;
  o.vq9_program = VQ9_PROGRAM;
  o.row_group = row_group;
  // Bounds each run of the vq9 program, so a hung child fails the test instead of blocking it.
  o.child_time_limit = std::chrono::seconds(120);
  return o;
}

// Returns the exact bytes a segment decompresses to, so tests can check line endings and a missing
// final line feed, which a scan does not show. The temporary file is closed first because
// decompress writes to it by path.
std::string restore(const std::string& segment) {
  vq9::TempFile out;
  out.close();
  vq9::NullSink sink;
  vq9::decompress(segment, out.path().string(), sink);
  return vq9::read_file(out.path());
}

// The cell texts of a scan, one row per line joined by ",".
std::vector<std::string> flat(const rowstack::ScanResult& r) {
  std::vector<std::string> out;
  for (const auto& row : r.rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) line += (i ? "," : "") + row[i].value_or("<none>");
    out.push_back(line);
  }
  return out;
}

class TableTest : public ::testing::Test {
 protected:
  // Must stay declared before `dir`, whose initializer uses it. The directory "a" does not exist
  // at first: the table creates the whole path, while tests that place files there beforehand
  // create it themselves.
  vq9::TempDir tmp;
  fs::path dir = tmp.path() / "a" / "table";

  std::string batch(const std::string& name, const std::string& text) {
    const fs::path p = tmp.path() / name;
    write(p, text);
    return p.string();
  }
};

TEST(SegmentNames, PaddedToSixDigitsAndParsedBack) {
  EXPECT_EQ(rowstack::segment_name(7), "seg_000007.vq9");
  EXPECT_EQ(rowstack::segment_name(999999), "seg_999999.vq9");
  // Six digits are a minimum, not a limit. From here on the order of names as text is no longer
  // the order of ids, since "seg_1000000.vq9" sorts before "seg_999999.vq9".
  EXPECT_EQ(rowstack::segment_name(1000000), "seg_1000000.vq9");
  for (const char* ok : {"seg_000000.vq9", "seg_1000000.vq9"}) EXPECT_TRUE(rowstack::is_segment_name(ok)) << ok;
  // The whole name has to match. Anything with a slash fails, so a name that passes cannot lead
  // out of the table directory.
  for (const char* bad : {"seg_00001.vq9", "../seg_000001.vq9", "seg_000001.vq9/", "seg_0000a1.vq9", "x/seg_000001.vq9",
                          "_manifest.json", ""})
    EXPECT_FALSE(rowstack::is_segment_name(bad)) << bad;
}

TEST(CountRows, OnlyLineFeedsEndLines) {
  vq9::TempDir d;
  // An unterminated last piece counts as a row, an empty file has none, and blank lines count:
  // "h\n\n\n" gives 3. A lone carriage return ends nothing.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"a\nb", 2}, {"a\nb\n", 2}, {"\n", 1}, {"", 0}, {"a\rb", 1}, {"a\r\nb\r\n", 2}, {"h\n\n\n", 3}};
  for (const auto& [text, rows] : cases) {
    write(d.path() / "f", text);
    EXPECT_EQ(rowstack::_count_rows((d.path() / "f").string()), rows) << vq9::json_dumps(Json(text));
  }
  EXPECT_THROW(rowstack::_count_rows((d.path() / "missing").string()), vq9::FileError);
}

TEST_F(TableTest, FreshTableWritesNothingAndVerifies) {
  AppendableTable t(dir.string(), opts());
  EXPECT_TRUE(fs::is_directory(dir));
  // Opening a table creates its directory but no manifest file; a table that is merely opened
  // leaves no trace beyond the directory.
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(t.mpath, (dir / "_manifest.json").string());
  std::vector<std::string> keys;
  for (auto it = t.manifest.begin(); it != t.manifest.end(); ++it) keys.push_back(it.key());
  // The keys keep the order in which they were inserted. next_id is absent until _next_id is first
  // called.
  EXPECT_EQ(keys, (std::vector<std::string>{"created", "segments", "events"}));
  EXPECT_TRUE(t.verify_chain());
  EXPECT_TRUE(t.verify_immutable());
  EXPECT_EQ(t.stats(), Json::parse(R"({"segments": 0, "rows": 0, "bytes": 0})"));
  // Each call hands out an id and stores the following one in the manifest, so the first call
  // returns 0 and leaves 1 behind.
  EXPECT_EQ(t._next_id(), 0);
  EXPECT_EQ(t.manifest["next_id"], 1);
  EXPECT_EQ(t._next_id(), 1);
  // Index -1 stands for the state before the first event and is valid even without events, while 0
  // already needs one.
  EXPECT_TRUE(t.segments_as_of(-1).empty());
  EXPECT_THROW(t.segments_as_of(0), std::out_of_range);
  const auto r = t.scan();
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(r.stats["segments_total"], 0);
}

TEST_F(TableTest, NextIdDerivedFromRecordsAndEventDetails) {
  fs::create_directories(dir);
  write(dir / "_manifest.json",
        R"({"created": "x", "segments": [], "events": [{"op": "append", "detail": "seg_000004.vq9:ab", "prev": "", "chain": "", "at": ""},
            {"op": "note", "detail": "seg_00x.vq9:zz", "prev": "", "chain": "", "at": ""}]})");
  AppendableTable t(dir.string(), opts());
  // With no next_id and no segment records, the 4 in the first event's detail is the only trace of
  // a used id. The detail "seg_00x.vq9:zz" does not parse and is passed over.
  EXPECT_EQ(t._next_id(), 5);
  // The call above stored a counter, which has to go before the id is derived again. The highest
  // id seen wins: 1000000 from the record over 4 from the event.
  t.manifest.erase("next_id");
  t.manifest["segments"] = Json::parse(R"([{"id": 1000000}])");
  EXPECT_EQ(t._next_id(), 1000001);
  t.manifest.erase("next_id");
  t.manifest["segments"] = Json::array();
  // All seven digits must be read. Stopping after six would take the id for 100000 and hand out
  // 100001.
  t.manifest["events"][0]["detail"] = "seg_1000000.vq9:ab";
  EXPECT_EQ(t._next_id(), 1000001);
}

TEST_F(TableTest, ChainDetectsEveryAlteration) {
  AppendableTable t(dir.string(), opts());
  // The chain check looks at the events alone, so these entries need no segment files behind them.
  t._chain("append", "seg_000000.vq9:aa");
  t._chain("append", "seg_000001.vq9:bb");
  t._chain("compact", "seg_000002.vq9:cc:from=[0, 1]");
  ASSERT_TRUE(t.verify_chain());
  // The first event links to a fixed seed, and each later one repeats the chain value of the event
  // before it. This link is what makes swapped or dropped events show.
  EXPECT_EQ(t.manifest["events"][0]["prev"], std::string(vq9::CHAIN_SEED));
  EXPECT_EQ(t.manifest["events"][1]["prev"], t.manifest["events"][0]["chain"]);
  const Json good = t.manifest;
  for (const char* key : {"op", "detail", "prev", "chain", "at"}) {
    for (size_t i = 0; i < 3; ++i) {
      t.manifest = good;
      std::string v = t.manifest["events"][i][key].get<std::string>();
      // The new character differs from the old one whatever it was, so each round really changes
      // the field.
      v[0] = v[0] == 'x' ? 'y' : 'x';
      t.manifest["events"][i][key] = v;
      EXPECT_FALSE(t.verify_chain()) << key << " of event " << i;
    }
  }
  t.manifest = good;
  std::swap(t.manifest["events"][0], t.manifest["events"][1]);
  EXPECT_FALSE(t.verify_chain());
  t.manifest = good;
  // Removing the middle event leaves the third with a prev that no longer equals the chain value
  // before it.
  t.manifest["events"].erase(1);
  EXPECT_FALSE(t.verify_chain());
  t.manifest = good;
  t.manifest["events"].erase(2);
  EXPECT_TRUE(t.verify_chain());  // a history cut at its end still verifies
  t.manifest = good;
  t.manifest.erase("events");
  EXPECT_TRUE(t.verify_chain());
  // A missing list counts as an empty history, and _chain creates it anew, at the end of the
  // manifest, starting from the seed again.
  t._chain("append", "seg_000009.vq9:dd");
  EXPECT_EQ(std::prev(t.manifest.end()).key(), "events");
  EXPECT_TRUE(t.verify_chain());
}

TEST_F(TableTest, SaveWritesIndentedJsonAndKeepsUnknownKeys) {
  fs::create_directories(dir);
  write(dir / "_manifest.json", R"({"created": "2026", "mine": {"k": "\u00e9"}, "segments": [], "events": []})");
  AppendableTable t(dir.string(), opts());
  t._save();
  // Unknown keys stay in their place, non-ASCII characters are written as escapes, and no line
  // feed follows the last brace.
  EXPECT_EQ(vq9::read_file(dir / "_manifest.json"),
            "{\n  \"created\": \"2026\",\n  \"mine\": {\n    \"k\": \"\\u00e9\"\n  },\n  \"segments\": [],\n"
            "  \"events\": []\n}");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // The manifest is the sole entry left, so a save leaves no temporary file behind in the
  // directory.
  EXPECT_EQ(left, std::vector<std::string>{"_manifest.json"});
}

TEST_F(TableTest, NamesOutsideTheSegmentPatternAreRefused) {
  fs::create_directories(dir);
  // Sits one level above the table, exactly where "../victim.vq9" points. Compaction deletes its
  // source segments, so following that name would remove a file that is not the table's.
  write(tmp.path() / "a" / "victim.vq9", "x");
  write(dir / "_manifest.json",
        R"({"segments": [{"id": 0, "file": "../victim.vq9", "rows": 1, "bytes": 1, "sha256": "x"}], "events": []})");
  AppendableTable t(dir.string(), opts());
  EXPECT_THROW(t.segment_paths(), std::invalid_argument);
  EXPECT_THROW(t.verify_immutable(), std::invalid_argument);
  vq9::NullSink sink;
  // Doubles the record because a full compaction of a single segment has nothing to merge and
  // returns nullopt.
  t.manifest["segments"].push_back(t.manifest["segments"][0]);
  EXPECT_THROW(t.compact(std::nullopt, sink), std::invalid_argument);
  EXPECT_TRUE(fs::exists(tmp.path() / "a" / "victim.vq9"));
}

TEST_F(TableTest, AppendRecordsVerifiedSegments) {
  AppendableTable t(dir.string(), opts(512));
  const Json a = t.append_csv(batch("a.csv", "ts,host,val\n1,a,10\n2,b,20\n"));
  const Json b = t.append_csv(batch("b.csv", "3,c,30\n4,d,40"));
  EXPECT_EQ(a["id"], 0);
  EXPECT_EQ(a["file"], "seg_000000.vq9");
  // The header line is counted too: one header and two data lines make 3.
  EXPECT_EQ(a["rows"], 3);
  EXPECT_EQ(b["rows"], 2);  // the last line has no line feed
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "file", "rows", "bytes", "sha256", "added"}));
  EXPECT_EQ(a["bytes"], static_cast<int64_t>(fs::file_size(dir / "seg_000000.vq9")));
  EXPECT_EQ(restore((dir / "seg_000001.vq9").string()), "3,c,30\n4,d,40");
  EXPECT_EQ(t.manifest["events"][1]["detail"], "seg_000001.vq9:" + b["sha256"].get<std::string>());
  EXPECT_TRUE(t.verify_chain());
  EXPECT_TRUE(t.verify_immutable());
  EXPECT_NO_THROW(t.verify_table());

  // What is on disk is what the object holds.
  AppendableTable again(dir.string(), opts());
  EXPECT_EQ(again.manifest, t.manifest);
  EXPECT_EQ(again.stats(), Json::parse(R"({"segments": 2, "rows": 5, "bytes": )" +
                                       std::to_string(a["bytes"].get<int64_t>() + b["bytes"].get<int64_t>()) + "}"));

  // The second batch has no header, yet its rows are found under "ts", the name from the first
  // one. Both ends of the range are included, so each segment gives one row.
  const auto r = t.scan({{"ts", vq9::Predicate::range(int64_t{2}, int64_t{3})}});
  EXPECT_EQ(flat(r), (std::vector<std::string>{"2,b,20", "3,c,30"}));
  std::vector<std::string> skeys;
  for (auto it = r.stats.begin(); it != r.stats.end(); ++it) skeys.push_back(it.key());
  EXPECT_EQ(skeys, (std::vector<std::string>{"file_bytes_read", "total_size", "matched", "segments_total",
                                             "segments_skipped", "segments_scanned"}));
  // A segment whose bounds exclude the range is not opened.
  const auto r2 = t.scan({{"0", vq9::Predicate::range(int64_t{3}, int64_t{9})}});
  // The first segment holds 1 and 2 in its first column, below the range 3 to 9; the second holds
  // 3 and 4 and has to be read. The key "0" names the column by position.
  EXPECT_EQ(r2.stats["segments_skipped"], 1);
  EXPECT_EQ(r2.stats["segments_scanned"], 1);
}

TEST_F(TableTest, FailedBuildsRecordNothing) {
  AppendableTable t(dir.string(), opts());
  t.append_csv(batch("a.csv", "1,a\n"));
  const Json before = t.manifest;
  const std::string on_disk = vq9::read_file(dir / "_manifest.json");
  // An orphan at the next name (a crash before the save) is not taken for
  // the child's output.
  write(dir / "seg_000001.vq9", "orphan");
  try {
    t.append_csv((tmp.path() / "missing.csv").string());
    FAIL() << "append of a missing file succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("segment compress failed: ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(fs::exists(dir / "seg_000001.vq9"));
  EXPECT_EQ(vq9::read_file(dir / "_manifest.json"), on_disk);
  // Only the two lists are compared, not the whole manifest, so an id used up by the failed append
  // is tolerated in memory. The file on disk must not change at all.
  EXPECT_EQ(t.manifest["segments"], before["segments"]);
  EXPECT_EQ(t.manifest["events"], before["events"]);

  { AppendableTable done = std::move(t); }  // lets the writers below take the lock
  // Builders that exit with 0 yet leave no sound segment: garbage, or a valid
  // container of other rows with the same line count.
  const std::string other = (dir / "seg_000000.vq9").string();
  // Each script stands in for the vq9 program and finds the path of the segment to write in its
  // fourth argument. The copied container has one line like the batch, so a row count alone would
  // accept it; comparing the restored bytes does not.
  const std::vector<std::pair<std::string, std::string>> fakes = {
      {"exit 1", "ended with status 1"},
      {"echo junk > \"$4\"", "does not open"},
      {"cp '" + other + "' \"$4\"", "does not restore to the batch"},
      {"kill -9 $$", "ended by signal 9"},
  };
  for (const auto& [script, why] : fakes) {
    const fs::path fake = tmp.path() / "fake-vq9";
    write(fake, "#!/bin/sh\n" + script + "\n");
    fs::permissions(fake, fs::perms::owner_all);
    rowstack::TableOptions bad = opts();
    bad.vq9_program = fake.string();
    // A new object per round loads the unchanged manifest, so each failed build aims at
    // seg_000001.vq9 again. Its lock ends with the round.
    AppendableTable u(dir.string(), bad);
    try {
      u.append_csv(batch("b.csv", "2,b\n"));
      FAIL() << script;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
    }
    EXPECT_EQ(vq9::read_file(dir / "_manifest.json"), on_disk);
    EXPECT_FALSE(fs::exists(dir / "seg_000001.vq9")) << script;
  }
}

TEST_F(TableTest, OneWriterAtATime) {
  AppendableTable t(dir.string(), opts());
  t.append_csv(batch("a.csv", "1,a\n"));
  // Loading needs no lock, so this succeeds while `t` holds it; the append is what fails.
  AppendableTable other(dir.string(), opts());
  EXPECT_THROW(other.append_csv(batch("b.csv", "2,b\n")), std::runtime_error);
  // A writer that saved since another object loaded is seen by its next change.
  AppendableTable late(dir.string(), opts());
  t.append_csv(batch("c.csv", "3,c\n"));
  {
    // The lock moves along with the table and is released when this inner object goes out of
    // scope.
    AppendableTable gone = std::move(t);
  }
  late.append_csv(batch("d.csv", "4,d\n"));
  // The three are a, c and d. `late` was loaded when only a existed, so without reading the
  // manifest again its save would have dropped the record of c.
  EXPECT_EQ(late.stats()["segments"], 3);
  EXPECT_TRUE(late.verify_chain());
  EXPECT_NO_THROW(late.verify_table());
}

TEST_F(TableTest, TimeTravelReplaysTheHistory) {
  AppendableTable t(dir.string(), opts());
  t.append_csv(batch("a.csv", "1,a\n2,a\n"));
  t.append_csv(batch("b.csv", "3,b\n"));
  t.append_csv(batch("c.csv", "4,c\n"));
  const auto p = t.segment_paths();
  // Event indexes start at 0 and include the event itself: 1 is the state after the second append.
  EXPECT_EQ(t.segments_as_of(1), (std::vector<std::string>{p[0], p[1]}));
  EXPECT_EQ(flat(t.scan_as_of(1)), (std::vector<std::string>{"1,a", "2,a", "3,b"}));
  const auto none = t.scan_as_of(-1);
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(none.stats["files_total"], 0);
  EXPECT_EQ(none.stats["as_of_event"], -1);
  // Three events allow -1 to 2, so these are the nearest values outside on either side.
  for (int64_t bad : {3, -2}) {
    try {
      t.segments_as_of(bad);
      FAIL();
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "event_idx out of range (have 3 events)");
    }
  }
  // One byte of a segment altered: every travel that needs it refuses, the
  // plain segment list does not look.
  std::string bytes = vq9::read_file(p[1]);
  const std::string orig = bytes;
  // Flips a single bit and keeps the length, so a comparison of sizes would miss it and only the
  // digest can tell.
  bytes[bytes.size() / 2] ^= 1;
  write(p[1], bytes);
  // Event 0 needs just the first segment, so the damaged second one does not stand in the way.
  EXPECT_EQ(t.segments_as_of(0), (std::vector<std::string>{p[0]}));
  try {
    t.segments_as_of(2);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "segment seg_000001.vq9 does not match its chained digest -- refusing");
  }
  EXPECT_FALSE(t.verify_immutable());
  EXPECT_THROW(t.verify_table(), std::runtime_error);
  write(p[1], orig);
  EXPECT_TRUE(t.verify_immutable());
  // An altered event breaks every travel, also to events before it.
  t.manifest["events"][2]["at"] = "2000-01-01T00:00:00Z";
  try {
    t.segments_as_of(0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "event chain verification failed -- history may be tampered");
  }
}

TEST_F(TableTest, CompactionMergesALeadingRun) {
  AppendableTable t(dir.string(), opts());
  t.append_csv(batch("a.csv", "1,a\n2,a\n"));
  t.append_csv(batch("b.csv", "3,b\n4,b"));
  t.append_csv(batch("c.csv", "5,c\n"));
  const auto before = flat(t.scan());
  vq9::NullSink sink;
  // A bound of 1 or below merges nothing; -1 is not read as "all but the last".
  EXPECT_EQ(t.compact(1, sink), std::nullopt);
  EXPECT_EQ(t.compact(-1, sink), std::nullopt);
  const Json old0 = t.manifest["segments"][0];
  const std::optional<Json> rec = t.compact(2, sink);
  ASSERT_TRUE(rec);
  // Ids 0 to 2 are taken by the appends, so the merged segment gets 3. Reusing an id would make
  // old events point to new content.
  EXPECT_EQ((*rec)["id"], 3);
  EXPECT_EQ((*rec)["rows"], 4);
  EXPECT_EQ((*rec)["compacted_from"], Json::parse("[0, 1]"));
  EXPECT_EQ(restore((dir / "seg_000003.vq9").string()), "1,a\n2,a\n3,b\n4,b");
  EXPECT_EQ(t.manifest["events"][3]["op"], "compact");
  EXPECT_EQ(t.manifest["events"][3]["detail"], "seg_000003.vq9:" + (*rec)["sha256"].get<std::string>() + ":from=[0, 1]");
  EXPECT_FALSE(fs::exists(dir / "seg_000000.vq9"));
  EXPECT_FALSE(fs::exists(dir / "seg_000001.vq9"));
  EXPECT_EQ(flat(t.scan()), before);
  EXPECT_TRUE(t.verify_chain());
  EXPECT_TRUE(t.verify_immutable());
  EXPECT_NO_THROW(t.verify_table());
  // Replay order puts the compacted segment after the survivors.
  EXPECT_EQ(t.segments_as_of(3), (std::vector<std::string>{(dir / "seg_000002.vq9").string(),
                                                            (dir / "seg_000003.vq9").string()}));
  // The manifest puts the merged segment where its sources stood, at the front. This keeps plain
  // scans in the original row order, unlike the replay above.
  EXPECT_EQ(t.segment_paths(), (std::vector<std::string>{(dir / "seg_000003.vq9").string(),
                                                         (dir / "seg_000002.vq9").string()}));
  EXPECT_EQ(flat(t.scan_as_of(3)), (std::vector<std::string>{"5,c", "1,a", "2,a", "3,b", "4,b"}));
  try {
    // The state after event 1 consists of segments 0 and 1, both deleted by the compaction. Travel
    // to such a state must fail and name them, not return fewer rows.
    t.segments_as_of(1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "time travel to event 1 needs reclaimed segment(s): ['seg_000000.vq9', 'seg_000001.vq9']");
  }
  // upto beyond the list merges all; ids never repeat.
  const auto all = t.compact(99, sink);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["id"], 4);
  EXPECT_EQ(t.stats()["segments"], 1);
  EXPECT_EQ(flat(t.scan()), before);
  // upto 2 with one segment re-encodes it under a new id.
  const auto one = t.compact(2, sink);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["compacted_from"], Json::parse("[4]"));
  // Unlike the explicit 2 above, nullopt leaves a single segment alone.
  EXPECT_EQ(t.compact(std::nullopt, sink), std::nullopt);
}

TEST_F(TableTest, CompactionInsertsLineFeedsOnlyBetweenPieces) {
  AppendableTable t(dir.string(), opts());
  t.append_csv(batch("a.csv", "a\n"));
  t.append_csv(batch("b.csv", "b"));
  t.append_csv(batch("c.csv", "c\n"));
  t.append_csv(batch("d.csv", "d"));
  vq9::NullSink sink;
  const auto rec = t.compact(std::nullopt, sink);
  ASSERT_TRUE(rec);
  // One line feed is added after "b", as "b" and "c" would otherwise fuse into one row "bc". None
  // is added after "d", because nothing follows it.
  EXPECT_EQ(restore((dir / (*rec)["file"].get<std::string>()).string()), "a\nb\nc\nd");
  EXPECT_EQ((*rec)["rows"], 4);
}

TEST_F(TableTest, CompactionRefusesAlteredRowCounts) {
  AppendableTable t(dir.string(), opts());
  t.append_csv(batch("a.csv", "1,a\n"));
  t.append_csv(batch("b.csv", "2,b\n"));
  // The segments really hold 1 + 1 = 2 rows, while the manifest now claims 1 + 5 = 6.
  t.manifest["segments"][1]["rows"] = 5;
  t._save();
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  const std::string manifest = vq9::read_file(dir / "_manifest.json");
  vq9::NullSink sink;
  try {
    t.compact(std::nullopt, sink);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "compaction row-count mismatch (2 != 6); table unchanged");
  }
  std::vector<fs::path> after;
  for (const auto& e : fs::directory_iterator(dir)) after.push_back(e.path());
  // The order of directory entries is unspecified, so both lists are sorted before they are
  // compared. Equal lists show that the refused merge left no output behind and deleted no source.
  std::sort(files.begin(), files.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, files);
  EXPECT_EQ(vq9::read_file(dir / "_manifest.json"), manifest);
}

TEST_F(TableTest, CompactionKeepsHeadersOutOfTheData) {
  AppendableTable t(dir.string(), opts());
  t.append_csv(batch("a.csv", "ts,host\n1,a\n2,b\n"));
  t.append_csv(batch("b.csv", "3,c\n4,d\n"));
  t.append_csv(batch("c.csv", "ts,host\n5,e\n6,f\n"));
  vq9::NullSink sink;
  const auto whole = flat(t.scan());
  // Both header lines are left out of the scan: the first and third batch have one, the second
  // does not.
  ASSERT_EQ(whole, (std::vector<std::string>{"1,a", "2,b", "3,c", "4,d", "5,e", "6,f"}));
  // A later segment with its own header would turn that header into data.
  const std::string manifest = vq9::read_file(dir / "_manifest.json");
  try {
    // The row-count check cannot notice this, since header lines count as rows: 3 + 2 + 3 = 8
    // before and after. It takes a check of its own.
    t.compact(std::nullopt, sink);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "compaction would merge the header line of seg_000002.vq9 as a data row; table unchanged");
  }
  EXPECT_EQ(vq9::read_file(dir / "_manifest.json"), manifest);
  // The leading run without one merges, and the header stays a header.
  ASSERT_TRUE(t.compact(2, sink));
  EXPECT_EQ(flat(t.scan()), whole);
  // The merged segment still answers to the column name "ts", and the range runs across it into
  // the third batch.
  EXPECT_EQ(flat(t.scan({{"ts", vq9::Predicate::range(int64_t{2}, int64_t{5})}})),
            (std::vector<std::string>{"2,b", "3,c", "4,d", "5,e"}));
}

TEST_F(TableTest, ExtractWritesAQueryableSubset) {
  AppendableTable t(dir.string(), opts());
  t.append_csv(batch("a.csv", "ts,b,a\n1,x,10\n2,y,20\n"));
  t.append_csv(batch("b.csv", "3,z,30\n"));
  vq9::NullSink sink;
  const std::string out = (tmp.path() / "sub.vq9").string();
  const rowstack::Where where{{"ts", vq9::Predicate::range(int64_t{2}, int64_t{3})}};
  Json res = t.extract(out, where, std::vector<std::string>{"b", "a"}, std::nullopt, sink);
  EXPECT_EQ(res, Json::parse(R"({"out": ")" + out + R"(", "rows": 2, "matched": 2})"));
  // Columns come in the order asked for, not in table order, and the output is written with its
  // own header and CRLF line ends although the batches used plain line feeds.
  EXPECT_EQ(restore(out), "b,a\r\ny,20\r\nz,30\r\n");
  // The same selection as one text, split at commas with blanks removed. It also shows that an
  // existing output file is replaced.
  t.extract(out, where, std::string("b, a"), std::nullopt, sink);
  EXPECT_EQ(restore(out), "b,a\r\ny,20\r\nz,30\r\n");
  // An empty selection takes all columns, and 0 as the fourth argument does not mean zero rows:
  // both still come out, along with the segment without a header.
  t.extract(out, {}, rowstack::ExtractSelect{}, 0, sink);
  EXPECT_EQ(restore(out), "ts,b,a\r\n1,x,10\r\n2,y,20\r\n");
  // Never over a file of the table itself.
  const std::string seg = (dir / "seg_000001.vq9").string();
  const std::string before = vq9::read_file(seg);
  // The refusal has to come before the output is opened for writing, as opening could already
  // truncate the segment; the byte comparison below checks this.
  EXPECT_THROW(t.extract(seg, {}, rowstack::ExtractSelect{}, std::nullopt, sink), vq9::SameFileError);
  EXPECT_EQ(vq9::read_file(seg), before);
  EXPECT_TRUE(t.verify_immutable());
}

}  // namespace
