// The library's process-wide background pool "KPellix" and the one way every part of
// the library hands it work.
#pragma once

#include <functional>

namespace applib {
class KThreadPool;
}

// The pool, created on first use with QThread::idealThreadCount() workers and a 1000 ms
// expiry; it lives until process exit.
applib::KThreadPool* threadPool();

// Runs `job` once on the pool unless the pool has been shut down; false when it will not
// run: the pool was shut down, or no worker exists and none could be created (no memory
// left for a thread). A job holds weak references to what it works on and does nothing
// when they are gone; what it throws is dropped with its result.
bool postToPool(std::function<void()> job);
