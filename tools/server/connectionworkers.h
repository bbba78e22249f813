// A fixed pool of threads that serve accepted connections through httplib::Server's
// own request handling (routing, handlers, keep-alive, answers). The library only
// serves connections it accepted itself, so its per-connection entry point is reached
// here directly (see the .cpp); the connection gate does the accepting instead.
//
// A watchdog gives every later request on a kept-alive connection the same head
// deadline the gate gives the first one: a worker that has waited longer than the
// keep-alive time plus the deadline for a head to complete gets its connection shut.
// While connections wait for a worker, kept-alive connections idle for more than 100 ms
// are closed to make room.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace kserver {

class ConnectionWorkers
{
public:
    ConnectionWorkers(httplib::Server& server, int threads, int headTimeoutMs,
                      int keepAliveSeconds);
    ~ConnectionWorkers();
    ConnectionWorkers(const ConnectionWorkers&) = delete;
    ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;

    void start();
    // Any thread: queues a connection (blocking mode, request head waiting in it); the
    // pool owns and closes it.
    void submit(int fd);
    // Ends the open connections after their current request and joins the threads.
    void stop();

    // On a worker thread: the socket of the connection it serves, -1 elsewhere.
    static int currentSocket();
    // Called from the server's hooks on the worker thread: a request head is complete /
    // an answer went out (the next head may follow).
    static void noteHeadComplete();
    static void noteAnswered();
    // On a worker thread: the connection ends once the current answer is written (its
    // request left a body unread that must not pass for the next request).
    static void closeAfterAnswer();

private:
    struct Slot
    {
        int watchFd = -1;  // a duplicate, so the watchdog never touches a reused number
        bool awaitingHead = false;
        bool shut = false;
        std::chrono::steady_clock::time_point since;
    };
    void work(size_t index);
    void watch();

    httplib::Server& m_server;
    const int m_threads;
    const std::chrono::milliseconds m_idleLimit;
    std::mutex m_mutex;
    std::condition_variable m_changed;      // queue or stopping, for the workers
    std::condition_variable m_stopChanged;  // for the watchdog
    std::deque<int> m_queue;
    std::vector<Slot> m_slots;
    std::vector<std::thread> m_workers;
    std::thread m_watchdog;
    bool m_stopping = false;
    int m_placeholder = -1;
};

}  // namespace kserver
