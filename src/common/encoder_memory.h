// Memory for the working tables of LZMA encoders.
//
// An encoder's match-finder tables are tens of MiB for large presets. Taken
// from the C allocator they are fresh zero-page mappings whose pages fault
// one at a time as the encoder reaches them, and a page that is read before
// it is written faults twice (the second time with a TLB flush on every CPU
// running the process). This allocator hands out large blocks with all their
// pages already present and small ones from malloc; liblzma clears whatever
// it needs cleared itself when an allocator is given, so the encoder's output
// does not depend on it.
#pragma once

#include <lzma.h>

namespace vq9 {

// For the `allocator` field of an lzma_stream or the allocator argument of
// the one-call encoders. Thread-safe; it keeps no memory between calls.
const lzma_allocator* encoder_allocator();

// Makes every C allocation of 1 MiB or more a mapping of its own that goes
// back to the system when freed (the size from which encoder_allocator()
// maps its blocks too). The allocator otherwise raises that limit as large
// buffers come and go and keeps freed ones in per-thread heaps, so a job
// that streams gigabytes through many large, short-lived buffers ends with
// far more resident memory than the same job over a small input.
// Process-wide; called by the streaming encoders before they start.
void bound_heap_growth();

}  // namespace vq9
