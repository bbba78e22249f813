// An item whose key is the empty text, as a service other than ours may hand it out (the
// reference service refuses to publish one): nginx serves the tree `kpellix-server
// export` wrote, with the full payload re-encoded so that item 2's key is empty. The
// real kpellix-host stores that version with item 2 under its id and without a
// key-index entry, names the item in a warning, and goes on syncing: the next version
// is stored as well.
#include "kmultiprocessfixture.h"
#include "knginxprocess.h"
#include "servertestsupport.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray source(int version)
{
    QByteArray text = R"({"modules": {
        "1": {"attrs": "a", "value": "one", "key": "item.one"},
        "2": {"attrs": "a", "value": "two", "key": "K"})";
    if (version > 1)
        text += R"(, "3": {"attrs": "a", "value": "three", "key": "item.three"})";
    return text + "}}";
}

bool replaceInFile(const QString& path, const QByteArray& from, const QByteArray& to)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray text = file.readAll();
    file.close();
    if (!text.contains(from))
        return false;
    text.replace(from, to);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

}  // namespace

class TestServerEmptyKey : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void itemWithEmptyKeyIsStoredAndSyncGoesOn();
    void cleanupTestCase();

private:
    QString tree() const { return m_work.filePath(QStringLiteral("tree")); }
    QString home() const { return m_work.filePath(QStringLiteral("home")); }
    bool exportTree() const;
    bool emptyKeyOfItem2();
    QJsonObject dumped() const;

    QTemporaryDir m_work;
    servertest::ServerProcess m_server;
    KNginxProcess m_nginx;
};

bool TestServerEmptyKey::exportTree() const
{
    // Full payloads only: a difference would be the service's, from its own version 1.
    return servertest::exportTree(m_server.dataDir(), tree(), m_nginx.baseUrl(),
                                  {QStringLiteral("--diffs"), QStringLiteral("0")});
}

// Re-encodes version 1's full payload with item 2's key emptied (its bytes no longer
// counted in the verification block) and gives nginx the new payload's etag.
bool TestServerEmptyKey::emptyKeyOfItem2()
{
    const QString path = tree() + QStringLiteral("/download/60/full/1");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray before = file.readAll();
    file.close();
    QJsonObject document;
    QString stage;
    if (!servertest::decodePayload(before, document, stage))
        return false;
    QJsonObject modules = document.value(QStringLiteral("modules")).toObject();
    QJsonObject item = modules.value(QStringLiteral("2")).toObject();
    if (item.value(QStringLiteral("key")).toString() != QLatin1String("K"))
        return false;
    item.insert(QStringLiteral("key"), QString());
    modules.insert(QStringLiteral("2"), item);
    document.insert(QStringLiteral("modules"), modules);
    QJsonObject verification = document.value(QStringLiteral("verification")).toObject();
    verification.insert(QStringLiteral("total_bytes"),
                        verification.value(QStringLiteral("total_bytes")).toDouble() - 1);
    document.insert(QStringLiteral("verification"), verification);
    const QByteArray after = servertest::encodePayload(document);
    if (after.isEmpty() || !file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(after) != after.size())
        return false;
    file.close();
    const QByteArray oldTag = servertest::md5Hex(before);
    const QByteArray newTag = servertest::md5Hex(after);
    return replaceInFile(tree() + QStringLiteral("/nginx-server.conf"), oldTag, newTag) &&
           replaceInFile(tree() + QStringLiteral("/nginx-etags.map"), oldTag, newTag);
}

QJsonObject TestServerEmptyKey::dumped() const
{
    return QJsonDocument::fromJson(
               kmp::runHostTool(home(), {QStringLiteral("dump"), QStringLiteral("60")}))
        .object();
}

void TestServerEmptyKey::initTestCase()
{
    if (KNginxProcess::binary().isEmpty())
        QSKIP("nginx is not installed (scripts/install-deps.sh installs nginx-light)");
    QVERIFY(m_server.addVersions(60, {source(1)}));
    QVERIFY(m_server.start());

    // nginx reads the per-payload locations the export writes, so the tree exists before
    // nginx starts; its URLs are written again once nginx's port is known.
    QVERIFY(
        servertest::exportTree(m_server.dataDir(), tree(), QStringLiteral("https://127.0.0.1")));
    m_nginx.setStaticRoot(tree());
    m_nginx.addProxyLocation(QStringLiteral("~ ^/api/v4/project/[0-9]+/ids$"), {m_server.port()});
    m_nginx.addServerSnippet(QStringLiteral("include %1/nginx-server.conf;").arg(tree()));
    QVERIFY2(m_nginx.start(), qPrintable(m_nginx.errorText()));
    QVERIFY(exportTree());
    QVERIFY(emptyKeyOfItem2());
    QVERIFY2(m_nginx.reload(), qPrintable(m_nginx.errorText()));

    QVERIFY(kmp::initHome(home(), m_nginx.baseUrl(), 1));
    QVERIFY(kmp::setNetwork(home(), {{QStringLiteral("caFile"), m_nginx.caFile()}}));
}

void TestServerEmptyKey::itemWithEmptyKeyIsStoredAndSyncGoesOn()
{
    KHostProcess host(home(), QStringLiteral("h"), {});
    QVERIFY(host.start());
    QTRY_VERIFY2_WITH_TIMEOUT(kmp::storedVersion(home()) == QLatin1String("1"),
                              qPrintable(host.allText().right(3000)), 30000);
    QJsonObject dump = dumped();
    const QJsonObject data = dump.value(QStringLiteral("data")).toObject();
    QCOMPARE(data.value(QStringLiteral("2/value")).toString(), QStringLiteral("two"));
    QCOMPARE(data.value(QStringLiteral("1/value")).toString(), QStringLiteral("one"));
    const QJsonObject keys = dump.value(QStringLiteral("id_key")).toObject();
    QCOMPARE(keys.value(QStringLiteral("item.one")).toString(), QStringLiteral("1"));
    QVERIFY2(!keys.contains(QString()) && !keys.contains(QStringLiteral("K")),
             qPrintable(QJsonDocument(keys).toJson()));
    int warned = 0;
    for (const KLibLogLine& line : kmp::readLibraryLog(home()))
        warned += line.message.contains(QLatin1String("item 2 has an empty key")) ? 1 : 0;
    QCOMPARE(warned, 1);

    // The project is not stuck on that version: the next one is stored, item 2 keyed again.
    QCOMPARE(m_server.publish(source(2)), qint64(2));
    QVERIFY(exportTree());
    QVERIFY2(m_nginx.reload(), qPrintable(m_nginx.errorText()));
    QTRY_VERIFY2_WITH_TIMEOUT(kmp::storedVersion(home()) == QLatin1String("2"),
                              qPrintable(host.allText().right(3000)), 30000);
    host.stop();
    dump = dumped();
    QCOMPARE(dump.value(QStringLiteral("id_key")).toObject().value(QStringLiteral("K")).toString(),
             QStringLiteral("2"));
    QCOMPARE(
        dump.value(QStringLiteral("data")).toObject().value(QStringLiteral("3/value")).toString(),
        QStringLiteral("three"));
}

void TestServerEmptyKey::cleanupTestCase()
{
    m_nginx.stop();
    m_server.stop();
}

QTEST_GUILESS_MAIN(TestServerEmptyKey)
#include "tst_serveremptykey.moc"
