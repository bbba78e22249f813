/*
 * Answers HTTP requests with replies prepared by a test and keeps a copy of what arrived. One
 * handler serves the registered methods on httplib's threads, while the test's thread sets replies
 * and reads the records; a mutex guards what they share. A held reply parks its handler on a
 * condition variable until release(), a call stop() makes too. The socket helpers at the end
 * provide ports that stay silent or refuse connections.
 */
#include "kwiretestserver.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QThread>

KWireTestServer::KWireTestServer() : m_server(std::make_unique<httplib::Server>())
{
    install();
}

KWireTestServer::KWireTestServer(const QString& certFile, const QString& keyFile)
    : m_server(std::make_unique<httplib::SSLServer>(certFile.toLocal8Bit().constData(),
                                                    keyFile.toLocal8Bit().constData())),
      m_https(true)
{
    install();
}

KWireTestServer::~KWireTestServer()
{
    stop();
}

void KWireTestServer::install()
{
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        KWireRecordedRequest recorded;
        recorded.method = QString::fromStdString(request.method);
        recorded.path = QString::fromStdString(request.path);
        for (const auto& param : request.params) {
            recorded.query.append(
                {QString::fromStdString(param.first), QString::fromStdString(param.second)});
        }
        for (const auto& header : request.headers) {
            recorded.headers.insert(QString::fromStdString(header.first),
                                    QString::fromStdString(header.second));
        }
        recorded.body = QByteArray::fromStdString(request.body);

        KWireReply reply;
        {
            // Recording comes before any waiting, so a test can already see a held request. The
            // reply is copied under the lock, and a later setReply() does not change an answer
            // already chosen.
            std::unique_lock<std::mutex> lock(m_mutex);
            m_requests.append(recorded);
            // A reply set for the exact path wins over the default one.
            reply = m_replies.value(recorded.path, m_defaultReply);
            if (reply.hold) {
                ++m_held;
                // Waiting gives up the mutex, so other requests and the test's calls go on
                // meanwhile. If the flag is already set, this returns at once.
                m_released.wait(lock, [this] { return m_releaseAll; });
                --m_held;
            }
        }
        response.status = reply.status;
        for (const auto& header : reply.headers) {
            response.set_header(header.first.toStdString(), header.second.toStdString());
        }
        response.set_content(reply.body.toStdString(), "application/octet-stream");
    };
    // Just these registrations reach the handler; a DELETE, for instance, is neither recorded nor
    // given the prepared reply.
    m_server->Get(".*", handler);
    m_server->Post(".*", handler);
    m_server->Put(".*", handler);
}

bool KWireTestServer::start()
{
    // Binding happens on the calling thread, so the port is known before the accept loop starts.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) {
        return false;
    }
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // stop() is only heard once the accept loop runs.
    while (!m_server->is_running()) {
        QThread::usleep(1000);
    }
    return true;
}

void KWireTestServer::stop()
{
    // Must come before the join: the listening thread waits for its workers to end, and a handler
    // still holding a reply would keep it waiting forever.
    release();
    if (m_thread.joinable()) {
        m_server->stop();
        m_thread.join();
    }
}

QString KWireTestServer::baseUrl() const
{
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(m_https ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(m_port);
}

void KWireTestServer::setReply(const KWireReply& reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_defaultReply = reply;
    // Setting the default discards the replies for single paths, so set the default first and the
    // exceptions after it.
    m_replies.clear();
    // Arms holding again; after release() the flag stays set, and held replies would otherwise
    // pass straight through.
    m_releaseAll = false;
}

void KWireTestServer::setReply(const QString& path, const KWireReply& reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replies.insert(path, reply);
    m_releaseAll = false;
}

void KWireTestServer::release()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Changing the flag under the mutex keeps a handler from missing the wake-up between
        // testing it and going to sleep.
        m_releaseAll = true;
    }
    m_released.notify_all();
}

QList<KWireRecordedRequest> KWireTestServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

int KWireTestServer::requestCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

int KWireTestServer::heldCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held;
}

void KWireTestServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

namespace {

// Binds to port 0 so that the kernel picks a free port, then asks for the number with
// getsockname(). Returns 0 on failure, but fd may still be open then, so the caller closes it
// whenever it is not negative.
int bindLoopback(int& fd)
{
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return 0;
    }
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

}  // namespace

KSilentListener::KSilentListener()
{
    m_port = bindLoopback(m_fd);
    // Up to about 16 connections can queue here without an accept().
    if (m_fd >= 0 && ::listen(m_fd, 16) != 0) {
        m_port = 0;
    }
}

KSilentListener::~KSilentListener()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// The socket never listens, so a connection to the port is refused. Nothing reserves the number
// after the close, so use it promptly.
int closedLocalPort()
{
    int fd = -1;
    const int port = bindLoopback(fd);
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}
