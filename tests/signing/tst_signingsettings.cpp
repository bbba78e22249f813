// The key ring from host.json's "signing" to the library: what the reference runtime
// answers through the host API (runlib::signingSettings()) and the policy the statement
// check builds from it (KSigningPolicy::current()).
#include "khosttestmain.h"
#include "khosttestruntime.h"
#include "signing/ksigningpolicy.h"

#include <cfgsvc/cfgsvc.h>
#include <runlib/ksigningsettings.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Any 32 bytes pass for a public key here; the statement check's own test verifies.
const QByteArray kKey = QByteArray(32, '\x5a');

}  // namespace

// Each row gets its own host.json and is checked in two layers, first what the host API reports
// and then the policy built on it, so a default that changes in only one of them fails here.
class TestSigningSettings : public QObject
{
    Q_OBJECT

private slots:
    void fromHostJson_data();
    void fromHostJson();
    void closedRuntimeChecksNothing();

private:
    // An empty result means that the directory or the file could not be written.
    QString newHome(const QByteArray& hostJson);

    QTemporaryDir m_dir;
    int m_homes = 0;
};

QString TestSigningSettings::newHome(const QByteArray& hostJson)
{
    // The counter goes up before use, so directories start at home1 and no row finds the host.json
    // of an earlier one.
    const QString home = m_dir.filePath(QStringLiteral("home%1").arg(++m_homes));
    QFile file(home + QStringLiteral("/host.json"));
    // mkpath() has to come first, since open() does not create missing directories. The file is
    // closed when the function returns, which flushes the text before the caller opens the runtime
    // on it.
    if (!QDir().mkpath(home) || !file.open(QIODevice::WriteOnly) || file.write(hostJson) < 0)
        return QString();
    return home;
}

void TestSigningSettings::fromHostJson_data()
{
    QTest::addColumn<QByteArray>("signing");  // host.json's member, empty: none
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("required");
    QTest::addColumn<qint64>("maxAgeMs");
    QTest::addColumn<int>("keys");  // usable keys of the policy
    QTest::addColumn<QStringList>("problems");

    const QByteArray key = kKey.toBase64();
    // With no signing object the checks are off, yet required is already true: only a JSON false
    // lowers it.
    QTest::newRow("absent") << QByteArray() << false << true << qint64(0) << 0 << QStringList();
    QTest::newRow("not an object")
        << QByteArray(R"("on")") << false << true << qint64(0) << 0 << QStringList();
    QTest::newRow("empty object") << QByteArray("{}") << false << true << qint64(0) << 0
                                  << QStringList();
    // "AAAA" decodes to three bytes instead of 32, so that entry is reported as a problem and one
    // usable key remains. The age is converted from seconds to milliseconds, 90 to 90000.
    QTest::newRow("keys and a maximum age")
        << QByteArray(R"({"keys": {"aaaa000000000001": ")" + key +
                      R"(", "short": "AAAA"}, "maxAgeSeconds": 90})")
        << true << true << qint64(90000) << 1 << QStringList{QStringLiteral("key short")};
    QTest::newRow("not required") << QByteArray(R"({"keys": {"k": ")" + key +
                                                R"("}, "required": false})")
                                  << true << false << qint64(0) << 1 << QStringList();
    // Only the bool lowers it: a text "false" keeps the safe setting.
    QTest::newRow("required as a text")
        << QByteArray(R"({"keys": {"k": ")" + key + R"("}, "required": "false"})") << true << true
        << qint64(0) << 1 << QStringList();
    // A rejected age becomes 0 and is reported, but the ring stays enabled and keeps its key.
    QTest::newRow("maximum age not a positive number")
        << QByteArray(R"({"keys": {"k": ")" + key + R"("}, "maxAgeSeconds": -5})") << true << true
        << qint64(0) << 1 << QStringList{QStringLiteral("maxAgeSeconds")};
    // A signing object with any member shown here enables the policy even without a key, unlike
    // the {} row above.
    QTest::newRow("no keys") << QByteArray(R"({"required": false})") << true << false << qint64(0)
                             << 0 << QStringList();
}

void TestSigningSettings::fromHostJson()
{
    QFETCH(QByteArray, signing);
    QFETCH(bool, enabled);
    QFETCH(bool, required);
    QFETCH(qint64, maxAgeMs);
    QFETCH(int, keys);
    QFETCH(QStringList, problems);
    // An empty column leaves the member out altogether, while a column of {} produces {"signing":
    // {}}, so the two cases stay distinct.
    const QByteArray hostJson =
        signing.isEmpty() ? QByteArray("{}") : QByteArray(R"({"signing": )") + signing + '}';
    const QString home = newHome(hostJson);
    QVERIFY(!home.isEmpty());
    QVERIFY(khosttest::runtime().open(home));

    const runlib::SigningSettings settings = runlib::signingSettings();
    QCOMPARE(settings.enabled, enabled);
    QCOMPARE(settings.required, required);
    QCOMPARE(settings.maxAgeMs, maxAgeMs);
    const KSigningPolicy policy = KSigningPolicy::current();
    QCOMPARE(policy.enabled, enabled);
    QCOMPARE(policy.required, required);
    QCOMPARE(policy.maxAgeMs, maxAgeMs);
    QCOMPARE(policy.keys.size(), keys);
    // cbegin() of an empty container must not be dereferenced. Rows with keys expect exactly one,
    // so the first is the only one.
    if (keys > 0)
        QCOMPARE(*policy.keys.cbegin(), kKey);
    QCOMPARE(policy.problems, problems);
    // The ring is no feature-configuration value.
    QVERIFY(cfgsvc::functionalConfig(QStringLiteral("Pellix/Signing"), cfgsvc::FunctionalOptions())
                .isNull());
    khosttest::runtime().close();
}

void TestSigningSettings::closedRuntimeChecksNothing()
{
    const QString home = newHome(R"({"signing": {"keys": {"k": ")" + kKey.toBase64() + "\"}}}");
    QVERIFY(khosttest::runtime().open(home));
    // Checked while the runtime is open, so that the false values below can only come from
    // close().
    QVERIFY(KSigningPolicy::current().enabled);
    khosttest::runtime().close();
    QVERIFY(!runlib::signingSettings().enabled);
    QVERIFY(!KSigningPolicy::current().enabled);
}

KPELLIX_HOST_TEST_MAIN(TestSigningSettings)
#include "tst_signingsettings.moc"
