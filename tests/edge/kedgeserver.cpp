/*
 * Runs an in-process HTTP server on a free loopback port that answers the version probe, the ids
 * request and one download. The probe's answer carries this server's own download URL, so a client
 * is led on to the download by itself. The download is a fixed body, or a generated one sent with
 * or without a length. setDownload() comes before start(), because handlers on the server's
 * threads read its values without a lock.
 */
#include "kedgeserver.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <QThread>

#include <algorithm>

namespace {
constexpr size_t kChunk = 1 << 20;
}

KEdgeServer::KEdgeServer() : m_server(std::make_unique<httplib::Server>()) {}

KEdgeServer::~KEdgeServer()
{
    stop();
}

void KEdgeServer::setDownload(Download kind, qint64 length, const QByteArray& body)
{
    m_kind = kind;
    m_length = length;
    m_body = body;
}

QString KEdgeServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

bool KEdgeServer::start()
{
    // The handler builds its URL per request, so it sees the port that is bound only further down.
    m_server->Get("/api/v4/project/60/ver",
                  [this](const httplib::Request&, httplib::Response& res) {
                      const std::string body = R"({"code":0,"data":{"ver":2,"full_url":")" +
                                               baseUrl().toStdString() + R"(/download/big"}})";
                      res.set_content(body, "application/json");
                  });
    m_server->Post("/api/v4/project/60/ids", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"code":0,"data":{"ver":2,"ids":[1001]}})", "application/json");
    });
    m_server->Get("/download/big", [this](const httplib::Request&, httplib::Response& res) {
        ++m_downloads;
        if (m_kind == Download::Fixed) {
            res.set_header("ETag", "\"" +
                                       QCryptographicHash::hash(m_body, QCryptographicHash::Md5)
                                           .toHex()
                                           .toStdString() +
                                       "\"");
            res.set_content(m_body.constData(), size_t(m_body.size()), "application/octet-stream");
            return;
        }
        res.set_header("ETag", "\"00000000000000000000000000000000\"");
        auto chunk = std::make_shared<std::string>(kChunk, '0');
        const qint64 total = m_length;
        auto provide = [this, chunk, total](size_t offset, httplib::DataSink& sink) {
            if (qint64(offset) >= total) {
                sink.done();
                return true;
            }
            // The last piece is cut to what remains: a length of 2.5 MiB goes out as 1 MiB, 1 MiB
            // and 0.5 MiB.
            const size_t n = size_t(std::min<qint64>(qint64(kChunk), total - qint64(offset)));
            if (!sink.write(chunk->data(), n)) {
                return false;
            }
            m_sent += qint64(n);
            return true;
        };
        if (m_kind == Download::WithLength) {
            res.set_content_provider(size_t(total), "application/octet-stream",
                                     [provide](size_t offset, size_t, httplib::DataSink& sink) {
                                         return provide(offset, sink);
                                     });
        } else {
            // The chunked variant keeps its own position and moves it by a full chunk even after a
            // short last one; provide() then finds the position at or past the total and ends the
            // body.
            auto offset = std::make_shared<size_t>(0);
            res.set_chunked_content_provider(
                "application/octet-stream",
                [provide, offset, chunkSize = kChunk](size_t, httplib::DataSink& sink) {
                    const bool ok = provide(*offset, sink);
                    *offset += chunkSize;
                    return ok;
                });
        }
    });
    // Binding happens before the thread starts, so the port is known and a failure can still be
    // returned.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) {
        return false;
    }
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // Waits about 5 s at most for the listener to report that it is running.
    for (int i = 0; i < 5000 && !m_server->is_running(); ++i) {
        QThread::usleep(1000);
    }
    return m_server->is_running();
}

void KEdgeServer::stop()
{
    // The joinable check makes a second call harmless, such as the destructor's after an explicit
    // stop().
    if (m_thread.joinable()) {
        m_server->stop();
        m_thread.join();
    }
}
