/*
 * Packs files into one bundle and restores them, with a digest comparison for each restored file.
 * create compresses each input into its own container, keeps these in memory as numbered streams,
 * adds the manifest and writes the result in one step. extract goes the other way: it opens the
 * bundle, plans and checks all destinations, then restores the entries one by one. subset and
 * verify are built on these two and work through temporary folders. Entry and stream are tied
 * together by position alone, so the manifest's order must match the stream numbers.
 */
#include "tools/satchel.h"

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json_text.h"
#include "common/sha256.h"
#include "vq9/container.h"
#include "vq9/pipeline.h"
#include "vq9/registry.h"
#include "vq9/select.h"

namespace satchel {

namespace fs = std::filesystem;
using vq9::Bytes;
using vq9::BytesView;
using vq9::VQ9Error;

// parse_manifest requires these same five keys with the same kinds of value, so a key renamed on
// one side only makes bundles unreadable.
nlohmann::ordered_json Entry::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = name;
  j["size"] = size;
  j["sha256"] = sha256;
  j["codec"] = codec;
  j["vq9_bytes"] = vq9_bytes;
  return j;
}

namespace {

// The number is the entry's position in the whole manifest; create and extract must both count
// from 0 over all entries.
std::string entry_stream(size_t i) { return "e" + std::to_string(i); }

// The manifest as stored: a JSON array of entries with exactly these types.
std::vector<Entry> parse_manifest(const Bytes& text) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text);
  if (!doc.is_array()) throw VQ9Error("malformed manifest: not a list of entries");
  std::vector<Entry> out;
  for (const auto& m : doc) {
    auto text_of = [&](const char* key) -> std::string {
      if (!m.is_object() || !m.contains(key) || !m[key].is_string())
        throw VQ9Error(std::string("malformed manifest: entry without a text \"") + key + "\"");
      return m[key].get<std::string>();
    };
    // The parser stores a non-negative integer as unsigned, so 12 passes, while -1, 1.5 and "12"
    // are refused before get could convert them.
    auto count_of = [&](const char* key) -> uint64_t {
      if (!m.is_object() || !m.contains(key) || !m[key].is_number_unsigned())
        throw VQ9Error(std::string("malformed manifest: entry without a count \"") + key + "\"");
      return m[key].get<uint64_t>();
    };
    Entry e;
    e.name = text_of("name");
    e.size = count_of("size");
    e.sha256 = text_of("sha256");
    e.codec = text_of("codec");
    e.vq9_bytes = count_of("vq9_bytes");
    out.push_back(std::move(e));
  }
  return out;
}

// `p` with exactly one trailing separator, so that "out" does not prefix
// "out2" and the root folder "/" stays "/".
std::string with_one_separator(const fs::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

// The prefix must end in a separator, as with_one_separator leaves it. With "/tmp/out/", the path
// "/tmp/out/a" is inside, "/tmp/out2/a" is not, and neither is the folder itself, since something
// must follow the prefix.
bool inside(const fs::path& candidate, const std::string& prefix) {
  std::string c = candidate.string();
  return c.size() > prefix.size() && c.compare(0, prefix.size(), prefix) == 0;
}

std::string with_commas(uint64_t n) { return vq9::with_thousands(static_cast<int64_t>(n)); }

}  // namespace

std::string entry_name(const std::string& path) {
  fs::path abs = fs::absolute(fs::path(path)).lexically_normal();
  fs::path cwd = fs::absolute(fs::current_path()).lexically_normal();
  fs::path rel = abs.lexically_relative(cwd);
  std::string name = rel.generic_string();
  // The slash in "../" matters: a file called "..notes" in the working folder keeps its name. From
  // /home/w, "sub/../a.txt" becomes "a.txt", while "/var/log/x.log" is relative as
  // "../../var/log/x.log" and is cut to "x.log". Two outside files can thus share a name.
  if (rel.empty() || name == ".." || name.rfind("../", 0) == 0) return fs::path(path).filename().string();
  return name;
}

std::vector<Entry> create(const std::string& out_path, const std::vector<std::string>& inputs, vq9::Sink& sink,
                          bool quiet) {
  for (const auto& p : inputs) vq9::refuse_same_file(out_path, {p});
  std::vector<std::string> names;
  // All inputs are looked at before the first is compressed, so a missing last one fails at once
  // and not after long work.
  for (const auto& p : inputs) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) throw vq9::FileError(ENOENT, p, p);
    names.push_back(entry_name(p));
  }

  vq9::StreamMap streams;
  std::vector<Entry> manifest;
  std::vector<std::string> stored;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& p = inputs[i];
    std::string domain = "log";
    std::string delimiter = ",";
    // Selection is allowed to fail: the input is then packed as "log". Both values are reset in
    // the handler because the exception may come after domain was already assigned.
    try {
      vq9::AutoChoice choice = vq9::auto_select(p, "query");
      domain = choice.domain;
      if (choice.delimiter) delimiter = *choice.delimiter;
    } catch (const std::exception&) {
      domain = "log";
      delimiter = ",";
    }
    Bytes inner;
    // Runs at most twice: once with the selected domain and, if that codec is unavailable, once
    // more with "log". If "log" is unavailable too, the exception leaves create. Options and
    // temporary file are made anew in each pass because they depend on the domain.
    for (;;) {
      vq9::CompressOptions options;
      options.delimiter = delimiter;
      options.quiet = true;
      options.keep_queryable = vq9::is_queryable_domain(domain);
      vq9::TempFile tmp(".vq9");
      tmp.close();
      try {
        vq9::compress(domain, p, tmp.path().string(), options, sink);
      } catch (const vq9::CodecUnavailable&) {
        // Selection named a codec this build lacks: as when selection fails.
        if (domain == "log") throw;
        domain = "log";
        delimiter = ",";
        continue;
      }
      inner = vq9::read_file(tmp.path());
      break;
    }
    Bytes data = vq9::read_file(p);
    Entry e;
    e.name = names[i];
    e.size = data.size();
    e.sha256 = vq9::sha256_hex(data);
    e.codec = domain;
    // Has to be read before the next line moves inner away.
    e.vq9_bytes = inner.size();
    streams.set(entry_stream(i), std::move(inner));
    stored.push_back(entry_stream(i));
    if (!quiet) {
      sink.line("  + " + e.name + ": " + with_commas(e.size) + " -> " + with_commas(e.vq9_bytes) + " B (" + e.codec +
                ")");
      sink.flush();
    }
    manifest.push_back(std::move(e));
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const auto& e : manifest) doc.push_back(e.to_json());
  // Set after the loop, since the manifest holds the container sizes, which are known only once
  // every input is compressed.
  streams.set("manifest", vq9::json_dumps(doc));
  vq9::Packed packed = vq9::pack(streams, 9, vq9::B_XZ, stored);
  Bytes bundle;
  // The 5 bytes are the four of the magic and the codec id; open_bundle tests the same five and
  // starts unpacking at offset 5.
  bundle.reserve(5 + packed.bytes.size());
  bundle.append(vq9::MAGIC);
  bundle.push_back(static_cast<char>(BUNDLE_ID));
  bundle.append(packed.bytes);
  // Nothing touches out_path before this point, so an exception from any input leaves an existing
  // bundle as it was.
  vq9::write_file_atomic(out_path, bundle);
  if (!quiet) {
    uint64_t total = 0;
    for (const auto& e : manifest) total += e.size;
    sink.line("bundle: " + std::to_string(manifest.size()) + " entries, " + with_commas(total) + " -> " +
              with_commas(bundle.size()) + " B");
    sink.flush();
  }
  return manifest;
}

Opened open_bundle(const std::string& path) {
  Bytes blob = vq9::read_file(path);
  // The size test comes first so that blob[4] exists. The cast keeps a byte of 128 or more from
  // turning negative where char is signed.
  if (blob.size() < 5 || BytesView(blob).substr(0, 4) != vq9::MAGIC ||
      static_cast<unsigned char>(blob[4]) != BUNDLE_ID)
    throw VQ9Error(vq9::repr_str(path) + " is not an VQ-9 bundle");
  Opened o;
  o.streams = vq9::unpack(blob, 5);
  const Bytes* manifest = o.streams.find("manifest");
  if (!manifest) throw vq9::KeyError("'manifest'");
  o.manifest = parse_manifest(*manifest);
  return o;
}

std::vector<Entry> list_entries(const std::string& path) { return open_bundle(path).manifest; }

std::vector<std::string> extract(const std::string& path, const std::string& outdir, const std::string* entry,
                                 vq9::Sink& sink, bool quiet) {
  Opened b = open_bundle(path);
  fs::create_directories(outdir.empty() ? fs::path(".") : fs::path(outdir));
  const fs::path out = outdir.empty() ? fs::path(".") : fs::path(outdir);
  // The root is kept in two forms: lexical_root for judging names as text, real_root for judging
  // paths with links resolved. Each may be compared only with a path made the same way; if the
  // output folder is itself a link, mixing them would refuse good entries.
  const std::string lexical_root = with_one_separator(fs::absolute(out).lexically_normal());
  const std::string real_root = with_one_separator(fs::weakly_canonical(fs::absolute(out)));

  // Every destination is checked before anything is written: no entry may
  // leave the folder, and no two may land on one path.
  struct Job {
    // Position in the whole manifest, not among the jobs: restoring only the third entry gives
    // index 2 and so stream "e2".
    size_t index;
    fs::path dst;
  };
  std::vector<Job> jobs;
  // Keyed by the normalised path, so "a/b" and "a/./b" count as one destination. The pointers go
  // into b.manifest, which must not change while they are in use.
  std::map<std::string, const Entry*> destinations;
  for (size_t i = 0; i < b.manifest.size(); ++i) {
    const Entry& m = b.manifest[i];
    if (entry && m.name != *entry) continue;
    // Joining with an absolute name drops the left side: "out" and "/etc/x" give "/etc/x", which
    // then fails the inside test, as does "../x" after normalising.
    fs::path dst = out / fs::path(m.name);
    fs::path lexical = fs::absolute(dst).lexically_normal();
    if (m.name.empty() || m.name.find('\0') != std::string::npos || !inside(lexical, lexical_root))
      throw VQ9Error("unsafe entry path " + vq9::repr_str(m.name));
    // The same file given twice restores to the same bytes; two different
    // files on one path would lose the first.
    auto [seen, fresh] = destinations.emplace(lexical.string(), &m);
    if (!fresh && (seen->second->sha256 != m.sha256 || seen->second->size != m.size))
      throw VQ9Error("duplicate entry name " + vq9::repr_str(m.name) + ": two different entries restore to the same path");
    jobs.push_back({i, dst});
  }
  // Applies only when a name was asked for; an empty bundle restored as a whole gives an empty
  // list.
  if (entry && jobs.empty()) throw vq9::KeyError("no entry named " + vq9::repr_str(*entry), vq9::ErrorCode::kNotFound);

  std::vector<std::string> written;
  for (const Job& job : jobs) {
    const Entry& m = b.manifest[job.index];
    const Bytes* payload = b.streams.find(entry_stream(job.index));
    if (!payload) throw vq9::KeyError(vq9::repr_str(entry_stream(job.index)));
    // Tested before decompress sees the payload, because the extractor registered below would
    // otherwise have it unpack the inner bundle through extract again.
    if (payload->size() >= 5 && BytesView(*payload).substr(0, 4) == vq9::MAGIC &&
        static_cast<unsigned char>((*payload)[4]) == BUNDLE_ID)
      throw VQ9Error("entry " + vq9::repr_str(m.name) + " is itself a bundle; nested bundles are refused");
    vq9::refuse_same_file(job.dst, {path});
    fs::path parent = job.dst.parent_path();
    if (!parent.empty()) fs::create_directories(parent);
    // A symbolic link among the folders (or in place of the file) must not
    // carry the entry out of the output folder.
    if (!inside(fs::weakly_canonical(fs::absolute(job.dst)), real_root))
      throw VQ9Error("unsafe entry path " + vq9::repr_str(m.name));
    {
      vq9::TempFile tmp(".vq9");
      tmp.write(*payload);
      tmp.close();
      vq9::decompress(tmp.path().string(), job.dst.string(), sink);
    }
    // The output is already in place when it is hashed, so one that differs from the manifest is
    // removed again. Entries restored earlier in the same call stay on disk.
    if (vq9::sha256_hex(vq9::read_file(job.dst)) != m.sha256) {
      vq9::remove_quietly(job.dst);
      throw VQ9Error("entry " + vq9::repr_str(m.name) + " failed manifest sha256");
    }
    if (!quiet) {
      sink.line("  = " + m.name + " (" + with_commas(m.size) + " B, sha256 verified)");
      sink.flush();
    }
    written.push_back(job.dst.string());
  }
  return written;
}

std::vector<std::string> subset(const std::string& in_path, const std::string& out_path,
                                const std::vector<Selector>& sel, vq9::Sink& sink, bool quiet) {
  std::vector<std::string> names;
  for (const auto& e : list_entries(in_path)) names.push_back(e.name);
  std::vector<std::string> picked;
  for (const auto& s : sel) {
    if (const auto* pos = std::get_if<int64_t>(&s)) {
      int64_t n = static_cast<int64_t>(names.size());
      // Negative positions count from the end: with 3 entries, -1 becomes 2 and -3 becomes 0,
      // while -4 becomes -1 and is refused like 3.
      int64_t k = *pos < 0 ? *pos + n : *pos;
      if (k < 0 || k >= n)
        throw vq9::ErrorWithKind<std::out_of_range>("IndexError", "list index out of range", vq9::ErrorCode::kUsage);
      picked.push_back(names[static_cast<size_t>(k)]);
    } else {
      // A name is not looked up here; extract throws for one that no entry has.
      picked.push_back(std::get<std::string>(s));
    }
  }
  vq9::TempDir tmp("satchel_");
  std::vector<std::string> paths;
  for (const auto& n : picked) {
    extract(in_path, tmp.path().string(), &n, sink, true);
    paths.push_back((tmp.path() / fs::path(n)).string());
  }
  // create reads the restored files from tmp, so the folder has to live until this call returns.
  create(out_path, paths, sink, quiet);
  return picked;
}

std::string verify(const std::string& path, vq9::Sink& sink) {
  vq9::TempDir tmp("vq9b");
  Opened b = open_bundle(path);
  extract(path, tmp.path().string(), nullptr, sink, true);
  // Reached only if extract threw for no entry; a bundle without entries reports 0.
  return std::to_string(b.manifest.size()) + " entries byte-exact";
}

namespace {
// Default arguments are not part of a function's type, so extract cannot be registered directly.
// This wrapper fixes them: all entries, with progress lines.
std::vector<std::string> extract_for_pipeline(const std::string& path, const std::string& outdir, vq9::Sink& sink) {
  return extract(path, outdir, nullptr, sink, false);
}
}  // namespace

void register_with_pipeline() { vq9::set_bundle_extractor(&extract_for_pipeline); }

}  // namespace satchel
