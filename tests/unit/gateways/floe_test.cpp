// floe: the byte-range parser, the materialisation core's two caches (keys,
// bounds, restarts, concurrency, an untrusted cache folder) and the plain
// HTTP service.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/files.h"
#include "gateway_test_util.h"
#include "gateways/floe.h"

namespace floe {
namespace {

using gwtest::exchange;
using gwtest::status_of;

// Folds the four outcomes of the parser into one string, so a returned range, an absent one and
// both exception types share a single table. Headers with another unit, another letter case or a
// leading space give "none", which differs from "invalid", where the bytes= prefix matched but the
// numbers did not parse.
TEST(ParseByteRange, Cases) {
  struct Case {
    // nullopt stands for a request without the header, the empty string for a header without a
    // value; both mean no range.
    std::optional<std::string> rng;
    // Ends past the total are clamped, so 0-5000 of 1000 becomes 0-999, while a start at or past
    // the total is unsatisfiable. With a total of 0 even 0-0 and a suffix of 10 give 416. Numbers
    // too large for 64 bits follow the same rules instead of wrapping.
    uint64_t total;
    // "none", "a-b", "invalid", "416"
    std::string want;
  } cases[] = {
      {std::nullopt, 1000, "none"}, {"", 1000, "none"}, {"items=0-9", 1000, "none"}, {"Bytes=0-9", 1000, "none"},
      {" bytes=0-9", 1000, "none"}, {"bytes=0-499", 1000, "0-499"}, {"bytes=500-", 1000, "500-999"},
      {"bytes=500", 1000, "500-999"}, {"bytes=0-5000", 1000, "0-999"}, {"bytes=999-999", 1000, "999-999"},
      {"bytes=-200", 1000, "800-999"}, {"bytes=-5000", 1000, "0-999"}, {"bytes=-0", 1000, "invalid"},
      {"bytes=--5", 1000, "invalid"}, {"bytes=-", 1000, "invalid"}, {"bytes=abc-", 1000, "invalid"},
      {"bytes=0-abc", 1000, "invalid"}, {"bytes= -5", 1000, "invalid"}, {"bytes=0-1,5-9", 1000, "invalid"},
      {"bytes= 7 - 9 ", 1000, "7-9"}, {"bytes=+7-1_0", 1000, "7-10"}, {"bytes=1__0-", 1000, "invalid"},
      {"bytes=1000-", 1000, "416"}, {"bytes=1000-2000", 1000, "416"}, {"bytes=600-500", 1000, "416"},
      {"bytes=5--3", 1000, "416"}, {"bytes=0-0", 0, "416"}, {"bytes=-10", 0, "416"},
      {"bytes=123456789012345678901234567890-", 1000, "416"}, {"bytes=5-123456789012345678901234567890", 1000, "5-999"},
      {"bytes=-123456789012345678901234567890", 1000, "0-999"}, {"bytes=-123456789012345678901234567890-1", 1000, "invalid"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      auto r = parse_byte_range(c.rng ? std::optional<std::string_view>(*c.rng) : std::nullopt, c.total);
      // Both ends are inclusive: the last 200 of 1000 bytes are 800-999.
      got = r ? std::to_string(r->start) + "-" + std::to_string(r->end) : "none";
    } catch (const RangeNotSatisfiable&) {
      got = "416";
    } catch (const std::invalid_argument&) {
      got = "invalid";
    }
    EXPECT_EQ(got, c.want) << c.rng.value_or("<none>");
  }
  try {
    parse_byte_range("bytes=-0", 10);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "suffix length must be positive");
  }
}

// A stand-in for the container decoder that counts its calls.
struct CountingWriter {
  // Shared with every closure from fn(), so the count stays valid when the CountingWriter is a
  // temporary that dies before the gateway does. Atomic because gateway threads may decode at the
  // same time.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  ParquetWriter fn() {
    auto c = calls;
    return [c](const fs::path& p) {
      ++*c;
      // The wrapper text lets a test tell a decoded container from a file served as it is.
      return "PARQUET(" + vq9::read_file(p) + ")";
    };
  }
};

// tmp must stay the first member: root and cache are initialised from it in declaration order.
// Only root is created here; a test that needs the cache folder before the gateway exists makes it
// itself.
struct Dirs {
  vq9::TempDir tmp{"floe-test-"};
  fs::path root = tmp.path() / "root";
  fs::path cache = tmp.path() / "cache";
  Dirs() { fs::create_directories(root); }
  GatewayOptions options(double mb = 2048) const {
    GatewayOptions o;
    o.cache_dir = cache.string();
    o.max_cache_mb = mb;
    return o;
  }
  // Counts by extension alone, so a foreign .parquet file in the folder is included. The folder
  // must exist, or the iterator throws.
  size_t entries() const {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(cache))
      if (e.path().extension() == ".parquet") ++n;
    return n;
  }
};

TEST(ColdTierGateway, CachesAndSources) {
  Dirs d;
  gwtest::write(d.root / "x.parquet.vq9", "container-x");
  gwtest::write(d.root / "y.parquet", "plain-y");
  CountingWriter w;
  {
    ColdTierGateway gw(d.root.string(), d.options(), w.fn());
    // No file has this name; the object comes from x.parquet.vq9 through the writer.
    EXPECT_EQ(*gw.materialize("x.parquet"), "PARQUET(container-x)");
    EXPECT_EQ(gw.misses(), 1);
    EXPECT_EQ(*gw.materialize("x.parquet"), "PARQUET(container-x)");
    EXPECT_EQ(gw.hits(), 1);
    // The container's own name goes through the plain-file path.
    EXPECT_EQ(*gw.materialize("x.parquet.vq9"), "container-x");
    EXPECT_EQ(*gw.materialize("y.parquet"), "plain-y");
    EXPECT_EQ(gw.materialize("missing"), nullptr);
    // One miss each for x.parquet, x.parquet.vq9 and y.parquet. The missing name counts as neither
    // an entry nor a miss.
    EXPECT_EQ(gw.misses(), 3);
    EXPECT_EQ(d.entries(), 3u);
    // Plain files get a disk entry too, but never pass through the writer.
    EXPECT_EQ(*w.calls, 1);
  }
  {
    // A restart finds the disk entries and decodes nothing.
    ColdTierGateway gw(d.root.string(), d.options(), w.fn());
    EXPECT_EQ(*gw.materialize("x.parquet"), "PARQUET(container-x)");
    // The counters start at zero in the new gateway, and a find on disk counts as a hit.
    EXPECT_EQ(gw.hits(), 1);
    EXPECT_EQ(*w.calls, 1);
    // A replaced container is decoded afresh, not served stale.
    gwtest::write(d.root / "x.parquet.vq9", "container-x2");
    EXPECT_EQ(*gw.materialize("x.parquet"), "PARQUET(container-x2)");
    EXPECT_EQ(*w.calls, 2);
  }
  {
    // Another root with the same cache folder does not see these objects.
    fs::create_directories(d.tmp.path() / "other");
    // Same object name and same cache folder as before, so only the root can keep the two entries
    // apart.
    gwtest::write(d.tmp.path() / "other" / "x.parquet.vq9", "container-other");
    ColdTierGateway gw((d.tmp.path() / "other").string(), d.options(), w.fn());
    EXPECT_EQ(*gw.materialize("x.parquet"), "PARQUET(container-other)");
  }
}

TEST(ColdTierGateway, RefusedNamesAndLinksOutOfTheRoot) {
  Dirs d;
  gwtest::write(d.tmp.path() / "outside.txt", "secret");
  fs::create_symlink(d.tmp.path() / "outside.txt", d.root / "link.txt");
  gwtest::write(d.root / "inside.txt", "ok");
  fs::create_symlink(d.root / "inside.txt", d.root / "alias.txt");
  fs::create_directories(d.root / "sub");
  gwtest::write(d.root / "sub" / "z.txt", "z");
  ColdTierGateway gw(d.root.string(), d.options(), CountingWriter().fn());
  // sub/z.txt exists inside the root and is still refused, as is the directory itself: only names
  // directly under the root resolve.
  for (const char* name : {"link.txt", "", ".", "..", "sub", "sub/z.txt", "../outside.txt"})
    EXPECT_EQ(gw.materialize(name), nullptr) << name;
  EXPECT_EQ(*gw.materialize("alias.txt"), "ok");
  // Only alias.txt is counted; the refused names leave the counter alone.
  EXPECT_EQ(gw.misses(), 1);
}

TEST(ColdTierGateway, BoundsOnBothCaches) {
  Dirs d;
  gwtest::write(d.root / "a", std::string(100, 'a'));
  gwtest::write(d.root / "b", std::string(100, 'b'));
  fs::create_directories(d.cache);
  ::chmod(d.cache.c_str(), 0700);
  gwtest::write(d.cache / "keep-me.parquet", "not an entry");
  // A budget of zero still has to deliver each object to its caller, although nothing may stay on
  // disk.
  ColdTierGateway gw(d.root.string(), d.options(0), CountingWriter().fn());
  EXPECT_EQ(gw.materialize("a")->size(), 100u);
  EXPECT_EQ(gw.materialize("b")->size(), 100u);
  // Memory keeps only the newest; the disk holds no entry at all, but a file
  // that is not one of its entries stays.
  EXPECT_EQ(gw.memory_bytes(), 100u);
  // The one file counted is keep-me.parquet, which shares the extension of real entries.
  EXPECT_EQ(d.entries(), 1u);
  EXPECT_TRUE(fs::exists(d.cache / "keep-me.parquet"));
  gw.materialize("a");
  // Reads of a, b and a again: b pushed a out of memory and the disk kept nothing, so the third
  // read misses as well.
  EXPECT_EQ(gw.misses(), 3);
}

TEST(ColdTierGateway, ConcurrentReadersGetWholeObjects) {
  Dirs d;
  for (int i = 0; i < 6; ++i) gwtest::write(d.root / ("o" + std::to_string(i) + ".vq9"), std::string(5000 + i, 'a' + i));
  // About 10 kB of cache against six results of just over 5,000 bytes each, so entries are evicted
  // while other threads read. Each object has its own length and letter, which exposes truncated
  // or swapped data.
  ColdTierGateway gw(d.root.string(), d.options(0.01), CountingWriter().fn());
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 40; ++k) {
        // Threads start at staggered objects, yet 0 and 6 both begin at object 0, so the same key
        // is also requested concurrently.
        int i = (t + k) % 6;
        auto data = gw.materialize("o" + std::to_string(i));
        if (!data || *data != "PARQUET(" + std::string(5000 + i, 'a' + i) + ")") ++bad;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
}

TEST(ColdTierGateway, RefusesACacheFolderOthersCanWrite) {
  Dirs d;
  fs::create_directories(d.cache);
  ::chmod(d.cache.c_str(), 0777);
  // The check runs in the constructor, before any object is requested.
  EXPECT_THROW(ColdTierGateway(d.root.string(), d.options()), std::runtime_error);
  // A cache path that is itself a symbolic link to a directory is refused too.
  fs::create_symlink(d.root, d.tmp.path() / "linked");
  GatewayOptions o;
  o.cache_dir = (d.tmp.path() / "linked").string();
  EXPECT_THROW(ColdTierGateway(d.root.string(), o), std::runtime_error);
}

TEST(FloeService, Answers) {
  Dirs d;
  std::string obj(1000, 'q');
  // The repeating alphabet makes a slice at a wrong offset visible: bytes 10-19 must read
  // "klmnopqrst".
  for (size_t i = 0; i < obj.size(); ++i) obj[i] = static_cast<char>('a' + i % 26);
  gwtest::write(d.root / "x.parquet", obj);
  gwtest::write(d.root / "empty", "");
  gwtest::write(d.root / ".ledger", "private");
  gwtest::write(d.root / "a..b.parquet", "dots");
  ColdTierGateway gw(d.root.string(), d.options(), CountingWriter().fn());
  std::string url = gw.start();
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(gw.port()));
  // Sends the target exactly as written. Each header line in extra must bring its own line ending,
  // since only the closing blank line is added.
  auto get = [&](const std::string& target, const std::string& extra = "", const std::string& method = "GET") {
    return exchange(gw.port(), method + " " + target + " HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n", method == "HEAD");
  };
  // The query string plays no part in finding the object.
  std::string r = get("/x.parquet?versionId=3");
  EXPECT_EQ(status_of(r), "HTTP/1.0 200 OK");
  EXPECT_EQ(gwtest::body_of(r), obj);
  EXPECT_NE(r.find("Accept-Ranges: bytes"), std::string::npos);
  EXPECT_EQ(gwtest::body_of(get("//x.parquet", "Range: bytes=10-19\r\n")), obj.substr(10, 10));
  r = get("/x.parquet", "Range: bytes=0-99\r\n", "HEAD");
  EXPECT_EQ(status_of(r), "HTTP/1.0 206 Partial Content");
  EXPECT_NE(r.find("Content-Range: bytes 0-99/1000\r\n"), std::string::npos);
  // HEAD reports the length of the selected range, 100, while the body stays empty.
  EXPECT_NE(r.find("Content-Length: 100\r\n"), std::string::npos);
  EXPECT_EQ(gwtest::body_of(r), "");
  r = get("/x.parquet", "Range: bytes=2000-\r\n");
  EXPECT_EQ(status_of(r), "HTTP/1.0 416 Range Not Satisfiable");
  EXPECT_NE(r.find("Content-Range: bytes */1000\r\n"), std::string::npos);
  EXPECT_EQ(status_of(get("/x.parquet", "Range: bytes=abc\r\n")), "HTTP/1.0 400 malformed Range");
  // The object is looked up before the range is judged, so a missing name wins over a malformed
  // header.
  EXPECT_EQ(status_of(get("/nothing", "Range: bytes=abc\r\n")), "HTTP/1.0 404 Not Found");
  EXPECT_EQ(status_of(get("/empty")), "HTTP/1.0 200 OK");
  EXPECT_NE(get("/empty", "Range: bytes=0-\r\n").find("Content-Range: bytes */0"), std::string::npos);
  // An escaped slash gives 404, unlike the literal slash below, which gives 403.
  EXPECT_EQ(status_of(get("/x%2Fy.parquet")), "HTTP/1.0 404 Not Found");
  // .ledger and a..b.parquet exist in the root, so their 403 comes from the name and not from a
  // failed lookup.
  for (const char* t : {"/sub/x.parquet", "/..", "/a..b.parquet", "/c:x.parquet", "/.ledger", "/a\\b"})
    EXPECT_EQ(status_of(get(t)), "HTTP/1.0 403 Forbidden") << t;
  EXPECT_EQ(status_of(get("/x.parquet", "", "POST")).substr(0, 13), "HTTP/1.0 501 ");
  gw.stop();
  // A second stop must be harmless.
  gw.stop();

  GatewayOptions remote = d.options();
  remote.host = "0.0.0.0";
  ColdTierGateway open(d.root.string(), remote);
  // Constructing with a non-loopback host succeeds; it is start that refuses it here.
  EXPECT_THROW(open.start(), std::runtime_error);
}

TEST(FloeTier, SummaryLine) {
  // With no files the ratio prints as 0x, without a decimal.
  EXPECT_EQ(tier_summary_line({}), "tiered 0 file(s): 0 -> 0 B = 0x smaller");
  TierSummary s{2, 10000000, 2000000, 5.0, 0};
  EXPECT_EQ(tier_summary_line(s), "tiered 2 file(s): 10,000,000 -> 2,000,000 B = 5.0x smaller");
}

}  // namespace
}  // namespace floe
