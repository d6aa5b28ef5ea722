#include "codecs/keystone/keystone_records.h"

#include <lzma.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>

#include "common/errors.h"
#include "common/xz_encode.h"

namespace keystone {

namespace {

int64_t need_int(const FieldValue& value, std::string_view field_type) {
  if (const auto* v = std::get_if<int64_t>(&value)) return *v;
  throw std::invalid_argument(std::string(field_type) + " value must be an integer, not text");
}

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
  if (over) *over = false;
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_ret r = lzma_auto_decoder(&strm, XZ_DECODE_MEMLIMIT, LZMA_CONCATENATED);
  if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
  if (r != LZMA_OK) throw vq9::KindError("LZMAError", "Internal error");
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&strm, lzma_end);

  // One byte past the cap is room enough to see that the data decodes to more.
  const uint64_t limit = max_out == UINT64_MAX ? max_out : max_out + 1;
  Bytes out;
  size_t produced = 0;
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= limit) {
        if (!over) throw vq9::KindError("LZMAError", "Decompressed data exceeds " + std::to_string(max_out) + " bytes");
        *over = true;
        return out;
      }
      uint64_t next = std::min<uint64_t>(std::max<uint64_t>(uint64_t{out.size()} * 2, 1 << 16), limit);
      out.resize(static_cast<size_t>(next));
    }
    strm.next_out = reinterpret_cast<uint8_t*>(out.data()) + produced;
    strm.avail_out = out.size() - produced;
    r = lzma_code(&strm, LZMA_FINISH);
    produced = out.size() - strm.avail_out;
    if (r == LZMA_STREAM_END) break;
    if (r == LZMA_OK) continue;
    // With all input given, a stall with room left means the data ended early.
    if (r == LZMA_BUF_ERROR && strm.avail_out > 0)
      throw vq9::KindError("LZMAError", "Compressed data ended before the end-of-stream marker was reached");
    if (r == LZMA_BUF_ERROR) continue;
    switch (r) {
      case LZMA_MEM_ERROR:
        throw std::bad_alloc();
      case LZMA_MEMLIMIT_ERROR:
        throw vq9::KindError("LZMAError", "Memory usage limit was reached");
      case LZMA_FORMAT_ERROR:
        throw vq9::KindError("LZMAError", "Input format not supported by decoder");
      case LZMA_OPTIONS_ERROR:
        throw vq9::KindError("LZMAError", "Invalid or unsupported options");
      default:
        throw vq9::KindError("LZMAError", "Corrupt input data");
    }
  }
  if (produced > max_out && over) {
    *over = true;
  } else if (produced > max_out) {
    throw vq9::KindError("LZMAError", "Decompressed data exceeds " + std::to_string(max_out) + " bytes");
  }
  out.resize(produced);
  return out;
}

}  // namespace keystone
