/*
 * Turns a domain name into a fresh codec: an installed override is asked first, then the codec
 * table's entry supplies the factory. Opening for in-place queries takes the same path, then
 * narrows the result to its query interface.
 */
#include "vq9/registry.h"

namespace vq9 {

namespace {

CodecFactory& override_factory() {
  static CodecFactory factory;
  return factory;
}

// The options a codec takes, the others at their defaults.
CodecOptions own_options(const CodecOptions& given, unsigned taken) {
  // An option outside `taken` is dropped silently, not refused: with only DELIMITER set, a given
  // `bloom` never reaches the factory.
  CodecOptions o;
  if (taken & TEMPLATES) o.template_csv = given.template_csv;
  if (taken & DELIMITER) o.delimiter = given.delimiter;
  if (taken & QUOTE_AWARE) o.quote_aware = given.quote_aware;
  if (taken & ROW_GROUP) o.row_group = given.row_group;
  if (taken & BLOOM) o.bloom = given.bloom;
  if (taken & BLOCK_BACKEND) o.block_backend = given.block_backend;
  if (taken & HEADER) o.header = given.header;
  return o;
}

}  // namespace

// An empty factory removes the override, since make_codec tests it before calling.
void set_codec_override(CodecFactory factory) { override_factory() = std::move(factory); }

std::unique_ptr<Codec> make_codec(const std::string& domain, const CodecOptions& options) {
  if (override_factory()) {
    // Runs before the table lookup, so an override gets the caller's options unfiltered and can
    // serve names the table lacks.
    if (auto codec = override_factory()(domain, options)) return codec;
  }
  const CodecDescriptor* d = find_codec(domain);
  if (!d) throw std::invalid_argument("unknown domain: " + domain);
  if (!d->factory) throw CodecUnavailable(domain);
  CodecOptions own = own_options(options, d->options);
  std::unique_ptr<Codec> codec = d->factory(own);
  if (d->options & BLOCK_BACKEND) codec->block_backend = own.block_backend;
  return codec;
}

std::unique_ptr<QueryableCodec> open_in_place(const CodecDescriptor& descriptor) {
  if (!descriptor.in_place) return nullptr;
  // Throws as make_codec does when the codec is unavailable; nullptr covers only the descriptor's
  // flag and a failed cast.
  std::unique_ptr<Codec> codec = make_codec(std::string(descriptor.domain));
  auto* queryable = dynamic_cast<QueryableCodec*>(codec.get());
  // `codec` still owns the object here and frees it; release comes only after the cast succeeded.
  if (!queryable) return nullptr;
  (void)codec.release();
  return std::unique_ptr<QueryableCodec>(queryable);
}

}  // namespace vq9
