/*
 * Fixes glibc's mmap threshold at most once per process, and leaves it alone when the environment
 * names one; without glibc the call does nothing.
 */
#include "kallocatorpolicy.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace khost {

namespace {

constexpr int kMmapThreshold = 1024 * 1024;

}  // namespace

void applyAllocatorPolicy()
{
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [] {
        const char* tunables = std::getenv("GLIBC_TUNABLES");
        // Returning early still completes the once flag, so later changes to the environment have
        // no effect.
        if (std::getenv("MALLOC_MMAP_THRESHOLD_") ||
            (tunables && std::strstr(tunables, "glibc.malloc.mmap_threshold")))
            return;
        ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    });
#endif
}

}  // namespace khost
