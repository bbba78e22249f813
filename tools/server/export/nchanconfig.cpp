#include "export/nchanconfig.h"

#include <QDir>
#include <QRegularExpression>
#include <QSaveFile>

namespace kserver {

namespace {

bool writeFile(const QString& path, const QByteArray& data, QString& error, bool secret = false)
{
    QSaveFile file(path);
    // A Redis password must not become readable by everyone on the node (nginx's master
    // reads its configuration as root).
    if (file.open(QIODevice::WriteOnly) && secret)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!file.isOpen() || file.write(data) != data.size() || !file.commit()) {
        error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

}  // namespace

bool NchanConfig::isRedisAddress(const QString& address)
{
    // Nothing that could end the directive or the block it is written into.
    static const QRegularExpression form(
        QStringLiteral("^(redis://|unix:/)?[A-Za-z0-9._~%@:/\\[\\]\\-]+$"));
    return form.match(address).hasMatch();
}

bool NchanConfig::write(const QString& outDir, const QString& redis, QString& error)
{
    if (!redis.isEmpty() && !isRedisAddress(redis)) {
        error = QStringLiteral("bad Redis address %1").arg(redis);
        return false;
    }
    if (!QDir().mkpath(outDir)) {
        error = QStringLiteral("cannot create %1").arg(outDir);
        return false;
    }
    QByteArray storage;
    QByteArray http = "# kpellix push through nchan, for the http block.\n";
    if (!redis.isEmpty()) {
        const QByteArray url =
            redis.startsWith(QLatin1String("redis://")) || redis.startsWith(QLatin1String("unix:"))
                ? redis.toUtf8()
                : "redis://" + redis.toUtf8();
        http +=
            "# Every node names the same Redis: a message published through any node\n"
            "# reaches the streams of all of them.\n"
            "upstream kpx_nchan_redis {\n"
            "    nchan_redis_server " +
            url +
            ";\n"
            "}\n";
        storage = "    nchan_redis_pass kpx_nchan_redis;\n";
    } else {
        http += "# No Redis: each node keeps its own messages (one node only).\n";
    }
    // One channel per project; a stream of several projects is one subscriber of all of
    // them. Each channel keeps its newest message, which a stream that opens gets first (a
    // host that missed a publish learns of it), and "Last-Event-ID" resumes after what a
    // reconnecting host saw. Only plain project lists name channels.
    const QByteArray server =
        "# kpellix push stream, for the public server block: GET /api/v4/push?pids=60,61\n"
        "location = /api/v4/push {\n"
        "    if ($arg_pids !~ \"^[1-9][0-9]{0,18}(,[1-9][0-9]{0,18}){0,63}$\") {\n"
        "        return 400;\n"
        "    }\n"
        "    nchan_subscriber eventsource;\n"
        "    nchan_channel_group kpellix;\n"
        "    nchan_channel_id $arg_pids;\n"
        "    nchan_channel_id_split_delimiter \",\";\n"
        "    nchan_subscriber_first_message oldest;\n"
        "    # Hosts give up a stream that stays silent for 45 s.\n"
        "    nchan_eventsource_ping_interval 15;\n"
        "    nchan_eventsource_ping_event \"\";\n"
        "    nchan_eventsource_ping_comment keepalive;\n" +
        storage + "}\n";
    const QByteArray publisher =
        "# Where kpellix-server publishes (--nchan-publish http://NODE:PORT/kpellix/publish),\n"
        "# for a server block only the service reaches: POST /kpellix/publish/<project>.\n"
        "location ~ \"^/kpellix/publish/([1-9][0-9]{0,18})$\" {\n"
        "    limit_except POST {\n"
        "        deny all;\n"
        "    }\n"
        "    nchan_publisher http;\n"
        "    nchan_channel_group kpellix;\n"
        "    nchan_channel_id $1;\n"
        "    nchan_message_buffer_length 1;\n"
        "    nchan_message_timeout 0;\n"
        "    nchan_eventsource_event pellix;\n" +
        storage + "}\n";
    const QDir out(outDir);
    const bool password = redis.contains(QLatin1Char('@'));
    return writeFile(out.filePath(QStringLiteral("nginx-nchan-http.conf")), http, error,
                     password) &&
           writeFile(out.filePath(QStringLiteral("nginx-nchan-server.conf")), server, error) &&
           writeFile(out.filePath(QStringLiteral("nginx-nchan-publisher.conf")), publisher, error);
}

}  // namespace kserver
