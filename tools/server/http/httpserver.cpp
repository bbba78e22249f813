/*
 * Accepts TCP connections on the first event loop and deals them out to all loops in turn. The
 * order of use is construct, attachHub, listen, start, stop. Once started, accept, onAccepted and
 * admit keep each other going on the first loop's thread. Work on a loop's connections and fanout
 * is posted to that loop's context, so it runs on the loop's own thread.
 */
#include "httpserver.h"

#include "http/requestlog.h"
#include "httpconnection.h"
#include "push/pushhub.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <thread>
#include <unordered_set>
#include <vector>

namespace kserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Descriptors kept back from the connection cap for data files, the log and the loops.
constexpr int kDescriptorReserve = 128;

// An unlimited or unreadable limit counts as 65536. Other values are capped at 1 << 24 (16777216),
// so the cast to int cannot overflow.
int descriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 65536;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 24));
}

}  // namespace

struct HttpServer::Impl
{
    // Members are destroyed in reverse order, so the context goes before the set and the fanout.
    // It takes queued handlers with it, and these can hold the last reference to a connection that
    // was given references to both.
    struct Loop
    {
        PushFanout fanout;  // destroyed after the context
        std::unordered_set<HttpConnection*> connections;
        asio::io_context context{1};
        // Keeps run() from returning while the loop has nothing to do; stop() resets it.
        asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
        std::thread thread;
    };

    Impl(const HttpLimits& limits, HttpServerState::Handler handler, HttpServerState::Logger logger,
         RequestLog& log)
        : state(limits, std::move(handler), std::move(logger), log)
    {
    }

    void accept();
    void onAccepted(size_t loopIndex, const boost::system::error_code& ec, tcp::socket socket);
    void admit(size_t loopIndex, tcp::socket socket);

    HttpServerState state;
    std::vector<std::unique_ptr<Loop>> loops;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> acceptPause;
    size_t nextLoop = 0;
    int port = 0;
    bool started = false;
};

HttpServer::HttpServer(const HttpLimits& limits, int loops, HttpServerState::Handler handler,
                       HttpServerState::Logger logger, RequestLog& log)
    : d(std::make_unique<Impl>(limits, std::move(handler), std::move(logger), log))
{
    HttpLimits& l = d->state.limits;
    // A descriptor limit of 1024 gives 896 connections; a limit of 150 would leave 22 and is
    // raised to 64. A configured cap that is not positive, or is above this value, becomes this
    // value.
    const int available = std::max(64, descriptorLimit() - kDescriptorReserve);
    if (l.maxConnections <= 0 || l.maxConnections > available)
        l.maxConnections = available;
    if (l.maxPerAddress <= 0 || l.maxPerAddress > l.maxConnections)
        l.maxPerAddress = l.maxConnections;
    for (int i = 0; i < std::max(1, loops); ++i)
        d->loops.push_back(std::make_unique<Impl::Loop>());
    d->acceptor = std::make_unique<tcp::acceptor>(d->loops.front()->context);
    d->acceptPause = std::make_unique<asio::steady_timer>(d->loops.front()->context);
}

HttpServer::~HttpServer()
{
    stop();
    // The hub's callback points at the loops, so it is cleared before they go.
    if (d->state.hub)
        d->state.hub->setWakeup({});
    // The timer and the acceptor are bound to the first loop's context and must be destroyed
    // before it.
    d->acceptPause.reset();
    d->acceptor.reset();
    d->loops.clear();
}

void HttpServer::attachHub(PushHub& hub)
{
    d->state.hub = &hub;
    Impl* impl = d.get();
    PushHub* h = &hub;
    hub.setWakeup([impl, h] {
        for (auto& loop : impl->loops) {
            Impl::Loop* l = loop.get();
            // Only posts, so each fanout announces on its own loop's thread and the waking thread
            // does not wait for the streams. The hub must outlive the tasks queued here.
            asio::post(l->context, [l, h] { l->fanout.announce(*h); });
        }
    });
}

bool HttpServer::listen(const QString& host, int port, QString& error)
{
    boost::system::error_code ec;
    tcp::resolver resolver(d->loops.front()->context);
    const auto results =
        resolver.resolve(host.toStdString(), std::to_string(port),
                         tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
        error = QStringLiteral("cannot resolve %1: %2")
                    .arg(host, QString::fromStdString(ec ? ec.message() : "no address"));
        return false;
    }
    const tcp::endpoint endpoint = results.begin()->endpoint();
    tcp::acceptor& acceptor = *d->acceptor;
    // Each step runs only if the one before succeeded, so `ec` keeps the first failure. Only the
    // first resolved address is tried.
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(4096, ec);
    // The backlog is drained with accepts that must not block.
    if (!ec)
        acceptor.non_blocking(true, ec);
    if (ec) {
        error = QStringLiteral("cannot listen on %1:%2: %3")
                    .arg(host)
                    .arg(port)
                    .arg(QString::fromStdString(ec.message()));
        // Overwrites `ec`, so the message has to be built before this.
        acceptor.close(ec);
        return false;
    }
    d->port = acceptor.local_endpoint(ec).port();
    return true;
}

int HttpServer::port() const
{
    return d->port;
}

bool HttpServer::start(QString& error)
{
    if (!d->acceptor->is_open()) {
        error = QStringLiteral("the server is not listening");
        return false;
    }
    d->started = true;
    Impl* impl = d.get();
    // Queued before the threads exist, and run by the first loop, so that the acceptor is used on
    // that thread from the first accept on.
    asio::post(d->loops.front()->context, [impl] { impl->accept(); });
    for (auto& loop : d->loops) {
        Impl::Loop* l = loop.get();
        l->thread = std::thread([l] { l->context.run(); });
    }
    return true;
}

void HttpServer::Impl::accept()
{
    const size_t index = nextLoop;
    nextLoop = (nextLoop + 1) % loops.size();
    // The new socket belongs to the chosen loop's context, but the handler runs on the acceptor's,
    // which is the first loop.
    acceptor->async_accept(loops[index]->context,
                           [this, index](const boost::system::error_code& ec, tcp::socket socket) {
                               onAccepted(index, ec, std::move(socket));
                           });
}

void HttpServer::Impl::onAccepted(size_t loopIndex, const boost::system::error_code& ec,
                                  tcp::socket socket)
{
    // stop() closes the acceptor. The second test catches an accept that completed before the
    // close but whose handler runs after it.
    if (ec == asio::error::operation_aborted || !acceptor->is_open())
        return;
    if (ec) {
        // Out of descriptors (or memory): pending connections wait in the backlog
        // until some close.
        state.log.note(QStringLiteral("accept: %1; pausing for 100 ms")
                           .arg(QString::fromStdString(ec.message())));
        acceptPause->expires_after(std::chrono::milliseconds(100));
        acceptPause->async_wait([this](const boost::system::error_code& wait) {
            if (!wait)
                accept();
        });
        return;
    }
    admit(loopIndex, std::move(socket));
    // Take everything else that waits in the backlog now: a client whose handshake is
    // done already counts the time its request waits for the accept.
    for (int more = 0; more < 256; ++more) {
        const size_t index = nextLoop;
        tcp::socket next(loops[index]->context);
        boost::system::error_code again;
        acceptor->accept(next, again);
        if (again)
            break;
        nextLoop = (nextLoop + 1) % loops.size();
        admit(index, std::move(next));
    }
    accept();
}

void HttpServer::Impl::admit(size_t loopIndex, tcp::socket socket)
{
    boost::system::error_code peerError;
    const auto peer = socket.remote_endpoint(peerError);
    std::string address = peerError ? std::string("-") : peer.address().to_string();
    const auto admission = state.admitConnection(address);
    // A dropped socket was not counted, so nothing has to be released. Connections refused with
    // 429 or 503 below were counted like accepted ones.
    if (admission == HttpServerState::Admission::Drop) {
        socket.close(peerError);
        return;
    }
    Loop* loop = loops[loopIndex].get();
    auto connection = std::make_shared<HttpConnection>(std::move(socket), state, loop->fanout,
                                                       loop->connections, std::move(address));
    // Runs on the loop that owns the socket; the captured shared_ptr keeps the connection alive
    // until then.
    asio::post(loop->context, [connection, admission] {
        switch (admission) {
            case HttpServerState::Admission::TooManyFromAddress:
                return connection->refuseAtOnce(
                    429, QStringLiteral("too many connections from this address"));
            case HttpServerState::Admission::TooMany:
                return connection->refuseAtOnce(503, QStringLiteral("too many connections"));
            default:
                return connection->start();
        }
    });
}

void HttpServer::stop()
{
    if (!d->started)
        return;
    d->started = false;
    Impl* impl = d.get();
    // Posted because the accept handlers use both objects on this thread.
    asio::post(d->loops.front()->context, [impl] {
        boost::system::error_code ignored;
        impl->acceptor->close(ignored);
        impl->acceptPause->cancel();
    });
    for (auto& loop : d->loops) {
        Impl::Loop* l = loop.get();
        asio::post(l->context, [l] {
            // Iterates over a copy, since a close() that takes its connection out of the set would
            // invalidate the iterator.
            const std::vector<HttpConnection*> open(l->connections.begin(), l->connections.end());
            for (HttpConnection* connection : open)
                connection->close();
            // Lets run() return once the remaining handlers are done, which the join below waits
            // for.
            l->work.reset();
        });
    }
    // Joins only after each loop has its closing task, so they wind down side by side. A handler
    // must not call stop(), as a loop thread cannot join itself.
    for (auto& loop : d->loops) {
        if (loop->thread.joinable())
            loop->thread.join();
    }
}

int HttpServer::openConnections() const
{
    return d->state.openConnections();
}

int HttpServer::openStreams() const
{
    return d->state.openStreams();
}

// The limits as the constructor adjusted them, not as they were passed in.
const HttpLimits& HttpServer::limits() const
{
    return d->state.limits;
}

}  // namespace kserver
