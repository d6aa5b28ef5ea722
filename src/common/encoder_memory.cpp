#include "common/encoder_memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vq9 {

namespace {

// Blocks from this size on are mappings of their own: populated at once by
// the encoder allocator, left to fault in under bound_heap_growth().
constexpr size_t MAPPED_MIN = size_t{1} << 20;
// The block's mapping length sits in front of it; the offset keeps the
// block aligned for any type.
constexpr size_t HEADER = 64;
constexpr uint64_t MAPPED_TAG = 0x76713945'6e63'6d6dULL;

struct Header {
  uint64_t tag;
  size_t length;  // of the whole mapping, header included
};
static_assert(sizeof(Header) <= HEADER);

void* allocate(void*, size_t nmemb, size_t size) {
  if (size != 0 && nmemb > SIZE_MAX / size) return nullptr;
  const size_t n = nmemb * size;
  if (n < MAPPED_MIN) {
    // A header for small blocks too, so that free() can tell the kinds apart.
    auto* p = static_cast<unsigned char*>(std::malloc(n + HEADER));
    if (!p) return nullptr;
    Header h{0, 0};
    std::memcpy(p, &h, sizeof h);
    return p + HEADER;
  }
  if (n > SIZE_MAX - HEADER) return nullptr;
  const size_t length = n + HEADER;
  void* m = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  auto* p = static_cast<unsigned char*>(m);
  Header h{MAPPED_TAG, length};
  std::memcpy(p, &h, sizeof h);
  return p + HEADER;
}

void release(void*, void* ptr) {
  if (!ptr) return;
  auto* p = static_cast<unsigned char*>(ptr) - HEADER;
  Header h;
  std::memcpy(&h, p, sizeof h);
  if (h.tag == MAPPED_TAG)
    ::munmap(p, h.length);
  else
    std::free(p);
}

const lzma_allocator ALLOCATOR{allocate, release, nullptr};

}  // namespace

const lzma_allocator* encoder_allocator() { return &ALLOCATOR; }

void bound_heap_growth() {
  // A fixed threshold also stops the allocator from adjusting it.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(MAPPED_MIN));
}

}  // namespace vq9
