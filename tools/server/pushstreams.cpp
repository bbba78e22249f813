/*
 * Serves the push subscribers from one epoll thread. adopt queues a socket from another thread and
 * writes the eventfd; run picks it up, begin reads and checks the request, and startStream queues
 * the answer head with the hub's greeting and replay. The hub's wakeup writes the same eventfd,
 * after which deliver fetches new events for the started streams. Output leaves through flush,
 * which may close the stream and destroy its Stream object, so callers must look it up again
 * before touching it.
 */
#include "pushstreams.h"

#include "faultinjector.h"
#include "pushhub.h"
#include "rawhttp.h"
#include "requestlog.h"

#include <QList>
#include <QSet>
#include <QUrlQuery>

#include <chrono>
#include <cstring>

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kserver {

namespace {

using Clock = std::chrono::steady_clock;

// A subscriber that does not read is dropped rather than buffered without bound.
constexpr int kMaxPending = 4 * 1024 * 1024;
// Checked on each pass of the loop, which sleeps about a second at most, so a quiet stream gets
// its comment some 15 to 16 seconds after the last write.
constexpr auto kKeepAliveAfter = std::chrono::seconds(15);

}  // namespace

struct PushStreams::Stream
{
    int fd = -1;
    QString client;
    QByteArray traceId;
    QSet<qint64> projects;
    qint64 cursor = 0;
    qint64 lastEventId = 0;
    QByteArray out;
    bool started = false;  // false while an injected delay runs
    bool closing = false;  // close once `out` is sent
    // Whether EPOLLOUT is registered for `fd`; spares an epoll_ctl call when nothing changed.
    bool wantsWrite = false;
    Clock::time_point startAt;
    Clock::time_point opened;
    Clock::time_point lastWrite;
};

PushStreams::PushStreams(PushHub& hub, FaultInjector& faults, RequestLog& log)
    : m_hub(hub), m_faults(faults), m_log(log)
{
}

PushStreams::~PushStreams()
{
    stop();
    // Closed only here: the hub may still call wake() until the admin side has stopped.
    if (m_wake >= 0)
        ::close(m_wake);
}

bool PushStreams::start(QString& error)
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epoll < 0 || m_wake < 0) {
        error = QStringLiteral("push streams: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = m_wake;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev);
    // A wake before the thread first waits is not lost: the eventfd stays readable until it is
    // read.
    m_hub.setWakeup([this] { wake(); });
    m_thread = std::thread([this] { run(); });
    return true;
}

void PushStreams::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    if (m_thread.joinable()) {
        wake();
        m_thread.join();
    }
    for (const Adoption& a : m_adoptions)
        ::close(a.fd);
    m_adoptions.clear();
    if (m_epoll >= 0)
        ::close(m_epoll);
    m_epoll = -1;
}

void PushStreams::wake()
{
    // The eventfd adds up its writes, so many wakes between two passes cost one read. A write that
    // fails on a full counter loses nothing, as the descriptor is readable already.
    const uint64_t one = 1;
    if (m_wake >= 0)
        (void)!write(m_wake, &one, sizeof(one));
}

// Takes ownership of `fd` in either case: it is queued for the loop, or closed when stopping. The
// socket must already be non-blocking, since flush relies on EAGAIN and a blocking send would hold
// up the other streams.
void PushStreams::adopt(int fd, int headLength, const QString& client)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopping) {
            m_adoptions.push_back(Adoption{fd, headLength, client});
            fd = -1;
        }
    }
    if (fd >= 0)
        ::close(fd);
    else
        wake();
}

// Erasing the map entry destroys the Stream, so references to it end here. An fd without a stream
// is ignored.
void PushStreams::close(int fd)
{
    const auto it = m_streams.find(fd);
    if (it == m_streams.end())
        return;
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    m_streams.erase(it);
    m_open.fetch_sub(1);
}

void PushStreams::run()
{
    std::vector<epoll_event> events(256);
    while (true) {
        std::vector<Adoption> adoptions;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                break;
            // Swapped out so that begin, which does socket work, runs without the lock and adopt
            // need not wait for it.
            adoptions.swap(m_adoptions);
        }
        for (const Adoption& a : adoptions)
            begin(a);

        // Sleep until the next delayed start or keep-alive is due, at most a second.
        auto next = Clock::now() + std::chrono::seconds(1);
        for (const auto& entry : m_streams) {
            if (!entry.second->started && entry.second->startAt < next)
                next = entry.second->startAt;
        }
        // The cast drops fractions, so 1 ms is added: with 4.6 ms left this waits 5, where 4 would
        // wake the loop before the start is due.
        const int timeout = static_cast<int>(std::max<qint64>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() +
                   1));
        const int n = epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), timeout);
        bool announced = false;
        for (int i = 0; i < n; ++i) {
            const int fd = events[static_cast<size_t>(i)].data.fd;
            const uint32_t what = events[static_cast<size_t>(i)].events;
            if (fd == m_wake) {
                // Reading resets the counter; otherwise the level-triggered epoll would report it
                // again at once.
                uint64_t count = 0;
                (void)!read(m_wake, &count, sizeof(count));
                announced = true;
                continue;
            }
            const auto it = m_streams.find(fd);
            if (it == m_streams.end())
                continue;
            Stream& stream = *it->second;
            if (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                // Subscribers send nothing after the request; end of input means gone.
                char sink[512];
                const ssize_t got = recv(fd, sink, sizeof(sink), 0);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR) ||
                    (what & (EPOLLHUP | EPOLLERR))) {
                    close(fd);
                    continue;
                }
            }
            if (what & EPOLLOUT)
                flush(stream);
        }

        const auto now = Clock::now();
        // Walks a copy of the keys, because close() erases from m_streams during the pass.
        std::vector<int> fds;
        fds.reserve(m_streams.size());
        for (const auto& entry : m_streams)
            fds.push_back(entry.first);
        for (int fd : fds) {
            const auto it = m_streams.find(fd);
            if (it == m_streams.end())
                continue;
            Stream& stream = *it->second;
            if (!stream.started && !stream.closing && stream.startAt <= now)
                startStream(stream);
            else if (stream.started && announced)
                deliver(stream);
            // startStream or deliver may have closed the stream, so `stream` is used again only
            // after this lookup.
            const auto again = m_streams.find(fd);
            if (again == m_streams.end())
                continue;
            // A comment now and then finds dead peers and keeps proxies from timing out.
            if (stream.started && stream.out.isEmpty() &&
                now - stream.lastWrite > kKeepAliveAfter) {
                stream.out += ": keepalive\n\n";
                flush(stream);
            }
        }
    }
    // Stopping: the body of each stream ends with its connection.
    std::vector<int> fds;
    for (const auto& entry : m_streams)
        fds.push_back(entry.first);
    for (int fd : fds) {
        shutdown(fd, SHUT_WR);
        close(fd);
    }
}

void PushStreams::begin(const Adoption& adoption)
{
    // The head was seen complete by the gate, so it is all in the socket buffer.
    QByteArray head(adoption.headLength, Qt::Uninitialized);
    int got = 0;
    while (got < adoption.headLength) {
        const ssize_t n =
            recv(adoption.fd, head.data() + got, static_cast<size_t>(adoption.headLength - got), 0);
        if (n <= 0) {
            ::close(adoption.fd);
            return;
        }
        got += static_cast<int>(n);
    }
    auto stream = std::make_unique<Stream>();
    stream->fd = adoption.fd;
    stream->client = adoption.client;
    stream->traceId = RawHttp::newTraceId();
    stream->opened = stream->lastWrite = Clock::now();
    stream->startAt = stream->opened;
    Stream& s = *stream;
    // Registered before the request is checked, because refuse ends in flush and close, which need
    // the map entry and the epoll registration. `s` stays valid through the move, as only the
    // pointer changes hands.
    m_streams.emplace(adoption.fd, std::move(stream));
    m_open.fetch_add(1);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = adoption.fd;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, adoption.fd, &ev);

    auto refuse = [&](int status, const QString& reason) {
        s.out = RawHttp::errorAnswer(status, reason, s.traceId);
        s.closing = true;
        // Logged before flush, which may send the whole answer and destroy `s`.
        m_log.request(s.client, QStringLiteral("GET"), QStringLiteral("/api/v4/push"), status, 0, 0,
                      QString::fromLatin1(s.traceId), reason);
        flush(s);
    };
    RequestHead parsed;
    if (!RawHttp::parseHead(head, parsed))
        return refuse(400, QStringLiteral("request not understood"));
    const Fault fault = m_faults.take(QStringLiteral("push"));
    if (fault.mode == Fault::Close) {
        m_log.request(s.client, QStringLiteral("GET"), QStringLiteral("/api/v4/push"), 444, 0, 0,
                      QString::fromLatin1(s.traceId), QStringLiteral("injected close"));
        // Linger with a zero timeout turns the close into a reset: the client gets no HTTP answer,
        // and 444 appears only in the log.
        linger hard{1, 0};
        setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        close(s.fd);
        return;
    }
    if (fault.mode == Fault::Status)
        return refuse(fault.status, QStringLiteral("injected fault"));
    QString error;
    const QUrlQuery query(QString::fromUtf8(parsed.query));
    if (!PushHub::parseProjectList(query.queryItemValue(QStringLiteral("pids"), QUrl::FullyDecoded),
                                   s.projects, error))
        return refuse(400, error);
    bool ok = false;
    const qint64 lastEventId = parsed.header("last-event-id").trimmed().toLongLong(&ok);
    s.lastEventId = ok && lastEventId > 0 ? lastEventId : 0;
    // The delay counts from `opened`; run() starts the stream once startAt has passed, and until
    // then the client gets not even the answer head.
    if (fault.mode == Fault::Delay)
        s.startAt = s.opened + std::chrono::milliseconds(fault.delayMs);
    else
        startStream(s);
}

void PushStreams::startStream(Stream& stream)
{
    stream.started = true;
    // open also sets the cursor, so deliver below adds what was announced since and sends it all
    // in one flush.
    stream.out +=
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: "
        "no-cache\r\nTrace-Id: " +
        stream.traceId + "\r\nConnection: close\r\n\r\n" +
        m_hub.open(stream.projects, stream.lastEventId, stream.cursor);
    const double ms =
        std::chrono::duration<double, std::milli>(Clock::now() - stream.opened).count();
    // Comes before deliver, which may close the stream. The time includes an injected delay.
    m_log.request(stream.client, QStringLiteral("GET"), QStringLiteral("/api/v4/push"), 200, 0, ms,
                  QString::fromLatin1(stream.traceId));
    deliver(stream);
}

void PushStreams::deliver(Stream& stream)
{
    QList<QByteArray> events;
    m_hub.eventsAfter(stream.projects, stream.cursor, events);
    for (const QByteArray& event : events)
        stream.out += event;
    flush(stream);
}

void PushStreams::flush(Stream& stream)
{
    const int fd = stream.fd;
    int sent = 0;
    while (sent < stream.out.size()) {
        // With MSG_NOSIGNAL a vanished peer gives an EPIPE error, which closes this stream,
        // instead of a SIGPIPE that would by default end the process.
        const ssize_t n = send(fd, stream.out.constData() + sent,
                               static_cast<size_t>(stream.out.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        close(fd);
        return;
    }
    if (sent > 0) {
        stream.out.remove(0, sent);
        // Moves only when bytes went out, so keep-alives are timed from the last real send.
        stream.lastWrite = Clock::now();
    }
    // Measured after sending, so only what the socket would not take counts: 4194304 bytes are
    // still kept, one more closes the stream.
    if (stream.out.size() > kMaxPending) {
        close(fd);
        return;
    }
    if (stream.out.isEmpty() && stream.closing) {
        shutdown(fd, SHUT_WR);
        close(fd);
        return;
    }
    // EPOLLOUT is asked for only while bytes remain; an idle socket is nearly always writable and
    // would wake the loop without pause.
    const bool wantsWrite = !stream.out.isEmpty();
    if (wantsWrite != stream.wantsWrite) {
        stream.wantsWrite = wantsWrite;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | (wantsWrite ? EPOLLOUT : 0u);
        ev.data.fd = fd;
        epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
    }
}

}  // namespace kserver
