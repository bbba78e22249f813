// The host process's allocator policy, set once when the first runtime opens.
//
// glibc maps a block of its own for every allocation above its mmap threshold, and
// raises that threshold (up to 32 MiB) to the size of each such block that is freed.
// After the first big block of a configuration sync went back (a document text, its
// index, the store's text puts: 1 to 20 MB each), the next ones therefore come from the
// heap, where freeing them seldom returns the memory to the system, and a sync's phases
// add up in the resident size instead of following each other. A fixed threshold keeps
// every block of 1 MiB and more mapped on its own: a full sync of 100,000 modules then
// peaks at about 3 times its document instead of 5. A threshold the user set for glibc
// (MALLOC_MMAP_THRESHOLD_ or the glibc.malloc.mmap_threshold tunable) is left as it is.
#pragma once

namespace khost {

void applyAllocatorPolicy();

}  // namespace khost
