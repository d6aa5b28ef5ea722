// The xz dictionary fitted to the data: a dictionary larger than the input
// finds no further matches, so the smallest power of two of 4 KiB or more
// that covers the input (never above the preset's own size) gives the same
// kind of stream while sparing the encoder and every decoder the tables of
// a large one.
#pragma once

#include <cstdint>

namespace vq9 {

// `preset_dictionary` is the size the preset chose (a power of two for
// every preset), `size` the number of bytes to be coded.
constexpr uint32_t fitted_xz_dictionary(uint32_t preset_dictionary, uint64_t size) {
  uint64_t dict = 4096;
  while (dict < size && dict < preset_dictionary) dict <<= 1;
  return dict < preset_dictionary ? static_cast<uint32_t>(dict) : preset_dictionary;
}

}  // namespace vq9
