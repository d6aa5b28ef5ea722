#include "common/heap.h"

#include <malloc.h>

namespace vq9 {

void bound_heap_growth() {
  // A fixed threshold also stops the allocator from adjusting it.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace vq9
