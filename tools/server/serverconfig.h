// Settings of one server run, from the command line and an optional JSON config file
// (README.md). The cipher key, IV and skv default to the build's service values; they
// are secrets and are never logged or printed.
#pragma once

#include "data/payloadcodec.h"

#include <QString>
#include <QStringList>

namespace kserver {

struct ServerConfig
{
    // serve | publish | validate | versions | export | keygen
    QString command = QStringLiteral("serve");
    QString dataDir;
    QString host = QStringLiteral("127.0.0.1");
    int port = 8080;
    int adminPort = -1;  // -1: admin endpoint off; 0: any free port
    // "name token" lines; empty: <data>/admin-token, created when missing.
    QString adminTokenFile;
    QString baseUrl;  // empty: http://<host>:<port>
    QString logFile;
    QByteArray cipherKey;
    QByteArray cipherIv;
    QByteArray skv;
    BrotliOptions brotli;
    double rateCapacity = 10;
    double ratePerSecond = 1;
    int maxBodyBytes = 65536;
    int rescanMs = 500;
    int threads = 32;
    bool checkHeaders = true;
    // Longest time a connection may take to send a complete request head.
    int headerTimeoutMs = 10000;
    // Open connections in total (0 = from the descriptor limit) and from one address.
    int maxConnections = 0;
    int maxPerAddress = 5000;
    // Upper bound of the encoded payloads kept in memory.
    qint64 cacheBytes = 256ll * 1024 * 1024;
    // Cache-Control max-age of probe answers (they change with every publish).
    int probeMaxAge = 30;
    // publish, validate, versions
    qint64 projectId = 0;
    QString sourceFile;
    // export
    QString outDir;
    int exportDiffs = 5;
    bool announceExport = false;
    // serve: announce versions as this server accepts them (false: only what an export
    // recorded in the announcement log)
    bool announceServed = true;
    // publish, validate
    bool allowEmpty = false;
    // Private key files of the signing keys (serve, export); none: nothing is signed.
    QStringList signingKeys;
    qint64 signingTimeMs = 0;         // fixed signing time (ms since the epoch); 0: the clock
    qint64 signatureValiditySec = 0;  // 0: statements do not expire
    // serve: nginx nchan publisher locations the announcements go to (alternatives)
    QStringList nchanPublishUrls;
    // export: also the nginx configuration for push through nchan, with this Redis
    bool nchanExport = false;
    QString nchanRedis;

    enum class Parse
    {
        Run,
        Help,
        Version,
        Error
    };
    // Reads the command line (arguments[0] is the program); Error with `error` naming the
    // option or argument at fault.
    static Parse fromArguments(const QStringList& arguments, ServerConfig& out, QString& error);
    static QString helpText();
};

}  // namespace kserver
