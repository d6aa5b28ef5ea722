// The codec descriptor table: every fact about a codec that the rest of the
// system needs (its domain name and container id byte, whether it encodes
// line chunks or keeps a queryable layout, where automatic selection and the
// URL fetch consider it, the settings it takes and how to build it) stands
// in one entry of codec_table.cpp. The registry, the container names, info,
// automatic selection, fetch and the command line all read it.
//
// Adding a codec: its folder, one entry with its factory, its tests (its
// corpus files in tests/unit/vq9/codec_properties_test.cpp). A codec the
// readers query in place implements QueryableCodec (common/queryable.h),
// whose operations the readers ask instead of the domain name, and its
// entry sets `queryable`, `in_place` and `input_name`.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.h"

namespace vq9 {

// The settings a caller may hand the registry. A codec reads only the ones
// its descriptor names in `options`; the registry resets the others to their
// defaults before calling the factory.
struct CodecOptions {
  std::optional<std::string> template_csv{};  // CodecOption::TEMPLATES
  std::string delimiter = ",";                // CodecOption::DELIMITER
  bool quote_aware = false;                   // CodecOption::QUOTE_AWARE
  std::optional<int64_t> row_group{};         // CodecOption::ROW_GROUP
  bool bloom = false;                         // CodecOption::BLOOM
  std::string block_backend = "auto";         // CodecOption::BLOCK_BACKEND (set by the registry)
  std::optional<bool> header{};               // CodecOption::HEADER: the first line is a header (nullopt: detected)

  bool operator==(const CodecOptions&) const = default;
};

// Which CodecOptions fields a codec takes (a bit set).
enum CodecOption : unsigned {
  TEMPLATES = 1u << 0,
  DELIMITER = 1u << 1,
  QUOTE_AWARE = 1u << 2,
  ROW_GROUP = 1u << 3,
  BLOOM = 1u << 4,
  BLOCK_BACKEND = 1u << 5,
  HEADER = 1u << 6,
};

// The settings of any option record with some of CodecOptions' field names
// (the pipeline's, the benchmark's, the selection's): one place copies them.
template <typename O>
CodecOptions codec_options_of(const O& o) {
  CodecOptions c;
  if constexpr (requires { c.template_csv = o.template_csv; }) c.template_csv = o.template_csv;
  if constexpr (requires { c.delimiter = o.delimiter; }) c.delimiter = o.delimiter;
  if constexpr (requires { c.quote_aware = o.quote_aware; }) c.quote_aware = o.quote_aware;
  if constexpr (requires { c.row_group = o.row_group; }) c.row_group = o.row_group;
  if constexpr (requires { c.bloom = o.bloom; }) c.bloom = o.bloom;
  if constexpr (requires { c.block_backend = o.block_backend; }) c.block_backend = o.block_backend;
  if constexpr (requires { c.header = o.header; }) c.header = o.header;
  return c;
}

// A URL path suffix that names the codec for the fetch command, and the
// delimiter it implies when the user gave none (empty: the default ",").
struct UrlSuffix {
  std::string_view suffix;
  std::string_view delimiter;
};

using CodecMaker = std::unique_ptr<Codec> (*)(const CodecOptions& options);

struct CodecDescriptor {
  std::string_view domain;
  int id = 0;  // the container's codec id byte
  // Families of the structural sniff whose candidates include this codec
  // (see select.h); empty: never chosen automatically.
  std::span<const std::string_view> families{};
  // When set, the codec is a candidate only if the file's head holds this text.
  std::string_view sniff_hint{};
  bool streamable = false;                    // encodes line chunks (framed containers, URL streaming)
  bool queryable = false;                     // its layout is kept over a smaller raw fallback when asked
  bool in_place = false;                      // the readers open its whole-file container and query it
                                              // through its QueryableCodec operations (common/queryable.h);
                                              // it has a bounded-memory encoder (encode_streaming)
  std::string_view input_name{};              // in-place codecs: the kind of text it stores ("CSV"), for
                                              // the readers' advice on a file they cannot open
  std::span<const UrlSuffix> url_suffixes{};  // matched after a final ".gz" is dropped
  std::string_view content_type{};            // a Content-Type holding this text names the codec
  unsigned options = 0;                       // CodecOption bits
  CodecMaker factory = nullptr;               // nullptr: not part of this build yet
};

// The table in codec-id order.
std::span<const CodecDescriptor> codec_table();
const CodecDescriptor* find_codec(std::string_view domain);
const CodecDescriptor* find_codec(int id);

// Views of the table.
// Codec id of a domain; nothing for a name outside the table.
std::optional<int> codec_id(std::string_view domain);
// Codec id -> domain name.
std::optional<std::string> id_domain(int id);
// The domain names in codec-id order (the command line's choices).
std::vector<std::string> codec_domains();
bool is_streamable(std::string_view domain);
// Sorted list of the streamable domains.
const std::vector<std::string>& streamable_domains();
bool is_queryable_domain(std::string_view domain);
bool is_in_place_domain(std::string_view domain);
// The in-place domains joined by "/" ("qcolumnar/qjson"), for the texts
// that name what the readers open.
const std::string& in_place_domain_list();
// The domains whose codec takes `option`, joined by "/".
std::string domains_taking(CodecOption option);

}  // namespace vq9
