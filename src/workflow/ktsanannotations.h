// Happens-before hints for ThreadSanitizer builds. Qt's own mutexes (futex based) and
// event queue are not instrumented, so a hand-over through a queued connection or the
// thread pool is invisible to the sanitizer. The two calls mark such a hand-over: what
// the releasing thread wrote before kpxTsanRelease(p) is visible after kpxTsanAcquire(p).
// Outside sanitizer builds they compile to nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
inline void kpxTsanAcquire(const void* addr)
{
    __tsan_acquire(const_cast<void*>(addr));
}
inline void kpxTsanRelease(const void* addr)
{
    __tsan_release(const_cast<void*>(addr));
}
#else
inline void kpxTsanAcquire(const void*) {}
inline void kpxTsanRelease(const void*) {}
#endif
