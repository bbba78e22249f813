// One client connection of an HttpServer, from accept to close, on the event loop that
// owns its socket (every method runs there). It reads the request head and body against
// the limits (a deadline for the whole request with a minimum body rate, the head's
// size and line count, the body's length), hands the request to the handler, writes the
// answer, and either waits for the next request, closes, or carries on as a push stream
// that the loop's fan-out feeds with announcements.
#pragma once

#include "httprequest.h"
#include "httpresponse.h"
#include "push/pushfanout.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

namespace kserver {

class HttpServerState;

class HttpConnection : public std::enable_shared_from_this<HttpConnection>,
                       public PushFanout::Subscriber
{
public:
    HttpConnection(boost::asio::ip::tcp::socket socket, HttpServerState& state, PushFanout& fanout,
                   std::unordered_set<HttpConnection*>& registry, std::string address);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    void start();
    // Answers `status` with `reason` at once and closes (a connection over a cap).
    void refuseAtOnce(int status, const QString& reason);
    void onAnnouncements(const PushFanout::Batch& batch) override;
    void close();

private:
    using Clock = std::chrono::steady_clock;
    enum class Phase
    {
        Head,
        Body,
        Handling,
        Writing,
        Streaming,
        Closing
    };
    void newRequest();
    void readMore();
    void onRead(const boost::system::error_code& ec, size_t bytes);
    void parse();
    bool headComplete();
    void refuseParse(const boost::system::error_code& ec);
    void refuse(int status, const QString& reason);
    void handle();
    void respond();
    void writeAnswer();
    void afterAnswer();
    void startStream();
    void deliver();
    void flushStream();
    void sendNow(const QByteArray& event, Clock::time_point now);
    void lingerClose();
    void armTimer(Clock::time_point when);
    void onTimer();
    void logRefusal(int status, const QString& reason, const std::string& traceId);
    double msSince(Clock::time_point start) const;

    boost::asio::ip::tcp::socket m_socket;
    boost::asio::steady_timer m_timer;
    HttpServerState& m_state;
    PushFanout& m_fanout;
    std::unordered_set<HttpConnection*>& m_registry;
    const std::string m_address;

    boost::beast::flat_buffer m_buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
    Phase m_phase = Phase::Head;
    bool m_reading = false;
    bool m_closed = false;
    bool m_idle = false;       // kept alive, no byte of the next request yet
    bool m_idleCheck = false;  // the timer runs for the keep-alive time
    bool m_continueSent = false;
    unsigned m_timerGeneration = 0;
    Clock::time_point m_requestStart;  // the deadline counts from here
    Clock::time_point m_deadline;
    Clock::time_point m_headDone;
    size_t m_drained = 0;

    HttpRequest m_request;
    HttpResponse m_response;
    std::string m_out;

    // Stream mode.
    bool m_streamCounted = false;
    bool m_streamWriting = false;
    std::string m_pending;
    Clock::time_point m_lastWrite;
};

}  // namespace kserver
