// No request leaves without an absolute http(s) URL: a home with the master switch but
// no domains has only the relative fallback templates, and kpellix-host must send
// nothing (a loopback proxy set through http_proxy sees no connection) and log the
// invalid-URL error. The control row shows the proxy is used when the URL is absolute.
#include "kedgesupport.h"
#include "kmultiprocessfixture.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

class tst_EdgeNoUrl : public QObject
{
    Q_OBJECT
private slots:
    void relativeTemplatesSendNothing_data();
    void relativeTemplatesSendNothing();
};

void tst_EdgeNoUrl::relativeTemplatesSendNothing_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("expectRequest");
    QTest::newRow("no domains") << QString() << false;
    // Never resolved: the proxy gets the request and answers nothing useful.
    QTest::newRow("absolute domain (control)")
        << QStringLiteral("http://kpellix-edge.invalid") << true;
    // What a person types for `init --server` as often as not: the same request.
    QTest::newRow("domain ending in a slash")
        << QStringLiteral("http://kpellix-edge.invalid/") << true;
}

void tst_EdgeNoUrl::relativeTemplatesSendNothing()
{
    QFETCH(QString, server);
    QFETCH(bool, expectRequest);

    QTcpServer proxy;
    QVERIFY(proxy.listen(QHostAddress::LocalHost, 0));
    QStringList requestLines;
    int connections = 0;
    connect(&proxy, &QTcpServer::newConnection, this, [&]() {
        while (QTcpSocket* socket = proxy.nextPendingConnection()) {
            ++connections;
            connect(socket, &QTcpSocket::readyRead, socket, [socket, &requestLines]() {
                if (socket->canReadLine()) {
                    requestLines.append(QString::fromLatin1(socket->readLine().trimmed()));
                    socket->write(
                        "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n"
                        "Connection: close\r\n\r\n");
                    socket->disconnectFromHost();
                }
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });

    QTemporaryDir home;
    QVERIFY(home.isValid());
    QVERIFY(kedge::initHome(home.path(), server, 3600));

    const QByteArray proxyUrl = "http://127.0.0.1:" + QByteArray::number(proxy.serverPort());
    const QList<QByteArray> names{"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                  "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    QMap<QByteArray, QByteArray> saved;
    for (const QByteArray& name : names) {
        if (qEnvironmentVariableIsSet(name.constData())) {
            saved.insert(name, qgetenv(name.constData()));
        }
        qunsetenv(name.constData());
    }
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy"}) {
        qputenv(name, proxyUrl);
    }
    KHostProcess host(home.path(), QStringLiteral("A"),
                      {QStringLiteral("--run-for"), QStringLiteral("60")});
    const bool started = host.start();
    for (const QByteArray& name : names) {
        qunsetenv(name.constData());
    }
    for (auto it = saved.cbegin(); it != saved.cend(); ++it) {
        qputenv(it.key().constData(), it.value());
    }
    QVERIFY(started);

    QTRY_VERIFY_WITH_TIMEOUT(host.count(QStringLiteral("workflow ended")) >= 1, 30000);
    // Anything sent late would still be on its way: give it a moment to arrive.
    QTest::qWait(500);
    const QString log = kedge::libraryLog(home.path());
    host.stop();
    if (expectRequest) {
        QVERIFY2(connections >= 1, qPrintable(host.allText()));
        QTRY_VERIFY(!requestLines.isEmpty());
        QVERIFY2(requestLines.first().startsWith(
                     QStringLiteral("GET http://kpellix-edge.invalid/api/v4/project/60/ver?")),
                 qPrintable(requestLines.first()));
    } else {
        QVERIFY2(connections == 0, qPrintable(requestLines.join(QLatin1Char('\n'))));
        QVERIFY2(log.contains(QRegularExpression(
                     QStringLiteral("KPellixUpdateExplorer::explore@\\d+, error: projectId: 60, "
                                    "InvalidUrl invalid url"))),
                 qPrintable(log.right(3000)));
    }
}

QTEST_GUILESS_MAIN(tst_EdgeNoUrl)
#include "tst_edgenourl.moc"
