// Drops the TCP connection that carries a request, without any answer, for the "close"
// fault. The HTTP library does not hand its socket to handlers, so the descriptor is
// found by the request's local and remote ports.
#pragma once

namespace httplib {
struct Request;
}

namespace kserver {

class ConnectionCloser
{
public:
    // True when the connection was found and shut down.
    static bool closeWithoutAnswer(const httplib::Request& request);
};

}  // namespace kserver
