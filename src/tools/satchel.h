// Bundles: many files in one container. Every input goes through the
// verified pipeline on its own (codec choice with the query policy, the
// verify-before-write gate, the integrity trailer); the inner containers are
// stored side by side in one stream set ("e0", "e1", ...) followed by an
// xz-compressed JSON manifest, so any entry restores without the others and
// is checked twice: by its own trailer and by the manifest's SHA-256.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/sink.h"
#include "vq9/container.h"
#include "vq9/streamset.h"

namespace satchel {

// The codec id byte of a bundle container.
inline constexpr int BUNDLE_ID = vq9::BUNDLE_ID;

struct Entry {
  std::string name;
  uint64_t size = 0;
  std::string sha256;  // lower-case hex of the input's bytes
  std::string codec;   // the domain selection chose ("log" when it failed)
  uint64_t vq9_bytes = 0;

  nlohmann::ordered_json to_json() const;
};

// The name a path gets inside a bundle: relative to the working folder with
// "/" separators, or its last component when it lies outside that folder.
std::string entry_name(const std::string& path);

// Packs `inputs` into a bundle at `out_path` (replaced whole, only once every
// input went through) and returns the manifest. Reports each entry and the
// summary on `sink` unless quiet; the gate's refusal line goes out in any
// case and is followed by vq9::Refusal. A missing input is a FileError
// naming it.
std::vector<Entry> create(const std::string& out_path, const std::vector<std::string>& inputs, vq9::Sink& sink,
                          bool quiet = false);

struct Opened {
  std::vector<Entry> manifest;
  vq9::StreamMap streams;
};

// Reads a bundle and its manifest; VQ9Error for anything that is not one.
Opened open_bundle(const std::string& path);

std::vector<Entry> list_entries(const std::string& path);

// Restores every entry (or those named `entry`) under `outdir`, each through
// the pipeline's decompress (its trailer checked) and then against the
// manifest's digest. Entry paths that would leave `outdir` (by "..", an
// absolute name or a symbolic link) and two different entries with one
// destination are refused before anything is written; a nested bundle is
// refused. Returns the written paths.
std::vector<std::string> extract(const std::string& path, const std::string& outdir, const std::string* entry,
                                 vq9::Sink& sink, bool quiet = false);

// A selector of subset: a position (negative: from the end) or an entry name.
using Selector = std::variant<int64_t, std::string>;

// A new bundle of the selected entries, each compressed anew. Returns the
// selected names in selection order.
std::vector<std::string> subset(const std::string& in_path, const std::string& out_path,
                                const std::vector<Selector>& sel, vq9::Sink& sink, bool quiet = false);

// Restores every entry into a private folder with both checks; returns
// "<n> entries byte-exact" or throws.
std::string verify(const std::string& path, vq9::Sink& sink);

// Lets the pipeline's decompress restore bundles (codec id 12) with extract.
void register_with_pipeline();

// satchel's command line; returns the exit status.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace satchel
