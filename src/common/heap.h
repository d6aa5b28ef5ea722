// Heap settings of long bounded-memory jobs.
#pragma once

namespace vq9 {

// Makes every allocation of 1 MiB or more a mapping of its own that goes
// back to the system when freed. The allocator otherwise raises that limit
// as large buffers come and go and keeps freed ones in per-thread heaps, so
// a job that streams gigabytes through many large, short-lived buffers ends
// with far more resident memory than the same job over a small input.
// Process-wide; called by the streaming encoders before they start.
void bound_heap_growth();

}  // namespace vq9
