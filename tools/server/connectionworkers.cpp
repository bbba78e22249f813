#include "connectionworkers.h"

#include <httplib.h>

#include <atomic>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kserver {

namespace {

// httplib::Server (0.11) serves a connection in its private
// process_and_close_socket(), and only while its private listening-socket member holds
// a socket. Both are reached through the one access path C++ leaves open: an explicit
// template instantiation may name private members, and a friend function defined by it
// hands out the member pointers. No object layout is assumed.
template <typename Tag, typename Tag::type Member>
struct MemberAccess
{
    friend typename Tag::type memberOf(Tag) { return Member; }
};

struct ProcessSocketTag
{
    using type = bool (httplib::Server::*)(socket_t);
    friend type memberOf(ProcessSocketTag);
};
template struct MemberAccess<ProcessSocketTag, &httplib::Server::process_and_close_socket>;

struct ServerSocketTag
{
    using type = std::atomic<socket_t> httplib::Server::*;
    friend type memberOf(ServerSocketTag);
};
template struct MemberAccess<ServerSocketTag, &httplib::Server::svr_sock_>;

thread_local int t_socket = -1;
thread_local ConnectionWorkers* t_pool = nullptr;
thread_local size_t t_slot = 0;
thread_local bool t_closeAfterAnswer = false;

}  // namespace

ConnectionWorkers::ConnectionWorkers(httplib::Server& server, int threads, int headTimeoutMs,
                                     int keepAliveSeconds)
    : m_server(server),
      m_threads(threads),
      m_idleLimit(std::chrono::milliseconds(headTimeoutMs) + std::chrono::seconds(keepAliveSeconds))
{
}

ConnectionWorkers::~ConnectionWorkers()
{
    stop();
}

void ConnectionWorkers::start()
{
    // The library keeps serving a kept-alive connection while this member holds a
    // socket; it never uses it otherwise, since it never listens itself. An eventfd
    // stands in, and stop() sets it invalid.
    m_placeholder = eventfd(0, EFD_CLOEXEC);
    (m_server.*memberOf(ServerSocketTag{})).store(m_placeholder);
    m_slots.resize(static_cast<size_t>(m_threads));
    for (int i = 0; i < m_threads; ++i)
        m_workers.emplace_back([this, i] { work(static_cast<size_t>(i)); });
    m_watchdog = std::thread([this] { watch(); });
}

void ConnectionWorkers::submit(int fd)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopping) {
            m_queue.push_back(fd);
            fd = -1;
        }
    }
    if (fd >= 0)
        ::close(fd);
    else
        m_changed.notify_one();
}

void ConnectionWorkers::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping && m_workers.empty())
            return;
        m_stopping = true;
        // Kept-alive connections end after their current request...
        (m_server.*memberOf(ServerSocketTag{})).store(INVALID_SOCKET);
        // ...and idle ones at once.
        for (Slot& slot : m_slots) {
            if (slot.watchFd >= 0 && slot.awaitingHead)
                shutdown(slot.watchFd, SHUT_RDWR);
        }
        for (int fd : m_queue)
            ::close(fd);
        m_queue.clear();
    }
    m_changed.notify_all();
    m_stopChanged.notify_all();
    for (std::thread& t : m_workers)
        t.join();
    m_workers.clear();
    if (m_watchdog.joinable())
        m_watchdog.join();
    if (m_placeholder >= 0)
        ::close(m_placeholder);
    m_placeholder = -1;
}

int ConnectionWorkers::currentSocket()
{
    return t_socket;
}

void ConnectionWorkers::noteHeadComplete()
{
    if (!t_pool)
        return;
    std::lock_guard<std::mutex> lock(t_pool->m_mutex);
    t_pool->m_slots[t_slot].awaitingHead = false;
}

void ConnectionWorkers::closeAfterAnswer()
{
    t_closeAfterAnswer = true;
}

void ConnectionWorkers::noteAnswered()
{
    if (!t_pool)
        return;
    if (t_closeAfterAnswer) {
        // The answer is written; the library sees the end of input on its next read.
        t_closeAfterAnswer = false;
        shutdown(t_socket, SHUT_RDWR);
    }
    std::lock_guard<std::mutex> lock(t_pool->m_mutex);
    Slot& slot = t_pool->m_slots[t_slot];
    slot.awaitingHead = true;
    slot.since = std::chrono::steady_clock::now();
}

void ConnectionWorkers::work(size_t index)
{
    t_pool = this;
    t_slot = index;
    const auto process = memberOf(ProcessSocketTag{});
    while (true) {
        int fd = -1;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty())
                return;
            fd = m_queue.front();
            m_queue.pop_front();
            Slot& slot = m_slots[index];
            slot.watchFd = dup(fd);
            slot.awaitingHead = false;  // the gate saw the first head complete
            slot.shut = false;
        }
        t_socket = fd;
        (m_server.*process)(fd);  // serves every request of the connection, then closes it
        t_socket = -1;
        std::lock_guard<std::mutex> lock(m_mutex);
        Slot& slot = m_slots[index];
        if (slot.watchFd >= 0)
            ::close(slot.watchFd);
        slot.watchFd = -1;
        slot.awaitingHead = false;
    }
}

void ConnectionWorkers::watch()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopChanged.wait_for(lock, std::chrono::milliseconds(250),
                                   [this] { return m_stopping; })) {
        const auto now = std::chrono::steady_clock::now();
        // With connections waiting for a worker, kept-alive ones that sit idle between
        // requests make room (closing an idle kept-alive connection is ordinary HTTP; the
        // client opens a new one).
        const bool crowded = !m_queue.empty();
        for (Slot& slot : m_slots) {
            if (slot.watchFd < 0 || !slot.awaitingHead || slot.shut)
                continue;
            const auto idle = now - slot.since;
            if (idle > m_idleLimit || (crowded && idle > std::chrono::milliseconds(100))) {
                shutdown(slot.watchFd, SHUT_RDWR);
                slot.shut = true;
            }
        }
    }
}

}  // namespace kserver
