// Client identity: the platform objects, the holder, the header and attribute maps.
#include "protocol/kclientenv.h"
#include "protocol/kcommonplatformimpl.h"
#include "protocol/kplatform.h"
#include "protocol/kwinplatformimpl.h"
#include "settings/ksettings.h"

#include "khosttestmain.h"
#include "khosttestruntime.h"
#include "kpellix_servervalues.h"

#include <khost/hostruntime.h>
#include <runlib/kcc.h>

#include <QtTest>
#include <limits>
#include <thread>
#include <vector>

namespace {
// The setting whose value ends up in the Env-Mode header, but only while the feature named below
// is switched on.
const QString kEnvModeKey = QStringLiteral("zavazezaz/plugin/kpellix/EnvMode");
const char* const kEnvModeFeature = "PellixI18nTestEnvMode";
}  // namespace

// Checks the client identity from the platform objects up to the header and attribute maps built
// from them. The order of the slots matters, because Qt Test runs them as declared and several
// values are read once per process. The setting is stored first, the threaded test then triggers
// the first read, and later tests rely on that cached result. Feature switch and distribution
// number belong to the shared test runtime, so a test that changes them affects those after it.
class TestKClientEnv : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Stored before anything reads it; whether it is read depends on the feature.
        QVERIFY(runlib::kcc::flushWrite(kEnvModeKey, QStringLiteral("gray")));
        // Expected as Client-Chann by the header tests until one of them replaces it.
        khosttest::runtime().setDistribNumber(QStringLiteral("ch-1234"));
    }

    // First use from several pool-like threads at once: every one-time value (platform
    // object, i18n switch, environment mode) is built once and seen alike by all.
    void concurrentFirstUse()
    {
        // With the feature off the header would be left out and the threads would not reach the
        // environment mode at all.
        khosttest::runtime().setCapability(kEnvModeFeature, true);
        constexpr int threads = 8;
        // Sized before the threads start: each thread writes only its own element, so no lock is
        // needed and nothing is reallocated under a running thread.
        std::vector<QVariantMap> headers(threads);
        std::vector<QVariantMap> attributes(threads);
        std::vector<const KCommonPlatformImpl*> objects(threads, nullptr);
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i) {
            // The index is captured by value; by reference, a thread could see the counter after
            // the loop had moved on.
            workers.emplace_back([&, i] {
                objects[size_t(i)] = platform().object();
                // The index doubles as the version, so thread 3 must get back "3" and a map mixed
                // up between threads is noticed.
                attributes[size_t(i)] = probeAttributes(i);
                headers[size_t(i)] = commonHeaders();
            });
        }
        // Joining before the checks makes the results of the workers visible to this thread.
        for (std::thread& worker : workers) {
            worker.join();
        }
        khosttest::runtime().setCapability(kEnvModeFeature, false);
        for (int i = 0; i < threads; ++i) {
            QVERIFY(objects[size_t(i)] != nullptr);
            // The same address in every thread means that one platform object was built and
            // shared.
            QCOMPARE(objects[size_t(i)], objects[0]);
            QCOMPARE(headers[size_t(i)].value(QStringLiteral("Env-Mode")).toString(),
                     QStringLiteral("gray"));
            QCOMPARE(attributes[size_t(i)].value(QStringLiteral("ver")).toString(),
                     QString::number(i));
            QCOMPARE(attributes[size_t(i)].value(QStringLiteral("with_i18n")).toUInt(), 1u);
            QCOMPARE(attributes[size_t(i)].value(QStringLiteral("skv")).toString(),
                     QString::fromLatin1(kpellix_service_defaults::kSkv));
        }
    }

    // The base class alone gives just the product part: "zel-" is a prefix that the Windows class
    // completes to "zel-pc". Cipher values, system name and device type stay empty here.
    void commonPlatformAlone()
    {
        const KCommonPlatformImpl common;
        QCOMPARE(common.clientType(), QStringLiteral("zel-"));
        QCOMPARE(common.productCode(), QStringLiteral("zel"));
        QVERIFY(common.skv().isEmpty());
        QVERIFY(common.cipherKey().isEmpty());
        QVERIFY(common.cipherIv().isEmpty());
        QVERIFY(common.osName().isEmpty());
        QVERIFY(common.deviceType().isEmpty());
    }

    void winPlatform()
    {
        const KWinPlatformImpl win;
        QCOMPARE(win.clientType(), QStringLiteral("zel-pc"));
        QCOMPARE(win.osName(), QStringLiteral("Win"));
        QCOMPARE(win.deviceType(), QStringLiteral("pc"));
        QCOMPARE(win.productCode(), QStringLiteral("zel"));
    }

    // The scrambled build values decode to the service's plain ones.
    void buildValuesUnscramble()
    {
        const KWinPlatformImpl win;
        QCOMPARE(win.cipherKey(), QString::fromLatin1(kpellix_service_defaults::kCipherKey));
        QCOMPARE(win.cipherIv(), QString::fromLatin1(kpellix_service_defaults::kCipherIv));
        QCOMPARE(win.skv(), QString::fromLatin1(kpellix_service_defaults::kSkv));
        // The AES-128 key length and the AES block size; a different length would make the payload
        // codec choose another cipher or refuse the value.
        QCOMPARE(win.cipherKey().size(), 16);
        QCOMPARE(win.cipherIv().size(), 16);
        QCOMPARE(win.skv().size(), 10);
    }

    void holderForwardsToWinPlatform()
    {
        const KPlatform& holder = platform();
        // The holder hands out a base class pointer, so the cast is needed to see which platform
        // was really created.
        QVERIFY(dynamic_cast<const KWinPlatformImpl*>(holder.object()) != nullptr);
        // Repeated calls return the very same holder, not an equal copy.
        QCOMPARE(&platform(), &holder);
        QCOMPARE(holder.object(), platform().object());
        QCOMPARE(holder.clientType(), QStringLiteral("zel-pc"));
        QCOMPARE(holder.osName(), QStringLiteral("Win"));
        QCOMPARE(holder.cipherKey(), QString::fromLatin1(kpellix_service_defaults::kCipherKey));
        QCOMPARE(holder.i18nEnabled(), i18nEnabled());
    }

    void headersWithoutEnvModeFeature()
    {
        // The environment mode was already read by the threaded test, yet the header must stay
        // out: having a cached value is not enough to send it.
        khosttest::runtime().setCapability(kEnvModeFeature, false);
        const QVariantMap headers = commonHeaders();
        QVERIFY(!headers.contains(QStringLiteral("Env-Mode")));
        QCOMPARE(headers.value(QStringLiteral("Client-Type")).toString(), QStringLiteral("zel-pc"));
        QCOMPARE(headers.value(QStringLiteral("Client-Chann")).toString(),
                 QStringLiteral("ch-1234"));
        QCOMPARE(headers.value(QStringLiteral("Client-Ver")).toString(), QStringLiteral("2.0.0"));
        // The exact count catches an extra header that the checks by name would miss.
        QCOMPARE(headers.size(), 3);
    }

    void headersWithEnvModeFeature()
    {
        khosttest::runtime().setCapability(kEnvModeFeature, true);
        QCOMPARE(commonHeaders().value(QStringLiteral("Env-Mode")).toString(),
                 QStringLiteral("gray"));
        // Read once per process: a later change is not seen.
        QVERIFY(runlib::kcc::flushWrite(kEnvModeKey, QStringLiteral("blue")));
        QCOMPARE(commonHeaders().value(QStringLiteral("Env-Mode")).toString(),
                 QStringLiteral("gray"));
        // The distribution channel is asked at every build.
        khosttest::runtime().setDistribNumber(QStringLiteral("ch-5678"));
        QCOMPARE(commonHeaders().value(QStringLiteral("Client-Chann")).toString(),
                 QStringLiteral("ch-5678"));
        khosttest::runtime().setCapability(kEnvModeFeature, false);
        // The feature is asked at every build even though the value behind it is cached.
        QVERIFY(!commonHeaders().contains(QStringLiteral("Env-Mode")));
    }

    void attributes_data()
    {
        QTest::addColumn<qint64>("version");
        QTest::addColumn<QString>("ver");
        // A version of zero is still sent, as the text "0", and not left out.
        QTest::newRow("no local data") << qint64(0) << "0";
        QTest::newRow("positive") << qint64(1734876543210LL) << "1734876543210";
        QTest::newRow("negative keeps its sign") << qint64(-3) << "-3";
        // This value has no positive counterpart in qint64, so code that negated it before
        // formatting would overflow.
        QTest::newRow("minimum") << std::numeric_limits<qint64>::min() << "-9223372036854775808";
    }

    void attributes()
    {
        QFETCH(qint64, version);
        QFETCH(QString, ver);
        const QVariantMap common = commonAttributes(version);
        QCOMPARE(common.value(QStringLiteral("ver")).toString(), ver);
        QCOMPARE(common.value(QStringLiteral("skv")).toString(),
                 QString::fromLatin1(kpellix_service_defaults::kSkv));
        // The attribute carries the system name, while the Client-Type header carries "zel-pc";
        // the two similar names are not interchangeable.
        QCOMPARE(common.value(QStringLiteral("client_type")).toString(), QStringLiteral("Win"));
        QCOMPARE(common.size(), 3);

        const QVariantMap probe = probeAttributes(version);
        // The probe map is the common map plus with_i18n; the loop checks that the shared entries
        // are carried over unchanged.
        QCOMPARE(probe.size(), 4);
        for (auto it = common.cbegin(); it != common.cend(); ++it) {
            QCOMPARE(probe.value(it.key()), it.value());
        }
    }

    // The i18n switch is absent in this home: on, sent as the unsigned number 1 (the
    // "off" case needs its own process and is in tst_ksettings).
    void withI18nIsANumber()
    {
        QVERIFY(i18nEnabled());
        const QVariant flag = probeAttributes(0).value(QStringLiteral("with_i18n"));
        // The type needs its own check, because a bool also converts to 1 with toUInt() but would
        // become "true" as text or in JSON.
        QCOMPARE(flag.userType(), int(QMetaType::UInt));
        QVERIFY(flag.userType() != int(QMetaType::Bool));
        QCOMPARE(flag.toUInt(), 1u);
        QCOMPARE(flag.toString(), QStringLiteral("1"));
    }
};

KPELLIX_HOST_TEST_MAIN(TestKClientEnv)

#include "tst_kclientenv.moc"
