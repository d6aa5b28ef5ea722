/*
 * Holds the constant table that ties each codec's name and id to its traits and factory, and
 * answers lookups by scanning it. Name, id and trait queries all go through the two find_codec()
 * overloads, while the list functions walk the table and keep its order unless they sort. Nothing
 * changes the table after start-up, so returned pointers and spans stay valid for the whole run. A
 * new entry therefore shows up in all the lookups and lists without further edits.
 */
#include "vq9/codec_table.h"

#include <algorithm>
#include <array>

#include "codecs/authtrail/authtrail.h"
#include "codecs/colgrid/colgrid.h"
#include "codecs/docweave/docweave.h"
#include "codecs/genomix/genomix.h"
#include "codecs/keyloom/keyloom.h"
#include "codecs/linetide/linetide.h"
#include "codecs/mapfold/mapfold.h"
#include "codecs/radiant/radiant.h"
#include "codecs/shapeloom/shapeloom.h"
#include "codecs/tabula/tabula.h"
#include "codecs/treeshred/treeshred.h"
#include "codecs/vecpack/vecpack.h"

namespace vq9 {

namespace {

// Families of the structural sniff (select.h).
constexpr std::string_view LOG_FAMILY[] = {"log"};
// Descriptors hold spans, which point at these arrays without copying them, so the arrays need
// static storage. A family may be shared: "ndjson" leads to both json and jsondoc.
constexpr std::string_view NDJSON_FAMILY[] = {"ndjson"};
constexpr std::string_view TABLE_FAMILY[] = {"table"};
constexpr std::string_view VCF_FAMILY[] = {"vcf"};
constexpr std::string_view JSONDOC_FAMILIES[] = {"ndjson", "jsondoc"};
constexpr std::string_view DICOM_FAMILY[] = {"dicom"};
constexpr std::string_view EMBED_FAMILY[] = {"embed"};

constexpr UrlSuffix JSON_SUFFIXES[] = {{".ndjson", ""}, {".jsonl", ""}};
constexpr UrlSuffix LOG_SUFFIXES[] = {{".log", ""}};
constexpr UrlSuffix TABLE_SUFFIXES[] = {{".tsv", ""}, {".csv", ""}};
constexpr UrlSuffix VCF_SUFFIXES[] = {{".vcf", ""}};

// The factories share one signature so that the table can store them as plain function pointers.
// Each passes on just the settings its constructor takes; an option it uses must also be named in
// the entry's options bits, or the registry resets it beforehand.
std::unique_ptr<Codec> make_ssh(const CodecOptions& o) {
  return std::make_unique<authtrail::Authtrail>(o.template_csv);
}

std::unique_ptr<Codec> make_log(const CodecOptions&) { return std::make_unique<linetide::Linetide>(); }

std::unique_ptr<Codec> make_json(const CodecOptions&) { return std::make_unique<treeshred::ShredDeriveJSON>(); }

std::unique_ptr<Codec> make_osm(const CodecOptions&) { return std::make_unique<mapfold::ColumnarOSM>(); }

std::unique_ptr<Codec> make_columnar(const CodecOptions& o) {
  return std::make_unique<tabula::ColumnarDelimited>(o.delimiter, o.quote_aware);
}

std::unique_ptr<Codec> make_vcf(const CodecOptions&) { return std::make_unique<genomix::Genomix>(); }

std::unique_ptr<Codec> make_dicom(const CodecOptions&) { return std::make_unique<radiant::Radiant>(); }

std::unique_ptr<Codec> make_jsondoc(const CodecOptions&) { return std::make_unique<docweave::JSONDoc>(); }

std::unique_ptr<Codec> make_embed(const CodecOptions&) { return std::make_unique<vecpack::Vecpack>(); }

// The arguments are positional and bloom and quote_aware are both bool, so swapping them would
// still compile. The block backend is among this codec's options but is not passed here, because
// the registry sets it.
std::unique_ptr<Codec> make_qcolumnar(const CodecOptions& o) {
  return std::make_unique<colgrid::QueryableColumnar>(o.delimiter, o.row_group, o.bloom, o.quote_aware, o.header);
}

std::unique_ptr<Codec> make_qjson(const CodecOptions& o) {
  return std::make_unique<keyloom::QueryableJSON>(o.row_group);
}

// Differs from qjson in the table too: it is marked queryable but not in_place, so the in-place
// list leaves it out.
std::unique_ptr<Codec> make_qjson2(const CodecOptions& o) {
  return std::make_unique<shapeloom::MultiTemplateJSON>(o.row_group);
}

// Codecs whose factory is nullptr are named by the format but not part of
// this build yet: asking for one raises CodecUnavailable.
const CodecDescriptor TABLE[] = {
    {.domain = "ssh",
     .id = 0,
     .families = LOG_FAMILY,
     .sniff_hint = "sshd[",
     .streamable = true,
     .options = TEMPLATES,
     .factory = make_ssh},
    {.domain = "json",
     .id = 1,
     .families = NDJSON_FAMILY,
     .streamable = true,
     .url_suffixes = JSON_SUFFIXES,
     .content_type = "ndjson",
     .factory = make_json},
    {.domain = "osm", .id = 2, .factory = make_osm},
    {.domain = "log",
     .id = 3,
     .families = LOG_FAMILY,
     .streamable = true,
     .url_suffixes = LOG_SUFFIXES,
     .factory = make_log},
    {.domain = "columnar",
     .id = 4,
     .families = TABLE_FAMILY,
     .streamable = true,
     .url_suffixes = TABLE_SUFFIXES,
     .content_type = "csv",
     .options = DELIMITER | QUOTE_AWARE,
     .factory = make_columnar},
    {.domain = "vcf",
     .id = 5,
     .families = VCF_FAMILY,
     .streamable = true,
     .url_suffixes = VCF_SUFFIXES,
     .factory = make_vcf},
    {.domain = "jsondoc", .id = 6, .families = JSONDOC_FAMILIES, .factory = make_jsondoc},
    {.domain = "qcolumnar",
     .id = 7,
     .families = TABLE_FAMILY,
     .queryable = true,
     .in_place = true,
     .input_name = "CSV",
     .options = DELIMITER | QUOTE_AWARE | ROW_GROUP | BLOOM | BLOCK_BACKEND | HEADER,
     .factory = make_qcolumnar},
    {.domain = "qjson",
     .id = 8,
     .queryable = true,
     .in_place = true,
     .input_name = "NDJSON",
     .options = ROW_GROUP | BLOCK_BACKEND,
     .factory = make_qjson},
    {.domain = "dicom", .id = 9, .families = DICOM_FAMILY, .factory = make_dicom},
    {.domain = "embed", .id = 10, .families = EMBED_FAMILY, .factory = make_embed},
    {.domain = "qjson2", .id = 11, .queryable = true, .options = ROW_GROUP | BLOCK_BACKEND, .factory = make_qjson2},
};

}  // namespace

std::span<const CodecDescriptor> codec_table() { return TABLE; }

// The comparison is exact and case-sensitive. The result points into the table, so callers must
// not free it, and they have to test for nullptr, which also comes back for "auto".
const CodecDescriptor* find_codec(std::string_view domain) {
  for (const auto& d : TABLE)
    if (d.domain == domain) return &d;
  return nullptr;
}

// Compares the id field instead of using the id as an index, so negative or unknown ids simply
// give nullptr and the lookup does not depend on the order of entries.
const CodecDescriptor* find_codec(int id) {
  for (const auto& d : TABLE)
    if (d.id == id) return &d;
  return nullptr;
}

// An optional is needed because 0 is a real id, that of ssh, and could not also mean "not found".
std::optional<int> codec_id(std::string_view domain) {
  const CodecDescriptor* d = find_codec(domain);
  return d ? std::optional<int>(d->id) : std::nullopt;
}

std::optional<std::string> id_domain(int id) {
  const CodecDescriptor* d = find_codec(id);
  return d ? std::optional<std::string>(d->domain) : std::nullopt;
}

// Builds a fresh vector on each call, so a caller may extend its copy, as the parser does with
// "auto".
std::vector<std::string> codec_domains() {
  std::vector<std::string> out;
  for (const auto& d : TABLE) out.emplace_back(d.domain);
  return out;
}

const std::vector<std::string>& streamable_domains() {
  // Filtered and sorted once, on the first call. The table yields ssh, json, log, columnar, vcf,
  // which becomes columnar, json, log, ssh, vcf.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& d : TABLE)
      if (d.streamable) n.emplace_back(d.domain);
    std::sort(n.begin(), n.end());
    return n;
  }();
  return names;
}

// A name outside the table counts as not streamable rather than as an error; the two predicates
// below treat it the same way.
bool is_streamable(std::string_view domain) {
  const CodecDescriptor* d = find_codec(domain);
  return d && d->streamable;
}

// Wider than the in-place test: qcolumnar, qjson and qjson2 pass here, but only the first two pass
// is_in_place_domain().
bool is_queryable_domain(std::string_view domain) {
  const CodecDescriptor* d = find_codec(domain);
  return d && d->queryable;
}

bool is_in_place_domain(std::string_view domain) {
  const CodecDescriptor* d = find_codec(domain);
  return d && d->in_place;
}

namespace {

template <typename Keep>
std::string joined_domains(Keep keep) {
  std::string out;
  for (const auto& d : TABLE) {
    if (!keep(d)) continue;
    // The separator goes in front of each kept name except the first, so one match has no slash
    // and no match gives an empty string.
    if (!out.empty()) out += '/';
    out += d.domain;
  }
  return out;
}

}  // namespace

const std::string& in_place_domain_list() {
  // Cached because the filter never varies, which also makes it possible to return a reference.
  static const std::string list = joined_domains([](const CodecDescriptor& d) { return d.in_place; });
  return list;
}

// Returned by value since the text depends on the option. ROW_GROUP gives "qcolumnar/qjson/qjson2"
// and QUOTE_AWARE gives "columnar/qcolumnar".
std::string domains_taking(CodecOption option) {
  return joined_domains([option](const CodecDescriptor& d) { return (d.options & option) != 0; });
}

}  // namespace vq9
