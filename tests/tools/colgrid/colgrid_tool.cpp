// colgrid_tool: drives the queryable columnar codec directly, for the
// end-to-end tests and the benchmark.
//
//   colgrid_tool roundtrip IN [options]       encode, encode_streaming, decode with a fresh codec;
//                                             prints one JSON line, exit 1 on any mismatch
//   colgrid_tool pack IN OUT [options]        writes a qcolumnar container (streams packed with xz -9,
//                                             "blocks" stored and last, integrity trailer)
//   colgrid_tool unpack CONTAINER OUT         decodes a container to a file
//   colgrid_tool stream IN [options]          encode_streaming alone; prints sizes and stats
//   colgrid_tool inspect CONTAINER            per column: stored and plain bytes, transforms used
//   colgrid_tool query CONTAINER [--where C:LO:HI]... [--eq C:VALUE]... [--select C,C] [--rows]
//                                             reads the container by byte ranges (pread) like a remote
//                                             reader: small streams first, then only the needed blocks;
//                                             prints the stats (and the rows with --rows) as JSON lines
// options: --delim D  --rg N  --bloom  --quote-aware  --backend auto|zstd  --streaming (pack)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codecs/colgrid/colgrid.h"
#include "codecs/keystone/keystone.h"
#include "common/files.h"
#include "common/utf8.h"
#include "vq9/backend.h"
#include "vq9/container.h"
#include "vq9/streamset.h"

namespace {

using vq9::Bytes;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string delim = ",";
  std::optional<int64_t> rg;
  bool bloom = false, quote_aware = false, streaming = false, rows = false, memory = false;
  std::string backend = "auto";
  std::vector<std::string> where, eq;
  std::optional<std::string> select;
  int repeat = 1;
  std::vector<std::string> pos;
};

// A TAB typed as \t can arrive as two characters, a backslash and a t; only that exact text is
// translated, anything else is used as given.
std::string unescape_delim(const std::string& d) {
  if (d == "\\t") return "\t";
  return d;
}

Options parse(int argc, char** argv) {
  Options o;
  // Index 0 is the program and 1 the command. val advances i itself, so the loop does not see an
  // option's value again, even one that starts with dashes. A word that matches no option becomes
  // a positional argument.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument("missing value for " + a);
      return argv[++i];
    };
    if (a == "--delim") o.delim = unescape_delim(val());
    else if (a == "--rg") o.rg = std::stoll(val());
    else if (a == "--bloom") o.bloom = true;
    else if (a == "--quote-aware") o.quote_aware = true;
    else if (a == "--streaming") o.streaming = true;
    else if (a == "--rows") o.rows = true;
    else if (a == "--memory") o.memory = true;
    else if (a == "--backend") o.backend = val();
    else if (a == "--where") o.where.push_back(val());
    else if (a == "--eq") o.eq.push_back(val());
    else if (a == "--select") o.select = val();
    else if (a == "--repeat") o.repeat = std::max(1, std::stoi(val()));
    else o.pos.push_back(a);
  }
  return o;
}

colgrid::QueryableColumnar make(const Options& o) {
  colgrid::QueryableColumnar q(o.delim, o.rg, o.bloom, o.quote_aware);
  q.block_backend = o.backend;
  return q;
}

double secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// Encodes the input both ways, compares the two stream maps, then decodes the first with a codec
// that was not given the options, so a match shows that the streams alone carry what decoding
// needs. Both checks must hold for exit code 0; the JSON line is printed either way.
int cmd_roundtrip(const Options& o) {
  const std::string& in = o.pos.at(0);
  auto enc = make(o);
  auto t0 = Clock::now();
  auto r = enc.encode(in);
  double t_enc = secs(t0);
  t0 = Clock::now();
  auto s = enc.encode_streaming(in);
  double t_stream = secs(t0);
  colgrid::QueryableColumnar fresh;
  t0 = Clock::now();
  Bytes back = fresh.decode(r.streams);
  double t_dec = secs(t0);
  bool same_streams = s.streams == r.streams;
  bool lossless = back == r.data;
  size_t total = 0;
  nlohmann::ordered_json sizes = nlohmann::ordered_json::object();
  for (const auto& [name, bytes] : r.streams) {
    sizes[name] = bytes.size();
    total += bytes.size();
  }
  nlohmann::ordered_json out;
  out["lossless"] = lossless;
  out["streaming_equal"] = same_streams;
  out["input"] = r.data.size();
  out["stream_bytes"] = total;
  out["sizes"] = sizes;
  out["stats"] = r.stats;
  out["encode_s"] = t_enc;
  out["encode_streaming_s"] = t_stream;
  out["decode_s"] = t_dec;
  std::cout << out.dump() << "\n";
  return lossless && same_streams ? 0 : 1;
}

// encode_streaming alone (for measuring its memory).
int cmd_stream(const Options& o) {
  auto enc = make(o);
  auto t0 = Clock::now();
  auto r = enc.encode_streaming(o.pos.at(0));
  size_t total = 0;
  for (const auto& [name, bytes] : r.streams) total += bytes.size();
  nlohmann::ordered_json out;
  out["stream_bytes"] = total;
  out["seconds"] = secs(t0);
  out["stats"] = r.stats;
  std::cout << out.dump() << "\n";
  return 0;
}

// Encodes, packs, checks and only then writes. The check unpacks the packed bytes and decodes them
// with a fresh codec; a mismatch returns 1 before the output file is touched. The whole input
// stays in memory for that comparison and for the integrity trailer.
int cmd_pack(const Options& o) {
  auto enc = make(o);
  auto t0 = Clock::now();
  vq9::StreamMap streams;
  nlohmann::ordered_json stats;
  Bytes input;
  if (o.streaming) {
    auto r = enc.encode_streaming(o.pos.at(0));
    streams = std::move(r.streams);
    stats = r.stats;
    input = vq9::read_file(o.pos.at(0));
  } else {
    auto r = enc.encode(o.pos.at(0));
    streams = std::move(r.streams);
    stats = r.stats;
    input = std::move(r.data);
  }
  double t_enc = secs(t0);
  // The streams the encoder lists are written uncompressed. With "blocks" among them, an offset
  // from the block index can be added to the payload's place in the file, which is how cmd_query
  // reads single blocks.
  auto packed = vq9::pack(streams, 9, vq9::B_XZ, enc.stored_streams);
  // The prefix is four magic bytes and one codec byte, which is why the readers here start the
  // stream set at offset 5.
  Bytes body(vq9::MAGIC);
  body += static_cast<char>(7);
  body += packed.bytes;
  colgrid::QueryableColumnar fresh;
  if (fresh.decode(vq9::unpack(packed.bytes, 0)) != input) {
    std::cerr << "reconstruction mismatch\n";
    return 1;
  }
  // The trailer follows the last stream; unpack ignores it and RangeFile stops after the counted
  // streams, so neither takes it for a record.
  Bytes file = vq9::append_integrity(body, input);
  vq9::write_file_atomic(o.pos.at(1), file);
  nlohmann::ordered_json out;
  out["input"] = input.size();
  out["container"] = file.size();
  out["encode_s"] = t_enc;
  out["stats"] = stats;
  nlohmann::ordered_json sizes = nlohmann::ordered_json::object();
  for (const auto& e : packed.sizes) sizes[e.name] = {e.raw, e.payload};
  out["streams"] = sizes;
  std::cout << out.dump() << "\n";
  return 0;
}

// Per column: stored bytes, plain text bytes, and how many blocks used each
// transform and entropy stage.
int cmd_inspect(const Options& o) {
  Bytes file = vq9::read_file(o.pos.at(0));
  auto streams = vq9::unpack(file, 5);
  colgrid::QueryableColumnar q;
  auto meta = q.parse_meta(streams.at("meta"));
  auto entries = q.parse_index(streams.at("index"), meta);
  const auto& blocks = streams.at("blocks");
  uint64_t ncols = meta["ncols"];
  std::vector<nlohmann::ordered_json> cols(ncols, nlohmann::ordered_json{{"stored", 0}, {"plain", 0}, {"blocks", nlohmann::ordered_json::object()}});
  for (size_t k = 0; k < entries.size(); ++k) {
    // Entries run column by column within each group of rows, so with 3 columns entry 4 belongs to
    // column 1 of the second group.
    auto& c = cols[k % ncols];
    const auto& e = entries[k];
    std::string_view b(blocks.data() + e.offset, e.length);
    int tag = static_cast<unsigned char>(b[0]);
    static const char* methods[] = {"text", "dict", "int", "dec", "mask", "words", "clock"};
    static const char* ents[] = {"stored", "zstd", "lzma2"};
    c["stored"] = c.value("stored", 0) + e.length;
    c["plain"] = c.value("plain", 0) + q.block_decompress(b).size();
    // The block's first byte holds the transform in its high four bits and the entropy stage in
    // its low three: 0x21 gives methods[2] and ents[1], hence "int/zstd".
    std::string key = std::string(methods[tag >> 4]) + "/" + ents[tag & 7];
    c["blocks"][key] = c["blocks"].value(key, 0) + 1;
  }
  for (size_t c = 0; c < ncols; ++c) {
    cols[c]["column"] = c;
    cols[c]["type"] = meta["coltypes"][c];
    std::cout << cols[c].dump() << "\n";
  }
  return 0;
}

int cmd_unpack(const Options& o) {
  Bytes file = vq9::read_file(o.pos.at(0));
  // The size test comes first so that reading byte 4 stays in range.
  if (file.size() < 5 || file.compare(0, 4, vq9::MAGIC) != 0 || file[4] != 7) throw std::invalid_argument("not a qcolumnar container");
  colgrid::QueryableColumnar fresh;
  vq9::write_file_atomic(o.pos.at(1), fresh.decode(vq9::unpack(file, 5)));
  return 0;
}

// A container read by byte ranges: the stream directory and small streams,
// then single blocks on demand.
struct RangeFile {
  int fd = -1;
  // bytes_read adds up completed reads; blocks_off and blocks_len place the "blocks" payload
  // within the file, while streams holds the other streams already decoded.
  uint64_t size = 0, bytes_read = 0, blocks_off = 0, blocks_len = 0;
  vq9::StreamMap streams;

  explicit RangeFile(const std::string& path) {
    fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw vq9::FileError(errno, path);
    size = static_cast<uint64_t>(::lseek(fd, 0, SEEK_END));
    // Header chunk, topped up as the directory walk needs.
    Bytes head = read(0, std::min<uint64_t>(size, 65536));
    // head stays a prefix of the file, so an index into it is also a file offset. A request past
    // the end is cut to the file's size, and only bytes not yet held are read.
    auto ensure = [&](uint64_t n) {
      if (n > size) n = size;
      if (head.size() < n) head += read(head.size(), n - head.size());
    };
    if (head.size() < 5 || head.compare(0, 4, vq9::MAGIC) != 0 || head[4] != 7)
      throw std::invalid_argument("not a qcolumnar container");
    auto [count, pos] = keystone::decode_varint(head, 5);
    for (uint64_t k = 0; k < count; ++k) {
      ensure(pos + 20);
      auto [nl, p1] = keystone::decode_varint(head, pos);
      // The 11 bytes past the name leave room for the back-end byte and ten bytes of payload
      // length: with p1 = 10 and a 4-byte name, head is filled to 25.
      ensure(p1 + nl + 11);
      std::string name = head.substr(p1, nl);
      int backend = static_cast<unsigned char>(head.at(p1 + nl));
      auto [clen, p2] = keystone::decode_varint(head, p1 + nl + 1);
      // This payload is only located, not fetched. Keeping the stream last matters for cost: a
      // record after it would make ensure read through the whole payload to reach it.
      if (name == "blocks") {
        blocks_off = p2;
        blocks_len = clen;
      } else {
        ensure(p2 + clen);
        streams.set(name, vq9::backend_decompress(std::string_view(head).substr(p2, clen), backend));
      }
      pos = p2 + clen;
    }
  }
  ~RangeFile() {
    if (fd >= 0) ::close(fd);
  }
  // Reads exactly len bytes or throws. pread may return fewer than asked, so the loop asks for the
  // rest; meeting the end of the file early is an error. Only completed reads count in bytes_read,
  // which cmd_query uses as its meter.
  Bytes read(uint64_t off, uint64_t len) {
    Bytes out(len, '\0');
    size_t got = 0;
    while (got < len) {
      ssize_t n = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(off + got));
      if (n <= 0) throw std::runtime_error("short read");
      got += static_cast<size_t>(n);
    }
    bytes_read += len;
    return out;
  }
};

// Splits at each sep and keeps empty pieces, so an empty text gives one empty piece. With a
// positive max_pieces the last piece takes the rest unsplit: "3:a:b" with 2 gives "3" and "a:b".
std::vector<std::string> split(const std::string& s, char sep, int max_pieces = -1) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    if (max_pieces > 0 && static_cast<int>(out.size()) == max_pieces - 1) {
      out.push_back(s.substr(start));
      return out;
    }
    size_t p = s.find(sep, start);
    if (p == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

int cmd_query(const Options& o) {
  auto t0 = Clock::now();
  RangeFile rf(o.pos.at(0));
  colgrid::QueryableColumnar codec;
  vq9::PredicateMap where;
  for (const auto& w : o.where) {
    auto p = split(w, ':');
    // Exactly three pieces are needed, so a bound cannot contain a colon; --eq below splits only
    // once and lets its value hold them.
    if (p.size() != 3) throw std::invalid_argument("range text must be COL:LO:HI");
    where.set(std::stoll(p[0]), vq9::Predicate::range(p[1], p[2]));
  }
  for (const auto& e : o.eq) {
    auto p = split(e, ':', 2);
    if (p.size() != 2) throw std::invalid_argument("equality text must be COL:VALUE");
    where.set(std::stoll(p[0]), vq9::Predicate::equal(p[1]));
  }
  vq9::Projection proj;
  if (o.select) {
    // An unset projection and an empty one are passed on as different things. An empty text skips
    // the split, whose single empty piece stoll would reject.
    proj.emplace();
    if (!o.select->empty())
      for (const auto& c : split(*o.select, ',')) proj->push_back(std::stoll(c));
  }
  // As a byte-range reader counts it: everything but the blocks payload once,
  // plus the blocks a query reads.
  uint64_t header_bytes = rf.size - rf.blocks_len;
  double open_s = secs(t0);
  vq9::QueryResult res;
  vq9::StreamMap all;
  if (o.memory) {
    // The whole container in memory first (not timed), as an in-memory reader holds it.
    all = rf.streams;
    all.set("blocks", rf.read(rf.blocks_off, rf.blocks_len));
  }
  std::vector<double> times;
  uint64_t before = rf.bytes_read;
  for (int k = 0; k < o.repeat; ++k) {
    auto t1 = Clock::now();
    // Taken anew each round, so after the loop the difference is what the last query alone read.
    before = rf.bytes_read;
    if (o.memory) {
      res = codec.query(all, where, proj);
    } else {
      res = codec.query(rf.streams, where, proj, [&rf](uint64_t off, uint64_t len) {
        // Offsets are relative to the blocks payload. Testing len first keeps the unsigned
        // subtraction from wrapping: with 100 bytes of blocks, offset 90 and length 20 are refused
        // because 90 > 80.
        if (len > rf.blocks_len || off > rf.blocks_len - len) throw std::out_of_range("block outside blocks");
        return rf.read(rf.blocks_off + off, len);
      });
    }
    times.push_back(secs(t1));
  }
  std::sort(times.begin(), times.end());
  // With an even number of runs this takes the upper of the two middle times, such as index 2 of 4
  // sorted runs.
  double t = open_s + times[times.size() / 2];
  res.stats["total_block_bytes"] = rf.blocks_len;
  res.stats["file_size"] = rf.size;
  res.stats["file_bytes_read"] = header_bytes + (o.memory ? 0 : rf.bytes_read - before);
  res.stats["header_bytes"] = header_bytes;
  res.stats["seconds"] = t;  // opening once plus the median query
  res.stats["open_seconds"] = open_s;
  std::cout << res.stats.dump() << "\n";
  if (o.rows) {
    for (const auto& row : res.rows) {
      nlohmann::json r = nlohmann::json::array();
      for (const auto& c : row) {
        // JSON text must be UTF-8, so cell bytes are converted as Latin-1, one character for each
        // byte. An absent cell becomes null, distinct from an empty string.
        if (c) r.push_back(vq9::latin1_to_utf8(*c));
        else r.push_back(nullptr);
      }
      std::cout << r.dump() << "\n";
    }
  }
  return 0;
}

}  // namespace

// Exit codes are 0 for success, 1 for a mismatch found by roundtrip or pack, 2 for a missing or
// unknown command and 3 for a caught exception. Options are parsed before the command is looked
// up, so a missing option value ends in 3 even when the command is unknown.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: colgrid_tool roundtrip|pack|unpack|query ...\n";
    return 2;
  }
  try {
    std::string cmd = argv[1];
    Options o = parse(argc, argv);
    if (cmd == "roundtrip") return cmd_roundtrip(o);
    if (cmd == "pack") return cmd_pack(o);
    if (cmd == "unpack") return cmd_unpack(o);
    if (cmd == "query") return cmd_query(o);
    if (cmd == "inspect") return cmd_inspect(o);
    if (cmd == "stream") return cmd_stream(o);
    std::cerr << "unknown command " << cmd << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 3;
  }
}
