// What the connections of one HttpServer share across its loops: limits, the handler
// and the logger, the hub, and the counts that the connection caps are checked against.
// The counts are thread-safe; everything else is set before the server starts.
#pragma once

#include "httplimits.h"
#include "httprequest.h"
#include "httpresponse.h"

#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kserver {

class PushHub;
class RequestLog;

class HttpServerState
{
public:
    using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
    // After each answer went out (or was dropped), with the time from the complete
    // request to the answer.
    using Logger = std::function<void(const HttpRequest&, const HttpResponse&, double ms)>;

    HttpServerState(const HttpLimits& limits, Handler handler, Logger logger, RequestLog& log);

    enum class Admission
    {
        Accept,
        TooManyFromAddress,  // answered 429
        TooMany,             // answered 503
        Drop                 // no descriptor to spare: closed at once
    };
    Admission admitConnection(const std::string& address);
    void releaseConnection(const std::string& address);
    // 0 when a stream from `address` may open, else the status to refuse it with.
    int admitStream(const std::string& address);
    void releaseStream(const std::string& address);

    int openConnections() const { return m_connections.load(); }
    int openStreams() const { return m_streams.load(); }
    int streamCap() const;
    int streamCapPerAddress() const;

    HttpLimits limits;
    Handler handler;
    Logger logger;
    RequestLog& log;
    PushHub* hub = nullptr;

private:
    struct Counts
    {
        int connections = 0;
        int streams = 0;
    };
    std::mutex m_mutex;
    std::unordered_map<std::string, Counts> m_perAddress;
    std::atomic<int> m_connections{0};
    std::atomic<int> m_streams{0};
};

}  // namespace kserver
