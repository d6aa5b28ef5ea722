/*
 * Exercises a batch encoder from its small helpers up to a threaded run. _walk finds the sources,
 * start_order decides which job goes first, and _encode_one turns one job of source, destination,
 * codec name and policy into a JSON record. run_jobs spreads jobs over workers and passes their
 * records to a callback. A failed file becomes a record with "ok" false instead of an exception,
 * so callers must look at that field. Output bytes are compared with a separate auto_select and
 * compress.
 */
#include "tools/ferryman.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <random>
#include <set>

#include "common/files.h"
#include "common/sink.h"
#include "common/thread_pool.h"
#include "vq9/pipeline.h"
#include "vq9/select.h"

namespace fs = std::filesystem;

TEST(Ferryman, HumanAndDuration) {
  // Units change at 1024, so 1023 is still in bytes. TB is the last unit: 5 * 1024^5 bytes is
  // printed as 5120.0 TB.
  const std::pair<double, const char*> human[] = {
      {0, "0.0 B"}, {1023, "1023.0 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048576, "1.0 MB"},
      {5 * std::pow(1024.0, 5), "5120.0 TB"}};
  for (auto [n, text] : human) EXPECT_EQ(ferryman::_human(n), text);
  // The unit is chosen from the unrounded value, at 90 seconds, 90 minutes and 2 days. That is why
  // 89.6 gives 90s but 90 gives 1.5 min, and 5399 gives 90.0 min. An exact half rounds to even, so
  // 2.5 becomes 2s.
  const std::pair<double, const char*> dur[] = {{2.5, "2s"},        {89.4, "89s"},       {89.6, "90s"},
                                                {90, "1.5 min"},    {5399, "90.0 min"},  {5400, "1.5 h"},
                                                {172799, "48.0 h"}, {172800, "2.0 days"}, {120000000, "1388.9 days"}};
  for (auto [s, text] : dur) EXPECT_EQ(ferryman::_fmt_dur(s), text) << s;
}

TEST(Ferryman, WalkFiltersAndSorts) {
  vq9::TempDir dir;
  const fs::path r = dir.path();
  fs::create_directories(r / "a");
  for (const char* n : {"a.csv", "b.CSV", "c.csv.vq9", "d.VQ9", "e.bin", "a/z.csv"})
    std::ofstream(r / n) << "x\n";
  // The link's name passes the .csv filter, so only its target can keep it out of the list.
  fs::create_symlink("/etc/hostname", r / "link.csv");
  const std::string R = r.string();
  // Paths sort as plain text, and a dot comes before a slash, so a.csv precedes a/z.csv.
  EXPECT_EQ(ferryman::_walk(R, {".csv"}), (std::vector<std::string>{R + "/a.csv", R + "/a/z.csv", R + "/b.CSV"}));
  // File names are lowered before the comparison but the wanted extensions are not, so callers
  // must pass them in lower case.
  EXPECT_TRUE(ferryman::_walk(R, {".CSV"}).empty());
  // d.VQ9 is among the five, because only the lower-case .vq9 ending is skipped.
  EXPECT_EQ(ferryman::_walk(R, {}).size(), 5u);  // all but c.csv.vq9 and the link out of the tree
  EXPECT_TRUE(ferryman::_walk(R + "/missing", {}).empty());
}

TEST(Ferryman, EncodeOneNeverThrows) {
  vq9::TempDir dir;
  const fs::path src = dir.path() / "t.csv";
  std::ofstream(src) << "a,b\n1,2\n3,4\n";
  vq9::TextSink sink;
  // The folders out/deep do not exist yet, so the job has to create them.
  auto ok = ferryman::_encode_one({src.string(), (dir.path() / "out/deep/t.csv.vq9").string(), "auto", "query"}, sink);
  EXPECT_TRUE(ok["ok"].get<bool>());
  EXPECT_EQ(ok["codec"], "qcolumnar");
  EXPECT_TRUE(fs::exists(dir.path() / "out/deep/t.csv.vq9"));
  auto bad = ferryman::_encode_one({src.string(), (dir.path() / "x.vq9").string(), "nosuch", "query"}, sink);
  EXPECT_FALSE(bad["ok"].get<bool>());
  EXPECT_TRUE(bad["err"].get<std::string>().ends_with("unknown domain: nosuch")) << bad["err"];
  std::vector<std::string> keys;
  for (auto& [k, v] : bad.items()) keys.push_back(k);
  // ordered_json keeps insertion order, so this fixes the order of the fields as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"src", "ok", "err", "sec"}));
  // The codec is named here, so the missing source is met without an automatic choice.
  auto missing = ferryman::_encode_one({(dir.path() / "gone.csv").string(), (dir.path() / "g.vq9").string(), "columnar", "query"}, sink);
  EXPECT_FALSE(missing["ok"].get<bool>());
}

namespace {

// Small inputs of several kinds: tables, a log, JSON lines, random bytes.
std::vector<std::pair<std::string, std::string>> sample_files() {
  std::string csv = "id,city,amount\n", tsv = "a\tb\n", log, jsonl, noise;
  for (int i = 0; i < 400; ++i) {
    csv += std::to_string(i) + ",c" + std::to_string(i % 7) + "," + std::to_string(i * 3 % 101) + ".5\n";
    tsv += std::to_string(i % 13) + "\t" + std::to_string(i * i) + "\n";
    log += "Dec 14 10:" + std::to_string(10 + i % 50) + ":00 host sshd[" + std::to_string(100 + i) +
           "]: Accepted publickey for user" + std::to_string(i % 5) + "\n";
    jsonl += "{\"n\": " + std::to_string(i) + ", \"tag\": \"t" + std::to_string(i % 3) + "\"}\n";
  }
  // A fixed seed gives the same noise in every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) noise += static_cast<char>(rng());
  return {{"t.csv", csv}, {"t.tsv", tsv}, {"s.log", log}, {"j.jsonl", jsonl}, {"noise.txt", noise}};
}

}  // namespace

TEST(Ferryman, EncodeOneWritesWhatThePipelineWritesAlone) {
  // _encode_one hands the automatic choice's work over to compress; the
  // containers are those of a choice and a compression made separately.
  vq9::TempDir dir;
  vq9::TextSink sink;
  for (const auto& [name, content] : sample_files()) {
    SCOPED_TRACE(name);
    const fs::path src = dir.path() / name;
    std::ofstream(src, std::ios::binary) << content;
    // Both policies write to the same destination, so the second pass also covers replacing an
    // existing container.
    for (const char* policy : {"query", "size"}) {
      SCOPED_TRACE(policy);
      const fs::path dst = dir.path() / "out" / (name + ".vq9");
      auto r = ferryman::_encode_one({src.string(), dst.string(), "auto", policy}, sink);
      ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
      const vq9::AutoChoice choice = vq9::auto_select(src.string(), policy);
      EXPECT_EQ(r["codec"], choice.domain);
      vq9::CompressOptions o;
      o.quiet = true;
      // The delimiter found by the choice must be passed on by hand, or the separate run could
      // split the table differently and its bytes would not match.
      if (choice.delimiter) o.delimiter = *choice.delimiter;
      const fs::path alone = dir.path() / "alone.vq9";
      EXPECT_EQ(vq9::compress(choice.domain, src.string(), alone.string(), o, sink), r["vq9"].get<uint64_t>());
      EXPECT_EQ(vq9::read_file(dst), vq9::read_file(alone));
    }
  }
}

TEST(Ferryman, ThreadModeFinishesWhileTheSharedPoolIsBusy) {
  // Every thread of the process-wide pool is held until the run is over: a
  // worker that queued part of its file there (the raw candidate, a stream,
  // a trial) would wait for good. Each worker does all of its own work.
  vq9::TempDir dir;
  std::vector<ferryman::Job> jobs;
  for (int copy = 0; copy < 3; ++copy)
    for (const auto& [name, content] : sample_files()) {
      // Names repeat across the three copies, so each copy has its own folder. This keeps all 15
      // sources and destinations distinct.
      const fs::path src = dir.path() / "src" / std::to_string(copy) / name;
      fs::create_directories(src.parent_path());
      std::ofstream(src, std::ios::binary) << content;
      jobs.push_back({src.string(), (dir.path() / "dst" / std::to_string(copy) / name).string() + ".vq9", "auto",
                      "query"});
    }
  vq9::ThreadPool& shared = vq9::default_pool();
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // There are as many blocking tasks as pool threads, and a blocked task never frees its thread.
  // The latch can reach zero only when each thread holds one task, so no thread is idle when the
  // run starts.
  std::latch all_held(static_cast<std::ptrdiff_t>(shared.size()));
  std::vector<std::future<void>> held;
  for (size_t i = 0; i < shared.size(); ++i)
    held.push_back(shared.submit([&all_held, gate] {
      all_held.count_down();
      gate.wait();
    }));
  all_held.wait();

  vq9::NullSink sink;  // shared by the workers
  std::set<std::string> done;
  // The callback changes a plain set without a lock, so it relies on run_jobs not calling it from
  // two threads at once.
  ferryman::run_jobs(jobs, "thread", 4, sink, [&](nlohmann::ordered_json r) {
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    done.insert(r["src"].get<std::string>());
  });
  // The gate opens only after run_jobs has returned, so the pool cannot have helped. The held
  // tasks are then awaited because they refer to local variables of this test.
  release.set_value();
  for (auto& h : held) h.wait();
  EXPECT_EQ(done.size(), jobs.size());
  for (const auto& job : jobs) EXPECT_TRUE(fs::exists(job.dst)) << job.dst;
}

TEST(Ferryman, LargestSourcesStartFirstWithSeveralWorkers) {
  vq9::TempDir dir;
  std::vector<ferryman::Job> jobs;
  for (auto [name, size] : std::vector<std::pair<const char*, size_t>>{
           {"a.csv", 10}, {"b.csv", 500}, {"c.csv", 10}, {"gone.csv", 0}, {"e.csv", 70}}) {
    const fs::path p = dir.path() / name;
    // The name is a char pointer, so it is made a string first; comparing it directly would
    // compare addresses.
    if (std::string(name) != "gone.csv") std::ofstream(p) << std::string(size, 'x');
    jobs.push_back({p.string(), p.string() + ".vq9", "auto", "query"});
  }
  // One worker keeps the order of the jobs. With more, sizes 10, 500, 10, none and 70 give the
  // order 1, 4, 0, 2, 3.
  EXPECT_EQ(ferryman::start_order(jobs, 1), (std::vector<size_t>{0, 1, 2, 3, 4}));
  // Equal sizes (a, c) keep job order; the source that cannot be sized last.
  for (size_t workers : {2u, 8u}) EXPECT_EQ(ferryman::start_order(jobs, workers), (std::vector<size_t>{1, 4, 0, 2, 3}));
}
