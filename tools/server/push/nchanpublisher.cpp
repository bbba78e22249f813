#include "push/nchanpublisher.h"

#include "data/announcementlog.h"
#include "push/pushhub.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QLockFile>
#include <QSaveFile>
#include <QUrl>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/stat.h>
#include <algorithm>
#include <chrono>

namespace kserver {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A publish is one small request to a node nearby; a node that takes longer is passed over.
constexpr int kPostTimeoutMs = 3000;
constexpr int kRetryMs = 1000;
// Longer than any round takes; a lock left by a killed instance is taken over after it.
constexpr int kStaleLockMs = 30000;

struct LogState
{
    qint64 size = -1;
    qint64 mtimeNs = -1;
    quint64 inode = 0;
    bool operator==(const LogState& o) const
    {
        return size == o.size && mtimeNs == o.mtimeNs && inode == o.inode;
    }
};

LogState logState(const QString& path)
{
    struct stat info
    {
    };
    LogState state;
    if (::stat(QFile::encodeName(path).constData(), &info) == 0) {
        state.size = static_cast<qint64>(info.st_size);
        state.mtimeNs =
            static_cast<qint64>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        state.inode = static_cast<quint64>(info.st_ino);
    }
    return state;
}

}  // namespace

NchanPublisher::NchanPublisher(const QString& dataDir, const QStringList& urls)
    : m_dataDir(dataDir), m_urls(urls)
{
}

NchanPublisher::~NchanPublisher()
{
    stop();
}

bool NchanPublisher::isPublisherUrl(const QString& url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    return parsed.isValid() && parsed.scheme() == QLatin1String("http") &&
           !parsed.host().isEmpty() && parsed.userInfo().isEmpty() && !parsed.hasQuery() &&
           !parsed.hasFragment();
}

void NchanPublisher::start(int pollMs)
{
    if (m_thread.joinable())
        return;
    m_stopping = false;
    m_thread = std::thread([this, pollMs] { run(pollMs); });
}

void NchanPublisher::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void NchanPublisher::run(int pollMs)
{
    const QString logPath = AnnouncementLog(m_dataDir).path();
    LogState seen;
    bool pending = true;  // the current versions, once, whatever the log's state
    auto retryAt = std::chrono::steady_clock::now();
    QString lastError;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        const LogState now = logState(logPath);
        if (!(now == seen)) {
            seen = now;
            pending = true;
        }
        if (pending && std::chrono::steady_clock::now() >= retryAt) {
            lock.unlock();
            QString error;
            const int published = publishPending(error);
            lock.lock();
            if (published < 0) {
                retryAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRetryMs);
                // Once per failure, not once per attempt.
                if (error != lastError && m_note)
                    m_note(QStringLiteral("nchan: %1; trying again every second").arg(error));
                lastError = error;
            } else {
                if (!lastError.isEmpty() && m_note)
                    m_note(QStringLiteral("nchan: publishing again, %1 announcement(s) caught up")
                               .arg(published));
                lastError.clear();
                pending = false;
            }
        }
        m_wake.wait_for(lock, std::chrono::milliseconds(pollMs), [this] { return m_stopping; });
    }
}

qint64 NchanPublisher::readCursor() const
{
    QFile file(QDir(m_dataDir).absoluteFilePath(QStringLiteral(".nchan-published")));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    bool ok = false;
    const qint64 id = file.read(64).trimmed().toLongLong(&ok);
    return ok && id > 0 ? id : 0;
}

bool NchanPublisher::writeCursor(qint64 id, QString& error) const
{
    QSaveFile file(QDir(m_dataDir).absoluteFilePath(QStringLiteral(".nchan-published")));
    const QByteArray text = QByteArray::number(id) + '\n';
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    return true;
}

int NchanPublisher::publishPending(QString& error)
{
    QLockFile turn(QDir(m_dataDir).absoluteFilePath(QStringLiteral(".nchan-publish.lock")));
    turn.setStaleLockTime(kStaleLockMs);
    if (!turn.tryLock(0))
        return 0;  // another instance publishes now, this round's announcements included
    const qint64 cursor = readCursor();
    AnnouncementLog log(m_dataDir);
    // A channel keeps one message, so of several versions of a project waiting only the
    // newest is worth sending: a host compares versions and probes once either way.
    QHash<qint64, Announcement> newest;
    for (const Announcement& a : log.readNew()) {
        if (a.id > cursor)
            newest.insert(a.projectId, a);
    }
    QList<Announcement> due = newest.values();
    std::sort(due.begin(), due.end(),
              [](const Announcement& a, const Announcement& b) { return a.id < b.id; });
    int published = 0;
    for (const Announcement& a : due) {
        if (!post(a.projectId, PushHub::eventData(a.id, a.projectId, a.version), error))
            return -1;
        // A crash between the two steps sends the message once more after the restart;
        // hosts drop a message id they accepted before.
        if (!writeCursor(a.id, error))
            return -1;
        ++published;
    }
    return published;
}

bool NchanPublisher::post(qint64 projectId, const QByteArray& body, QString& error) const
{
    QStringList failures;
    for (const QString& url : m_urls) {
        const QUrl parsed(url);
        const std::string host = parsed.host().toStdString();
        const std::string port = std::to_string(parsed.port(80));
        QString path = parsed.path(QUrl::FullyEncoded);
        if (!path.endsWith(QLatin1Char('/')))
            path += QLatin1Char('/');
        path += QString::number(projectId);

        asio::io_context io;
        asio::ip::tcp::resolver resolver(io);
        beast::tcp_stream stream(io);
        beast::flat_buffer buffer;
        http::request<http::string_body> request{http::verb::post, path.toStdString(), 11};
        request.set(http::field::host, parsed.authority().toStdString());
        request.set(http::field::content_type, "application/json");
        request.set(http::field::connection, "close");
        request.body() = body.toStdString();
        request.prepare_payload();
        http::response<http::string_body> response;
        std::string failure = "no answer within " + std::to_string(kPostTimeoutMs) + " ms";
        bool done = false;
        stream.expires_after(std::chrono::milliseconds(kPostTimeoutMs));
        resolver.async_resolve(
            host, port,
            [&](beast::error_code ec, const asio::ip::tcp::resolver::results_type& found) {
                if (ec) {
                    failure = ec.message();
                    return;
                }
                stream.async_connect(
                    found, [&](beast::error_code ec2, const asio::ip::tcp::endpoint&) {
                        if (ec2) {
                            failure = ec2.message();
                            return;
                        }
                        http::async_write(stream, request, [&](beast::error_code ec3, std::size_t) {
                            if (ec3) {
                                failure = ec3.message();
                                return;
                            }
                            http::async_read(stream, buffer, response,
                                             [&](beast::error_code ec4, std::size_t) {
                                                 if (ec4) {
                                                     failure = ec4.message();
                                                     return;
                                                 }
                                                 done = true;
                                             });
                        });
                    });
            });
        io.run_for(std::chrono::milliseconds(kPostTimeoutMs + 500));
        if (done && response.result_int() / 100 == 2)
            return true;
        if (done)
            failure = "HTTP " + std::to_string(response.result_int());
        failures.append(QStringLiteral("%1: %2").arg(url, QString::fromStdString(failure)));
    }
    error = QStringLiteral("announcement for project %1 not published (%2)")
                .arg(projectId)
                .arg(failures.join(QStringLiteral("; ")));
    return false;
}

}  // namespace kserver
