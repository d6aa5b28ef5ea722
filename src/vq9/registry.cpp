#include "vq9/registry.h"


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
  static const char* later[] = {"ssh", "log", "json", "osm", "columnar", "vcf", "jsondoc", "qcolumnar",
                                "qjson", "qjson2", "dicom", "embed"};
  for (const char* name : later)
    if (domain == name) throw CodecUnavailable(domain);
  throw std::invalid_argument("unknown domain: " + domain);
}

}  // namespace vq9
