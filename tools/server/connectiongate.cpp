#include "connectiongate.h"

#include "connectionworkers.h"
#include "pushstreams.h"
#include "rawhttp.h"
#include "requestlog.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace kserver {

namespace {

using Clock = std::chrono::steady_clock;

// Heads longer than this go to the HTTP library as they are; it refuses them.
constexpr int kPeekBytes = 16 * 1024;

// Call this before anything else that may change errno.
QString systemError()
{
    return QString::fromLocal8Bit(strerror(errno));
}

}  // namespace

ConnectionGate::ConnectionGate(ConnectionWorkers& workers, PushStreams& streams, RequestLog& log,
                               int headTimeoutMs)
    : m_workers(workers), m_streams(streams), m_log(log), m_headTimeout(headTimeoutMs)
{
}

ConnectionGate::~ConnectionGate()
{
    stop();
}

bool ConnectionGate::listen(const QString& host, int port, QString& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const QByteArray portText = QByteArray::number(port);
    const int rc = getaddrinfo(host.toUtf8().constData(), portText.constData(), &hints, &found);
    if (rc != 0) {
        error = QStringLiteral("cannot resolve %1: %2")
                    .arg(host, QString::fromLocal8Bit(gai_strerror(rc)));
        return false;
    }
    for (addrinfo* a = found; a && m_listen < 0; a = a->ai_next) {
        const int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 1024) == 0) {
            // Connections are handed over once their first data is there, which saves
            // the loop a round for each new connection.
            const int seconds = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof(seconds));
            m_listen = fd;
        } else {
            error =
                QStringLiteral("cannot listen on %1:%2: %3").arg(host).arg(port).arg(systemError());
            ::close(fd);
        }
    }
    freeaddrinfo(found);
    if (m_listen < 0) {
        if (error.isEmpty())
            error = QStringLiteral("cannot listen on %1:%2").arg(host).arg(port);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&bound), &length);
    m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                               : reinterpret_cast<sockaddr_in&>(bound).sin_port);
    return true;
}

bool ConnectionGate::start(QString& error)
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epoll < 0 || m_wake < 0 || m_listen < 0) {
        error = QStringLiteral("connection gate: %1").arg(systemError());
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = m_listen;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listen, &ev);
    ev.data.fd = m_wake;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev);
    m_thread = std::thread([this] { run(); });
    return true;
}

void ConnectionGate::stop()
{
    // The write wakes the loop at once, and the join must come before the closing, since run()
    // uses these descriptors and m_waiting. Setting each descriptor to -1 lets the destructor call
    // stop() a second time without closing a number that may be in use again.
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof(one));
        m_thread.join();
    }
    for (const auto& entry : m_waiting)
        ::close(entry.first);
    m_waiting.clear();
    for (int* fd : {&m_listen, &m_epoll, &m_wake}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

QString ConnectionGate::peerAddress(int fd)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return QStringLiteral("-");
    char text[INET6_ADDRSTRLEN] = {};
    // NI_NUMERICHOST avoids a name lookup, which would stall the loop for every waiting
    // connection.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, text, sizeof(text), nullptr, 0,
                    NI_NUMERICHOST) != 0)
        return QStringLiteral("-");
    return QString::fromLatin1(text);
}

void ConnectionGate::run()
{
    std::vector<epoll_event> events(256);
    while (true) {
        // Deadlines are checked at least every 100 ms.
        const int n = epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 100);
        // An interrupted wait gives n = -1, which skips this loop.
        for (int i = 0; i < n; ++i) {
            const int fd = events[static_cast<size_t>(i)].data.fd;
            if (fd == m_wake)
                return;
            if (fd == m_listen)
                acceptAll();
            else
                examine(fd);
        }
        // The listener is level-triggered, so connections that queued up during the pause are
        // reported by the next epoll_wait.
        if (m_acceptPaused && Clock::now() >= m_resumeAccept) {
            m_acceptPaused = false;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = m_listen;
            epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listen, &ev);
        }
        expire();
    }
}

void ConnectionGate::acceptAll()
{
    while (true) {
        // Usually fails with EAGAIN once the queue is empty, which ends the loop without a pause.
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: stop accepting for a moment instead of spinning on
                // a listener that stays readable.
                m_log.note(QStringLiteral("accept: %1; pausing for 100 ms").arg(systemError()));
                m_acceptPaused = true;
                m_resumeAccept = Clock::now() + std::chrono::milliseconds(100);
                // With no events set, the listener stays registered but silent until run()
                // restores EPOLLIN.
                epoll_event ev{};
                ev.data.fd = m_listen;
                epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listen, &ev);
            }
            return;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        // Must come before examine(), which ignores descriptors that are not in m_waiting.
        m_waiting.emplace(fd, Waiting{peerAddress(fd), Clock::now()});
        // Edge-triggered: the head is only peeked at, so the socket stays readable;
        // each new piece of data still raises an edge.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        ev.data.fd = fd;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
        examine(fd);  // data may have come with the handshake
    }
}

void ConnectionGate::forget(int fd)
{
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    m_waiting.erase(fd);
}

// Runs for each new connection and again on its later events. MSG_PEEK leaves the data queued, so
// every call looks at the head from its first byte and the next owner can still read all of it.
void ConnectionGate::examine(int fd)
{
    const auto it = m_waiting.find(fd);
    if (it == m_waiting.end())
        return;
    char buffer[kPeekBytes];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    // 0 means the peer closed with nothing queued. If it closes after half a head, recv still
    // returns those bytes, and expire() ends the connection.
    if (n <= 0) {
        forget(fd);
        ::close(fd);
        return;
    }
    const int size = static_cast<int>(n);
    const int head = RawHttp::headLength(buffer, size);
    // 300 bytes without a complete head stay waiting; 16384 bytes without one go on to the
    // workers.
    if (head == 0 && size < kPeekBytes)
        return;  // wait for the rest (or the deadline)
    // Copied because forget() erases the entry. Forgetting comes before the handover, since the
    // new owner may close fd at any time and stop() must not close it too.
    const QString client = it->second.client;
    forget(fd);
    if (head > 0 && RawHttp::isGetOf(buffer, size, "/api/v4/push")) {
        m_streams.adopt(fd, head, client);
        return;
    }
    // The HTTP library reads with poll and blocking sends.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_workers.submit(fd);
}

void ConnectionGate::expire()
{
    const auto now = Clock::now();
    // Late sockets are collected first, since forget() erases from the map being walked. With a
    // timeout of 5000 ms, a socket aged exactly 5000 ms stays for a later pass.
    std::vector<int> late;
    for (const auto& entry : m_waiting) {
        if (now - entry.second.accepted > m_headTimeout)
            late.push_back(entry.first);
    }
    for (int fd : late) {
        // A copy, because the log entry below needs it after forget().
        const Waiting waiting = m_waiting.at(fd);
        forget(fd);
        const QByteArray traceId = RawHttp::newTraceId();
        const QString reason =
            QStringLiteral("request head not complete within %1 ms").arg(m_headTimeout.count());
        const QByteArray answer = RawHttp::errorAnswer(408, reason, traceId);
        (void)!send(fd, answer.constData(), static_cast<size_t>(answer.size()),
                    MSG_NOSIGNAL | MSG_DONTWAIT);
        shutdown(fd, SHUT_WR);
        // Read what the client sent so that closing does not reset the connection
        // before the answer arrives.
        char sink[4096];
        // Reads at most 8 * 4096 = 32768 bytes, so a client that keeps sending cannot hold the
        // loop here.
        for (int i = 0; i < 8 && recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0; ++i) {
        }
        ::close(fd);
        m_log.request(waiting.client, QStringLiteral("-"), QStringLiteral("-"), 408, 0,
                      std::chrono::duration<double, std::milli>(now - waiting.accepted).count(),
                      QString::fromLatin1(traceId), reason);
    }
}

}  // namespace kserver
