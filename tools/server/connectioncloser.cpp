/*
 * Finds the socket behind a request and shuts it down in both directions with linger set to zero.
 * The worker thread's own socket is tried first; otherwise the process's descriptors are scanned
 * for a matching pair of ports. The descriptor stays open for its owner to close.
 */
#include "connectioncloser.h"

#include "connectionworkers.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kserver {

namespace {

// Ports are stored in network order: without ntohs, a little-endian machine would read 8080 as
// 36895. Other families give -1, outside the real range.
int portOf(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

}  // namespace

bool ConnectionCloser::closeWithoutAnswer(const httplib::Request& request)
{
    // On a request worker the socket is known; the search below serves other callers.
    const int current = ConnectionWorkers::currentSocket();
    if (current >= 0) {
        linger hard{1, 0};
        setsockopt(current, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        shutdown(current, SHUT_RDWR);
        return true;
    }
    const long limit = sysconf(_SC_OPEN_MAX);
    // Falls back to 1024 when sysconf gives no limit, and stops at 65535 because each number costs
    // a system call.
    for (int fd = 0; fd < (limit > 0 ? limit : 1024) && fd < 65536; ++fd) {
        sockaddr_storage local{}, peer{};
        socklen_t localLen = sizeof(local), peerLen = sizeof(peer);
        // Fails for files and other non-sockets; getpeername below drops listening sockets, which
        // have no peer.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0)
            continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
            continue;
        if (portOf(local) == request.local_port && portOf(peer) == request.remote_port) {
            // Linger 0 makes the later close a reset; the peer gets no answer at all.
            linger hard{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
            shutdown(fd, SHUT_RDWR);
            return true;
        }
    }
    return false;
}

}  // namespace kserver
