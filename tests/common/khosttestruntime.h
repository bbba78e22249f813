// The host runtime a test drives: the one its application object owns (the test main
// of khosttestmain.h opens it on a temporary home), else one made for the test process.
// It stays the same object when a test closes it and opens it on another home.
// Main thread only.
#pragma once

#include <khost/hostruntime.h>
#include "khosttestruntime.h"

namespace khosttest {

inline khost::HostRuntime& runtime()
{
    // Made once: the open runtime at the first call, else a closed one of our own that
    // lives until the process ends.
    static khost::HostRuntime* const runtime =
        khost::HostRuntime::current() ? khost::HostRuntime::current() : new khost::HostRuntime;
    return *runtime;
}

}  // namespace khosttest
