// The entropy stage of column blocks: Zstandard frames and raw LZMA2 chunks
// (no .xz container around them; the block header carries the sizes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace columns::entropy {

inline constexpr int E_STORED = 0;
inline constexpr int E_ZSTD = 1;
inline constexpr int E_LZMA2 = 2;

// One Zstandard frame without magic number, content size, checksum or
// dictionary id (the magicless frame format).
std::string zstd_compress(std::string_view data, int level);
// Exactly `size` bytes into `out` from one frame that must fill `data` entirely.
void zstd_decompress(std::string_view data, char* out, size_t size);

// Raw LZMA2 with the preset's settings (0..9), its dictionary capped at the
// input size (at least 4 KiB); see lzma2_dict_size.
std::string lzma2_compress(std::string_view data, int preset);
// Exactly `size` bytes into `out`; the decoder's dictionary is lzma2_dict_size(size).
void lzma2_decompress(std::string_view data, char* out, size_t size);
// The dictionary size both sides use for a payload of `size` bytes:
// max(4096, size) rounded up to a multiple of 4096 (capped at 1.5 GiB).
uint32_t lzma2_dict_size(uint64_t size);

}  // namespace columns::entropy
