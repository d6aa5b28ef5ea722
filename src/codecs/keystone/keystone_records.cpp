/*
 * Encodes typed field values into bytes, and compresses and decompresses whole xz buffers.
 * encode_records walks the records and specs and hands each value to append_field, which picks the
 * encoding by the text of the field type. Both delta types go through append_delta, which carries
 * the previous value in a DeltaState from field to field and from record to record. The two xz
 * functions share nothing with the field code; they translate decoder and encoder failures into
 * the toolkit's own errors.
 */
#include "codecs/keystone/keystone_records.h"

#include <lzma.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>

#include "common/bounded_decode.h"
#include "common/errors.h"
#include "common/xz_encode.h"

namespace keystone {

namespace {

int64_t need_int(const FieldValue& value, std::string_view field_type) {
  if (const auto* v = std::get_if<int64_t>(&value)) return *v;
  throw std::invalid_argument(std::string(field_type) + " value must be an integer, not text");
}

// The slot moves only after the subtraction has succeeded, so a refused delta leaves the chain as
// it was. Starting from 0, the values 100, 103, 101 are written as 100, 3, -2.
void append_delta(Bytes& out, int64_t value, int64_t& slot) {
  int64_t delta;
  if (__builtin_sub_overflow(value, slot, &delta)) throw std::invalid_argument("delta out of range");
  slot = value;
  append_signed_varint(out, delta);
}

}  // namespace

void append_field(Bytes& out, const FieldValue& value, std::string_view field_type, DeltaState* state) {
  if (field_type == ENUM || field_type == VOCAB_ID || field_type == VARINT) {
    int64_t v = need_int(value, field_type);
    if (v < 0) throw std::invalid_argument("negative value for an unsigned varint: " + std::to_string(v));
    append_varint(out, static_cast<uint64_t>(v));
  } else if (field_type == FIXED_INT) {
    int64_t v = need_int(value, field_type);
    if (v < 0 || v > 0xFFFFFFFFLL)
      throw std::invalid_argument("FIXED_INT value out of range 0 to 4294967295: " + std::to_string(v));
    // Lowest byte first: 258 becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  } else if (field_type == DELTA_INT || field_type == TIMESTAMP_DELTA) {
    int64_t v = need_int(value, field_type);
    if (!state) throw std::invalid_argument(std::string(field_type) + " needs a delta state");
    append_delta(out, v, field_type == DELTA_INT ? state->delta_key : state->ts_key);
  } else if (field_type == RAW_BYTES) {
    const auto* s = std::get_if<std::string>(&value);
    if (!s) throw std::invalid_argument("RAW_BYTES value must be text or bytes, not an integer");
    out += *s;
    out += '\0';
  } else {
    throw std::invalid_argument("Unknown field type: " + std::string(field_type));
  }
}

Bytes encode_field(const FieldValue& value, std::string_view field_type, DeltaState* state) {
  Bytes out;
  append_field(out, value, field_type, state);
  return out;
}

Bytes encode_records(const std::vector<Record>& records, const std::vector<FieldSpec>& field_specs, DeltaState* state) {
  DeltaState fresh;
  if (!state) state = &fresh;
  static const FieldValue kAbsent = int64_t{0};
  Bytes out;
  for (const Record& record : records) {
    for (const FieldSpec& spec : field_specs) {
      auto it = record.find(spec.name);
      append_field(out, it == record.end() ? kAbsent : it->second, spec.type, state);
    }
  }
  return out;
}

Bytes compress_stream(BytesView data, int preset) {
  auto fail = [](vq9::XzStage stage, lzma_ret) {
    return std::make_exception_ptr(
        vq9::KindError("LZMAError", stage == vq9::XzStage::init ? "Invalid or unsupported options" : "Internal error"));
  };
  return vq9::xz_encode(data, vq9::xz_preset_options(preset), fail);
}

Bytes xz_decompress(BytesView data, uint64_t max_out, bool* over) {
  // Cleared before decoding, so the caller's flag is defined even when the call throws.
  if (over) *over = false;
  vq9::DecodeOptions options;
  options.cap = max_out;
  // Streams one after another, as the xz tool writes them.
  options.concatenated = true;
  options.xz_memlimit = XZ_DECODE_MEMLIMIT;
  try {
    return vq9::bounded_decode(vq9::Compression::kXz, data, options);
  } catch (const vq9::DecodeError& e) {
    if (e.fault() == vq9::DecodeFault::kOverCap) {
      if (!over) throw vq9::KindError("LZMAError", "Decompressed data exceeds " + std::to_string(max_out) + " bytes");
      *over = true;
      return Bytes();
    }
    // Running out of memory says nothing about the data, so it stays apart from LZMAError.
    if (e.fault() == vq9::DecodeFault::kOutOfMemory) throw std::bad_alloc();
    throw vq9::KindError("LZMAError", e.detail());
  }
}

}  // namespace keystone
