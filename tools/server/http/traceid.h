// Trace ids for answers: random (version 4) UUIDs in their usual text form,
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx". The randomness comes from the kernel in blocks kept
// per thread, so a request does not pay a system call for its id. Any thread.
#pragma once

#include <string>

namespace kserver {

class TraceId
{
public:
    static std::string next();
};

}  // namespace kserver
