// KHOST_EXPORT marks what libkhost.so exports: the host API and the public part of the
// reference runtime, the declarations of the installed headers. Everything else of the
// runtime is built with hidden visibility and stays inside the library. On its own
// declarations a host sees the same default visibility, so type information of the
// exported interfaces is shared across the library boundary.
#pragma once

// KHOST_NO_EXPORT keeps one member of an exported class inside the library (one that
// hands out an internal class).
#if defined(__GNUC__) || defined(__clang__)
#define KHOST_EXPORT __attribute__((visibility("default")))
#define KHOST_NO_EXPORT __attribute__((visibility("hidden")))
#else
#define KHOST_EXPORT
#define KHOST_NO_EXPORT
#endif
