// The library's process-wide background pool "KPellix" and the one way every part of
// the library hands it work.
#pragma once

#include <functional>
#include <future>

namespace applib {
class KThreadPool;
}

// The pool, created on first use with QThread::idealThreadCount() workers and a 1000 ms
// expiry; it lives until process exit.
applib::KThreadPool* threadPool();

// Runs `job` once on the pool unless the pool has been shut down. Callers drop the
// future; a job holds weak references to what it works on and does nothing when they
// are gone.
std::future<void> postToPool(std::function<void()> job);
