// GCC 12 with the sanitizers takes the optional content length inside Beast's parser
// for uninitialised (a false positive in the library's header, not in this file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "httpconnection.h"

#include "http/requestlog.h"
#include "httpserverstate.h"
#include "push/pushhub.h"
#include "traceid.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace kserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kKeptBuffer = 16 * 1024;
constexpr size_t kStreamReadChunk = 256;
// A stream whose reader falls this far behind is dropped rather than buffered.
constexpr size_t kMaxPending = 4 * 1024 * 1024;
// What a lingering close reads and drops at most.
constexpr size_t kMaxDrained = 1024 * 1024;
constexpr auto kStreamKeepAlive = std::chrono::seconds(15);

std::string errorBody(int status, const QString& message)
{
    return QJsonDocument(
               QJsonObject{{QStringLiteral("code"), status}, {QStringLiteral("msg"), message}})
        .toJson(QJsonDocument::Compact)
        .toStdString();
}

std::string reasonPhrase(int status)
{
    const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    if (reason.empty() || reason == "<unknown-status>")
        return status >= 500 ? "Error" : "Status";
    return std::string(reason);
}

bool bodyless(int status, const std::string& method)
{
    return method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200);
}

}  // namespace

HttpConnection::HttpConnection(asio::ip::tcp::socket socket, HttpServerState& state,
                               PushFanout& fanout, std::unordered_set<HttpConnection*>& registry,
                               std::string address)
    : m_socket(std::move(socket)),
      m_timer(m_socket.get_executor()),
      m_state(state),
      m_fanout(fanout),
      m_registry(registry),
      m_address(std::move(address))
{
}

HttpConnection::~HttpConnection()
{
    close();
    m_registry.erase(this);
    m_state.releaseConnection(m_address);
}

void HttpConnection::start()
{
    m_registry.insert(this);
    boost::system::error_code ignored;
    // Answers go out in more than one piece; without this the second waits for the
    // peer's delayed acknowledgement.
    m_socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    m_requestStart = Clock::now();
    newRequest();
    m_deadline = m_requestStart + std::chrono::milliseconds(m_state.limits.headTimeoutMs);
    armTimer(m_deadline);
    readMore();
}

void HttpConnection::refuseAtOnce(int status, const QString& reason)
{
    m_registry.insert(this);
    m_requestStart = Clock::now();
    refuse(status, reason);
    readMore();
}

void HttpConnection::newRequest()
{
    m_phase = Phase::Head;
    m_continueSent = false;
    m_parser.emplace();
    m_parser->header_limit(static_cast<std::uint32_t>(m_state.limits.maxHeadBytes));
    m_parser->body_limit(static_cast<std::uint64_t>(m_state.limits.maxBodyBytes));
    m_parser->eager(false);
}

void HttpConnection::readMore()
{
    if (m_reading || m_closed)
        return;
    m_reading = true;
    auto self = shared_from_this();
    // A stream's reader sends nothing worth a large buffer: ten thousand streams would
    // hold 160 MB of them.
    m_socket.async_read_some(
        m_buffer.prepare(m_phase == Phase::Streaming ? kStreamReadChunk : kReadChunk),
        [self](const boost::system::error_code& ec, size_t bytes) { self->onRead(ec, bytes); });
}

void HttpConnection::onRead(const boost::system::error_code& ec, size_t bytes)
{
    m_reading = false;
    if (m_closed)
        return;
    if (ec) {
        // A peer gone while its answer is still being made or written: that ends with
        // the write. Otherwise there is nobody left to answer.
        if (m_phase != Phase::Handling && m_phase != Phase::Writing)
            close();
        return;
    }
    m_buffer.commit(bytes);
    if (m_phase == Phase::Streaming || m_phase == Phase::Closing) {
        // Nothing is expected from a stream's reader or from a refused client.
        m_drained += m_buffer.size();
        m_buffer.consume(m_buffer.size());
        if (m_phase == Phase::Closing && m_drained > kMaxDrained)
            return close();
        return readMore();
    }
    if (m_phase == Phase::Handling || m_phase == Phase::Writing)
        return;  // pipelined bytes wait for the answer
    if (bytes > 0 && m_idle) {
        m_idle = false;
        if (m_idleCheck) {
            m_idleCheck = false;
            armTimer(m_deadline);
        }
    }
    parse();
}

void HttpConnection::parse()
{
    while (true) {
        boost::system::error_code ec;
        const size_t used = m_parser->put(m_buffer.data(), ec);
        m_buffer.consume(used);
        if (ec == http::error::need_more)
            break;
        if (ec)
            return refuseParse(ec);
        if (m_phase == Phase::Head && m_parser->is_header_done() && !headComplete())
            return;
        if (m_parser->is_done())
            return handle();
        if (used == 0 || m_buffer.size() == 0)
            break;
    }
    if (m_phase == Phase::Body && !m_continueSent &&
        m_parser->get()[http::field::expect] == "100-continue") {
        // The client waits for this before it sends its body. Nothing else is being
        // written on the connection now and the send buffer is empty, so these few
        // bytes go out at once, without a second write racing the answer.
        m_continueSent = true;
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        boost::system::error_code ec;
        asio::write(m_socket, asio::buffer(kContinue), ec);
        if (ec)
            return close();
    }
    readMore();
}

bool HttpConnection::headComplete()
{
    m_phase = Phase::Body;
    m_headDone = Clock::now();
    const auto& head = m_parser->get();
    int lines = 0;
    for (auto it = head.begin(); it != head.end(); ++it)
        ++lines;
    if (lines > m_state.limits.maxHeadLines) {
        refuse(431, QStringLiteral("request head has more than %1 header lines")
                        .arg(m_state.limits.maxHeadLines));
        return false;
    }
    // A chunked body would have to be read before its size is known; every client of
    // this service announces its length.
    if (m_parser->chunked() || head.count(http::field::transfer_encoding) > 0) {
        refuse(411, QStringLiteral("a request body needs a Content-Length"));
        return false;
    }
    const std::uint64_t length = m_parser->content_length().value_or(0);
    if (length > static_cast<std::uint64_t>(m_state.limits.maxBodyBytes)) {
        refuse(413, QStringLiteral("request body too large"));
        return false;
    }
    if (length > 0) {
        const qint64 bodyMs =
            static_cast<qint64>(length) * 1000 / qMax(1, m_state.limits.minBodyBytesPerSecond);
        m_deadline = m_requestStart + std::chrono::milliseconds(m_state.limits.headTimeoutMs) +
                     std::chrono::milliseconds(bodyMs);
        if (!m_idleCheck)
            armTimer(m_deadline);
    }
    m_parser->eager(true);
    return true;
}

void HttpConnection::refuseParse(const boost::system::error_code& ec)
{
    if (ec == http::error::header_limit)
        return refuse(
            431,
            QStringLiteral("request head larger than %1 bytes").arg(m_state.limits.maxHeadBytes));
    if (ec == http::error::body_limit)
        return refuse(413, QStringLiteral("request body too large"));
    if (ec == http::error::bad_content_length)
        return refuse(400, QStringLiteral("bad Content-Length"));
    if (ec == http::error::bad_transfer_encoding)
        return refuse(411, QStringLiteral("a request body needs a Content-Length"));
    refuse(400, QStringLiteral("request not understood"));
}

void HttpConnection::logRefusal(int status, const QString& reason, const std::string& traceId)
{
    QString method = QStringLiteral("-");
    QString path = QStringLiteral("-");
    if (m_parser && m_parser->is_header_done()) {
        method = QString::fromStdString(std::string(m_parser->get().method_string()));
        std::string target(m_parser->get().target());
        path = QString::fromStdString(target.substr(0, target.find('?')));
    }
    m_state.log.request(QString::fromStdString(m_address), method, path, status, 0,
                        msSince(m_requestStart), QString::fromStdString(traceId), reason);
}

void HttpConnection::refuse(int status, const QString& reason)
{
    const std::string traceId = TraceId::next();
    logRefusal(status, reason, traceId);
    const std::string body = errorBody(status, reason);
    m_out = "HTTP/1.1 " + std::to_string(status) + ' ' + reasonPhrase(status) +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nTrace-Id: " + traceId + "\r\nConnection: close\r\n\r\n" + body;
    m_phase = Phase::Closing;
    m_idleCheck = false;
    armTimer(Clock::now() + std::chrono::milliseconds(m_state.limits.writeTimeoutMs));
    auto self = shared_from_this();
    asio::async_write(m_socket, asio::buffer(m_out),
                      [self](const boost::system::error_code& ec, size_t) {
                          if (ec)
                              return self->close();
                          self->lingerClose();
                      });
}

void HttpConnection::lingerClose()
{
    // The unread rest of the request is drained for a while; closing at once would
    // reset the connection and could destroy the answer before the client read it.
    boost::system::error_code ignored;
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    m_phase = Phase::Closing;
    armTimer(Clock::now() + std::chrono::milliseconds(m_state.limits.lingerMs));
    m_drained += m_buffer.size();
    m_buffer.consume(m_buffer.size());
    readMore();
}

void HttpConnection::handle()
{
    m_phase = Phase::Handling;
    m_idleCheck = false;
    ++m_timerGeneration;
    m_timer.cancel();
    auto& message = m_parser->get();
    m_request = HttpRequest();
    m_request.method = std::string(message.method_string());
    m_request.target = std::string(message.target());
    m_request.splitTarget();
    m_request.remote_addr = m_address;
    m_request.headers.reserve(16);
    for (const auto& field : message) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        m_request.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    m_request.body = std::move(message.body());
    const bool keepAlive = message.keep_alive();
    m_response = HttpResponse();
    m_state.handler(m_request, m_response);
    if (!keepAlive)
        m_response.closeConnection = true;
    if (m_response.stream) {
        const int refusal = m_state.admitStream(m_address);
        if (refusal != 0) {
            m_response.stream.reset();
            m_response.status = refusal;
            m_response.set_content(
                errorBody(refusal, refusal == 429 ? QStringLiteral("too many push streams "
                                                                   "from this address")
                                                  : QStringLiteral("too many push streams")),
                "application/json");
            m_response.closeConnection = true;
        } else {
            m_streamCounted = true;
        }
    }
    if (m_response.delayMs > 0) {
        auto self = shared_from_this();
        const unsigned generation = ++m_timerGeneration;
        m_timer.expires_after(std::chrono::milliseconds(m_response.delayMs));
        m_timer.async_wait([self, generation](const boost::system::error_code& ec) {
            if (!ec && generation == self->m_timerGeneration && !self->m_closed)
                self->respond();
        });
        // A reader that leaves meanwhile is noticed by the read below.
        return;
    }
    respond();
}

void HttpConnection::respond()
{
    m_state.logger(m_request, m_response, msSince(m_headDone));
    if (m_response.dropConnection) {
        // An answer that never comes: the connection is reset.
        boost::system::error_code ignored;
        m_socket.set_option(asio::socket_base::linger(true, 0), ignored);
        return close();
    }
    if (m_response.stream)
        return startStream();
    writeAnswer();
}

void HttpConnection::writeAnswer()
{
    const HttpResponse& res = m_response;
    m_out.clear();
    m_out.reserve(256 + (bodyless(res.status, m_request.method) ? 0 : res.body.size()));
    m_out += "HTTP/1.1 " + std::to_string(res.status) + ' ' + reasonPhrase(res.status) + "\r\n";
    for (const auto& header : res.headers) {
        m_out += header.first;
        m_out += ": ";
        m_out += header.second;
        m_out += "\r\n";
    }
    if (res.status != 304 && res.status != 204 && res.status >= 200)
        m_out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    if (res.closeConnection)
        m_out += "Connection: close\r\n";
    m_out += "\r\n";
    if (!bodyless(res.status, m_request.method))
        m_out += res.body;
    m_phase = Phase::Writing;
    armTimer(Clock::now() + std::chrono::milliseconds(m_state.limits.writeTimeoutMs));
    auto self = shared_from_this();
    asio::async_write(m_socket, asio::buffer(m_out),
                      [self](const boost::system::error_code& ec, size_t) {
                          if (ec || self->m_closed)
                              return self->close();
                          self->afterAnswer();
                      });
}

void HttpConnection::afterAnswer()
{
    if (m_response.closeConnection)
        return lingerClose();
    // The buffer is kept for the next answer unless it grew large (a payload).
    if (m_out.capacity() > kKeptBuffer)
        std::string().swap(m_out);
    else
        m_out.clear();
    m_request = HttpRequest();
    m_response = HttpResponse();
    newRequest();
    // The next head is due after the keep-alive time plus the head deadline; a
    // connection that sends nothing in the keep-alive time is closed without a word.
    const auto now = Clock::now();
    m_requestStart = now + std::chrono::milliseconds(m_state.limits.keepAliveMs);
    m_deadline = m_requestStart + std::chrono::milliseconds(m_state.limits.headTimeoutMs);
    if (m_buffer.size() > 0) {
        m_idle = false;
        m_idleCheck = false;
        armTimer(m_deadline);
        return parse();
    }
    m_idle = true;
    m_idleCheck = true;
    armTimer(m_requestStart);
    readMore();
}

void HttpConnection::startStream()
{
    m_phase = Phase::Streaming;
    m_fanout.add(this);
    if (!m_reading) {
        m_buffer.consume(m_buffer.size());
        m_buffer.shrink_to_fit();
    }
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (const auto& header : m_response.headers) {
        if (header.first == "Content-Type" || header.first == "Cache-Control")
            continue;
        head += header.first + ": " + header.second + "\r\n";
    }
    // The body ends with the connection: no length, no chunking, as event streams go.
    m_pending = head +
                "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                "Connection: close\r\n\r\n" +
                m_response.stream->greeting;
    m_response.body.clear();
    armTimer(Clock::now() + kStreamKeepAlive);
    deliver();
    readMore();
}

void HttpConnection::onAnnouncements(const PushFanout::Batch& batch)
{
    if (m_phase != Phase::Streaming || m_closed)
        return;
    const auto& entries = batch.entries;
    qint64& cursor = m_response.stream->cursor;
    // Behind the batch (the history moved on by more than it keeps between two
    // wake-ups): the hub has what is left.
    if (cursor + 1 < entries.front().seq)
        return deliver();
    const QSet<qint64>& projects = m_response.stream->projects;
    const QByteArray* only = nullptr;
    size_t wanted = 0;
    for (size_t i = static_cast<size_t>(std::max<qint64>(0, cursor + 1 - entries.front().seq));
         i < entries.size(); ++i) {
        if (!projects.contains(entries[i].projectId))
            continue;
        if (++wanted == 1) {
            only = &entries[i].event;
            continue;
        }
        if (wanted == 2)
            m_pending.append(only->constData(), static_cast<size_t>(only->size()));
        m_pending.append(entries[i].event.constData(),
                         static_cast<size_t>(entries[i].event.size()));
    }
    cursor = std::max(cursor, entries.back().seq);
    if (wanted == 1 && m_pending.empty() && !m_streamWriting)
        return sendNow(*only, batch.at);
    if (wanted == 1)
        m_pending.append(only->constData(), static_cast<size_t>(only->size()));
    flushStream();
}

void HttpConnection::sendNow(const QByteArray& event, Clock::time_point now)
{
    // The common case, one event for an idle stream, goes out without a copy or an
    // asynchronous write: the socket's buffer takes these few bytes at once. What it
    // does not take goes the usual way.
    const size_t size = static_cast<size_t>(event.size());
    const ssize_t sent =
        ::send(m_socket.native_handle(), event.constData(), size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(size)) {
        m_lastWrite = now;
        return;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return close();
    const size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
    m_pending.append(event.constData() + done, size - done);
    flushStream();
}

void HttpConnection::deliver()
{
    if (m_state.hub) {
        QList<QByteArray> events;
        m_state.hub->eventsAfter(m_response.stream->projects, m_response.stream->cursor, events);
        for (const QByteArray& event : events)
            m_pending.append(event.constData(), static_cast<size_t>(event.size()));
    }
    flushStream();
}

void HttpConnection::flushStream()
{
    if (m_closed || m_streamWriting || m_pending.empty())
        return;
    if (m_pending.size() > kMaxPending)
        return close();
    m_out.swap(m_pending);
    m_pending.clear();
    m_streamWriting = true;
    auto self = shared_from_this();
    asio::async_write(m_socket, asio::buffer(m_out),
                      [self](const boost::system::error_code& ec, size_t) {
                          self->m_streamWriting = false;
                          if (ec || self->m_closed)
                              return self->close();
                          self->m_out.clear();
                          self->m_lastWrite = Clock::now();
                          self->flushStream();
                      });
}

void HttpConnection::armTimer(Clock::time_point when)
{
    if (m_closed)
        return;
    const unsigned generation = ++m_timerGeneration;
    m_timer.expires_at(when);
    auto self = shared_from_this();
    m_timer.async_wait([self, generation](const boost::system::error_code& ec) {
        if (!ec && generation == self->m_timerGeneration && !self->m_closed)
            self->onTimer();
    });
}

void HttpConnection::onTimer()
{
    switch (m_phase) {
        case Phase::Head:
            if (m_idleCheck) {
                m_idleCheck = false;
                if (m_idle)
                    return close();
                return armTimer(m_deadline);
            }
            return refuse(408, QStringLiteral("request head not complete within %1 ms")
                                   .arg(m_state.limits.headTimeoutMs));
        case Phase::Body:
            return refuse(408, QStringLiteral("request body not complete in time"));
        case Phase::Streaming:
            // A comment now and then finds dead peers and keeps proxies from timing out.
            if (m_pending.empty() && !m_streamWriting &&
                Clock::now() - m_lastWrite >= kStreamKeepAlive) {
                m_pending = ": keepalive\n\n";
                flushStream();
            }
            return armTimer(Clock::now() + kStreamKeepAlive);
        case Phase::Handling:
            return;
        case Phase::Writing:
        case Phase::Closing:
            return close();
    }
}

void HttpConnection::close()
{
    if (m_closed)
        return;
    m_closed = true;
    ++m_timerGeneration;
    m_timer.cancel();
    if (m_phase == Phase::Streaming)
        m_fanout.remove(this);
    if (m_streamCounted) {
        m_streamCounted = false;
        m_state.releaseStream(m_address);
    }
    boost::system::error_code ignored;
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
}

double HttpConnection::msSince(Clock::time_point start) const
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace kserver
