// Settings of one server run, from the command line and an optional JSON config file
// (README.md). The cipher key, IV and skv default to the build's service values; they
// are secrets and are never logged or printed.
#pragma once

#include "payloadcodec.h"

#include <QString>
#include <QStringList>

namespace kserver {

struct ServerConfig
{
    QString command = QStringLiteral("serve");  // serve | publish
    QString dataDir;
    QString host = QStringLiteral("127.0.0.1");
    int port = 8080;
    int adminPort = -1;  // -1: admin endpoint off; 0: any free port
    QString baseUrl;     // empty: http://<host>:<port>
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
    // publish
    qint64 projectId = 0;
    QString sourceFile;

    // False with `error` set (or `helpRequested`) when the run should not go on.
    static bool fromArguments(const QStringList& arguments, ServerConfig& out, QString& error,
                              bool& helpRequested);
    static QString helpText();
};

}  // namespace kserver
