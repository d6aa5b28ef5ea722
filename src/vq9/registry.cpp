#include "vq9/registry.h"

#include "codecs/authtrail.h"
#include "codecs/colgrid/colgrid.h"
#include "codecs/linetide.h"


namespace vq9 {

namespace {
CodecFactory& override_factory() {
  static CodecFactory factory;
  return factory;
}
}  // namespace

void set_codec_override(CodecFactory factory) { override_factory() = std::move(factory); }

std::unique_ptr<Codec> make_codec(const std::string& domain, const CodecOptions& options) {
  if (override_factory()) {
    if (auto codec = override_factory()(domain, options)) return codec;
  }
  if (domain == "ssh") return std::make_unique<authtrail::Authtrail>(options.template_csv);
  if (domain == "log") return std::make_unique<linetide::Linetide>();
  if (domain == "qcolumnar") {
    auto codec = std::make_unique<colgrid::QueryableColumnar>(options.delimiter, options.row_group, options.bloom,
                                                              options.quote_aware);
    codec->block_backend = options.block_backend;
    return codec;
  }
  static const char* later[] = {"json", "osm", "columnar", "vcf", "jsondoc",
                                "qjson", "qjson2", "dicom", "embed"};
  for (const char* name : later)
    if (domain == name) throw CodecUnavailable(domain);
  throw std::invalid_argument("unknown domain: " + domain);
}

}  // namespace vq9
