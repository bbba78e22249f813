// The open push streams, served by one event-loop thread of their own so that a
// thousand subscribers hold no request worker. The connection gate hands over a
// connection whose request head is a push request; from then on this loop answers it,
// sends the greeting, the replay after "Last-Event-ID" and every new announcement of
// the hub, and a keep-alive comment on quiet streams. The body ends when the
// connection closes (no length, no chunking), which is how event streams are read.
#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kserver {

class PushHub;
class FaultInjector;
class RequestLog;

class PushStreams
{
public:
    PushStreams(PushHub& hub, FaultInjector& faults, RequestLog& log);
    ~PushStreams();
    PushStreams(const PushStreams&) = delete;
    PushStreams& operator=(const PushStreams&) = delete;

    bool start(QString& error);
    // Ends every stream (the peers see the body end) and joins the loop.
    void stop();
    // Any thread: takes over `fd`, whose first `headLength` unread bytes are a push
    // request head.
    void adopt(int fd, int headLength, const QString& client);
    int openStreams() const { return m_open.load(); }

private:
    struct Stream;
    struct Adoption
    {
        int fd;
        int headLength;
        QString client;
    };
    void run();
    void wake();
    void begin(const Adoption& adoption);
    void startStream(Stream& stream);
    void deliver(Stream& stream);
    void flush(Stream& stream);
    void close(int fd);

    PushHub& m_hub;
    FaultInjector& m_faults;
    RequestLog& m_log;
    int m_epoll = -1;
    int m_wake = -1;
    std::thread m_thread;
    std::mutex m_mutex;  // guards m_adoptions and m_stopping
    std::vector<Adoption> m_adoptions;
    bool m_stopping = false;
    std::atomic<int> m_open{0};
    // Owned by the loop thread only.
    std::unordered_map<int, std::unique_ptr<Stream>> m_streams;
};

}  // namespace kserver
