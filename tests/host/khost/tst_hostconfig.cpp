// Host runtime: host.json reading, the services answering from it, saving, closing and
// the modes of everything created in a host home.
#include "khosttestmain.h"
#include "khosttestruntime.h"

#include <applib/applib.h>
#include <applib/kcoreapplication.h>
#include <applib/kdcinfoc.h>
#include <applib/kdomainmgr.h>
#include <applib/korlix.h>
#include <applib/kxloggerlite.h>
#include <cfgsvc/cfgsvc.h>
#include <khost/hostruntime.h>
#include <runlib/kcc.h>
#include <runlib/knetworksettings.h>
#include <runlib/kpluginssettings.h>
#include <runlib/runlib.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdlib>
#include <cstring>

using khost::HostRuntime;

namespace {

// Gives -1 when stat() fails, so a missing path can't match an expected mode. The 07777 mask keeps
// the setuid, setgid and sticky bits along with the permissions, so a folder with mode 02700 would
// not pass as 0700.
int modeOf(const QString& path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// A file that can't be opened reads as empty. A check that some text is present then fails, while
// a check that it is absent passes.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The adjacent raw strings join into one JSON object. It sets every member that the parse()
// columns look at, each to something other than its default, so a value that was not read shows
// up.
const char kFullFile[] =
    R"({"domains": {"office_config_cdn": "http://127.0.0.1:8080", "office_config_api": "http://127.0.0.1:8081"},)"
    R"("filters": {"60": {"lang": "en", "channel": "beta"}}, "cacheFilters": {"60": {"lang": "en"}},)"
    R"("capabilities": ["PellixI18nTestEnvMode"], "distrib": "dev",)"
    R"("functional": {"Pellix/RequestEventKdcProba": 100},)"
    R"("network": {"caFile": "/etc/ca.pem", "proxy": "http://127.0.0.1:3128", "connectTimeoutMs": 2500, "timeoutMs": 7000},)"
    R"("log": {"stderr": true}})";

}  // namespace

// The tests share the one runtime from khosttest::runtime() and mostly open it on a fresh home
// without closing it first, so open() has to accept a runtime that is already open and move it to
// the new home. Results are checked from two sides: the config() the runtime holds, and the
// library services (domains, capabilities, functional configuration, settings) that answer from
// it.
class TestHostConfig : public QObject
{
    Q_OBJECT

private:
    // Holds all the homes and is removed with its contents when the test object is destroyed.
    QTemporaryDir m_dir;
    // Counts up across all tests, since QTest runs them on one object, so homes are named home1,
    // home2 and so on and no test sees another's files.
    int m_homes = 0;

    // writeFile tells a missing host.json from an empty one: empty content with true still creates
    // the file. The QFile goes out of scope before the return, so the content is flushed to disk
    // by the time the caller opens the home.
    QString newHome(const QByteArray& hostJson, bool writeFile)
    {
        const QString home = m_dir.filePath(QStringLiteral("home%1").arg(++m_homes));
        QDir().mkpath(home);
        if (writeFile) {
            QFile f(home + QStringLiteral("/host.json"));
            f.open(QIODevice::WriteOnly);
            f.write(hostJson);
        }
        return home;
    }

private slots:
    // Runs after each test and each data row. The full file row turns logging to stderr on, and
    // this keeps it from spilling into what follows.
    void cleanup() { khosttest::runtime().setLogToStderr(false); }

    void parse_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("writeFile");
        QTest::addColumn<QString>("cdn");
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("cacheLang");
        QTest::addColumn<bool>("capability");
        QTest::addColumn<QString>("distrib");
        // An invalid QVariant here means the key must be absent, which is not the same as a value
        // of 0.
        QTest::addColumn<QVariant>("proba");
        QTest::addColumn<int>("connectTimeoutMs");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<bool>("logToStderr");
        // Text expected in the log right after " WARN khost: ". An empty string means the log must
        // not mention host.json at all.
        QTest::addColumn<QString>("warning");

        // Values must follow the column order above. QTest turns plain string literals into
        // QString, which is why they can fill QString columns directly.
        QTest::newRow("full file")
            << QByteArray(kFullFile) << true << "http://127.0.0.1:8080"
            << "en"
            << "en" << true << "dev" << QVariant(100) << 2500 << 7000 << true << QString();
        // 10000 and 60000 are the timeout defaults in milliseconds; the rows below expect them
        // whenever the file gives no usable value.
        QTest::newRow("empty object")
            << QByteArray("{}") << true << QString() << QString() << QString() << false << QString()
            << QVariant() << 10000 << 60000 << false << QString();
        QTest::newRow("no file") << QByteArray() << false << QString() << QString() << QString()
                                 << false << QString() << QVariant() << 10000 << 60000 << false
                                 << QString();
        // A file of whitespace only counts as having no settings, not as malformed, so no warning
        // is expected.
        QTest::newRow("empty file")
            << QByteArray(" \n") << true << QString() << QString() << QString() << false
            << QString() << QVariant() << 10000 << 60000 << false << QString();
        // The closing braces are missing. Nothing is taken from the part that could be read: the
        // domain stays empty although its text is complete.
        QTest::newRow("malformed")
            << QByteArray("{\"domains\": {\"office_config_cdn\": \"http://x\"") << true << QString()
            << QString() << QString() << false << QString() << QVariant() << 10000 << 60000 << false
            << "host.json: malformed";
        QTest::newRow("not an object") << QByteArray(R"(["distrib", "dev"])") << true << QString()
                                       << QString() << QString() << false << QString() << QVariant()
                                       << 10000 << 60000 << false << "host.json: not a JSON object";
        // Bad members fall back one by one while good ones are kept: the filter language "de"
        // survives, and the timeouts -1 and 1e300 become 10000 and 60000. Only the warning about
        // domains is checked.
        QTest::newRow("wrong member types")
            << QByteArray(
                   R"({"domains": [1], "capabilities": "x", "distrib": 5, "filters": {"60": {"lang": "de"}},)"
                   R"("network": {"connectTimeoutMs": -1, "timeoutMs": 1e300}, "log": {"stderr": "yes"}})")
            << true << QString() << "de"
            << "de" << false << QString() << QVariant() << 10000 << 60000 << false
            << "host.json: \"domains\" is not an object";
    }

    void parse()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, writeFile);
        const QString home = newHome(content, writeFile);
        // Opening must succeed in every row, including the malformed ones; a bad host.json costs
        // its settings and a warning, not the runtime.
        QVERIFY(khosttest::runtime().open(home));
        const khost::HostConfig config = khosttest::runtime().config();

        QFETCH(QString, cdn);
        QFETCH(QString, lang);
        QFETCH(QString, cacheLang);
        QFETCH(bool, capability);
        QFETCH(QString, distrib);
        QFETCH(QVariant, proba);
        QFETCH(int, connectTimeoutMs);
        QFETCH(int, timeoutMs);
        QFETCH(bool, logToStderr);
        QFETCH(QString, warning);

        auto* app = applib::KCoreApplication::instance();
        QVERIFY(app);
        QVERIFY(app->getDomainMgr());
        QCOMPARE(app->getDomainMgr()->getDomainUrl(QStringLiteral("office_config_cdn")), cdn);
        QCOMPARE(app->getDomainMgr()->getDomainUrl(QStringLiteral("no_such_key")), QString());
        QCOMPARE(config.filters.value(QStringLiteral("60"))
                     .toMap()
                     .value(QStringLiteral("lang"))
                     .toString(),
                 lang);
        // Without cacheFilters the left side is simply the row's lang, so those rows repeat lang
        // in cacheLang. Only the full file row reads the cache map itself.
        QCOMPARE(config.cacheFilters.isEmpty() ? lang
                                               : config.cacheFilters.value(QStringLiteral("60"))
                                                     .toMap()
                                                     .value(QStringLiteral("lang"))
                                                     .toString(),
                 cacheLang);
        QCOMPARE(runlib::kcmc::support("PellixI18nTestEnvMode"), capability);
        QCOMPARE(runlib::product::distribNumber(), distrib);
        const QVariant value =
            cfgsvc::functionalConfig(QStringLiteral("Pellix/RequestEventKdcProba"));
        // Validity is compared first because toInt() gives 0 for an absent value as well as for a
        // real 0.
        QCOMPARE(value.isValid(), proba.isValid());
        if (proba.isValid())
            QCOMPARE(value.toInt(), proba.toInt());
        QVERIFY(!cfgsvc::functionalConfig(QStringLiteral("Pellix/Absent")).isValid());
        QCOMPARE(config.connectTimeoutMs, connectTimeoutMs);
        QCOMPARE(config.timeoutMs, timeoutMs);
        QCOMPARE(config.logToStderr, logToStderr);

        const QByteArray log = readAll(khosttest::runtime().logFile());
        if (warning.isEmpty()) {
            QVERIFY2(!log.contains("host.json"), log.constData());
        } else {
            // The match is on a substring, so the logged line may go on after the expected text.
            QVERIFY2(log.contains(" WARN khost: " + warning.toUtf8()), log.constData());
        }
        // These fields have no column and only this row sets them. currentDataTag() is a char
        // pointer, so comparing with a QByteArray compares the text and not the address.
        if (QTest::currentDataTag() == QByteArray("full file")) {
            QCOMPARE(config.caFile, QStringLiteral("/etc/ca.pem"));
            QCOMPARE(config.proxy, QStringLiteral("http://127.0.0.1:3128"));
            QCOMPARE(config.domains.value(QStringLiteral("office_config_api")).toString(),
                     QStringLiteral("http://127.0.0.1:8081"));
        }
    }

    // network.maxReplyBytes and network.maxDocumentBytes: whole byte counts from 1 up;
    // anything else keeps the 256 MiB default with a warning. The document bound reaches
    // the library through the feature-configuration service.
    void sizeBounds_data()
    {
        QTest::addColumn<QByteArray>("network");
        QTest::addColumn<qint64>("reply");
        QTest::addColumn<qint64>("document");
        QTest::addColumn<bool>("warned");
        // 268435456 bytes, computed in 64 bits.
        const qint64 d = 256ll * 1024 * 1024;
        QTest::newRow("absent") << QByteArray("{}") << d << d << false;
        // The two values differ, so mixing up the members would show, and 5000000000 doesn't fit
        // in 32 bits, so a narrower type anywhere on the way would change it.
        QTest::newRow("both set")
            << QByteArray(R"({"maxReplyBytes": 1048576, "maxDocumentBytes": 5000000000})")
            << qint64(1048576) << qint64(5000000000) << false;
        QTest::newRow("zero") << QByteArray(R"({"maxReplyBytes": 0})") << d << d << true;
        QTest::newRow("negative") << QByteArray(R"({"maxDocumentBytes": -5})") << d << d << true;
        QTest::newRow("fraction") << QByteArray(R"({"maxReplyBytes": 1.5})") << d << d << true;
        QTest::newRow("text") << QByteArray(R"({"maxDocumentBytes": "1 MB"})") << d << d << true;
        QTest::newRow("huge") << QByteArray(R"({"maxReplyBytes": 1e300})") << d << d << true;
    }

    void sizeBounds()
    {
        QFETCH(QByteArray, network);
        QFETCH(qint64, reply);
        QFETCH(qint64, document);
        QFETCH(bool, warned);
        // The row's object is wrapped as the network member, for example {"network":
        // {"maxReplyBytes": 0}}.
        QVERIFY(khosttest::runtime().open(newHome("{\"network\": " + network + "}", true)));
        const khost::HostConfig config = khosttest::runtime().config();
        QCOMPARE(config.maxReplyBytes, reply);
        QCOMPARE(config.maxDocumentBytes, document);
        // What the library and the network module read through the host API.
        QCOMPARE(runlib::networkSettings().maxDocumentBytes, document);
        QCOMPARE(runlib::networkSettings().maxReplyBytes, reply);
        const QByteArray log = readAll(khosttest::runtime().logFile());
        QCOMPARE(log.contains("is not a size in bytes, ignored"), warned);
        // Saved and read back unchanged.
        QVERIFY(khosttest::runtime().saveConfig());
        // The path has to be taken before close(), because home() is empty once the runtime is
        // closed.
        const QString home = khosttest::runtime().home();
        khosttest::runtime().close();
        // Reopening makes the values come from the saved file instead of memory. A rejected value
        // must come back as the default: the zero row still gives 268435456 here.
        QVERIFY(khosttest::runtime().open(home));
        QCOMPARE(khosttest::runtime().config().maxReplyBytes, reply);
        QCOMPARE(khosttest::runtime().config().maxDocumentBytes, document);
    }

    void unreadableHostJsonGivesDefaults()
    {
        const QString home = newHome(QByteArray(), false);
        // mkpath() also creates the home itself, which newHome() has made already. The path exists
        // but can't be opened for reading, so unlike a missing file it must leave a warning.
        QVERIFY(QDir().mkpath(home +
                              QStringLiteral("/host.json")));  // a folder cannot be read as a file
        QVERIFY(khosttest::runtime().open(home));
        // Comparing the whole JSON with a default-constructed config covers the serialized
        // settings at once.
        QCOMPARE(khosttest::runtime().config().toJson(), khost::HostConfig().toJson());
        QVERIFY(readAll(khosttest::runtime().logFile())
                    .contains(" WARN khost: host.json: cannot read"));
    }

    void settersChangeTheServices()
    {
        QVERIFY(khosttest::runtime().open(newHome(QByteArray(), false)));
        khosttest::runtime().setDomainUrl(QStringLiteral("office_config_api"),
                                          QStringLiteral("http://127.0.0.1:9"));
        khosttest::runtime().setCapability(QStringLiteral("PellixI18nTestEnvMode"), true);
        khosttest::runtime().setDistribNumber(QStringLiteral("beta"));
        khosttest::runtime().setFunctionalConfig(QStringLiteral("k"), 7);
        // The pointer is fetched once and used again after the later setters, so changes must
        // reach an object the library already holds.
        auto* domains = applib::KCoreApplication::instance()->getDomainMgr();
        QCOMPARE(domains->getDomainUrl(QStringLiteral("office_config_api")),
                 QStringLiteral("http://127.0.0.1:9"));
        QVERIFY(runlib::kcmc::support("PellixI18nTestEnvMode"));
        // A null name must be answered with false, even while a capability is switched on.
        QVERIFY(!runlib::kcmc::support(nullptr));
        QCOMPARE(runlib::product::distribNumber(), QStringLiteral("beta"));
        QCOMPARE(cfgsvc::functionalConfig(QStringLiteral("k")).toInt(), 7);

        khosttest::runtime().setCapability(QStringLiteral("PellixI18nTestEnvMode"), false);
        // An invalid QVariant removes the key instead of storing an empty value: the lookup below
        // must be invalid, not 0.
        khosttest::runtime().setFunctionalConfig(QStringLiteral("k"), QVariant());
        khosttest::runtime().setDomainUrl(QStringLiteral("office_config_api"), QString());
        QVERIFY(!runlib::kcmc::support("PellixI18nTestEnvMode"));
        QVERIFY(!cfgsvc::functionalConfig(QStringLiteral("k")).isValid());
        QCOMPARE(domains->getDomainUrl(QStringLiteral("office_config_api")), QString());
    }

    void saveConfigRoundTrip()
    {
        const QString home = newHome(QByteArray(kFullFile), true);
        QVERIFY(khosttest::runtime().open(home));
        khosttest::runtime().setDistribNumber(QStringLiteral("stable"));
        // The file has entries for id 60 only, so setting 61 adds to what was loaded, and the
        // round trip covers both loaded and changed values.
        khosttest::runtime().setFilters(61, {{QStringLiteral("lang"), QStringLiteral("fr")}});
        khosttest::runtime().setCacheFilters(61,
                                             {{QStringLiteral("lang"), QStringLiteral("fr-FR")}});
        khosttest::runtime().setPluginDir(QStringLiteral("/opt/kpellix/plugins"));
        // Taken after the last setter and before saving, this copy is what the reloaded config has
        // to equal.
        const khost::HostConfig saved = khosttest::runtime().config();
        QVERIFY(khosttest::runtime().saveConfig());
        QCOMPARE(modeOf(khosttest::runtime().hostJsonPath()), 0600);

        khosttest::runtime().close();
        QVERIFY(!khosttest::runtime().isOpen());
        QVERIFY(khosttest::runtime().open(home));
        const khost::HostConfig loaded = khosttest::runtime().config();
        QCOMPARE(loaded.toJson(), saved.toJson());
        // A field that toJson() left out would compare equal on both sides above, so a few values
        // are also checked directly.
        QCOMPARE(loaded.distrib, QStringLiteral("stable"));
        QCOMPARE(loaded.pluginDir, QStringLiteral("/opt/kpellix/plugins"));
        QCOMPARE(loaded.cacheFilters.value(QStringLiteral("61"))
                     .toMap()
                     .value(QStringLiteral("lang"))
                     .toString(),
                 QStringLiteral("fr-FR"));
    }

    void closedRuntimeAnswersEmpty()
    {
        // The full file sets the probability and the capability that are queried below, so the
        // empty answers can only come from closing.
        QVERIFY(khosttest::runtime().open(newHome(QByteArray(kFullFile), true)));
        khosttest::runtime().close();
        // The application object outlives the runtime: it is there while closed and only its
        // services are null. Library code must therefore check each service pointer, not just the
        // instance.
        auto* app = applib::KCoreApplication::instance();
        QVERIFY(!app->getDcInfo());
        QVERIFY(!app->getDomainMgr());
        QVERIFY(!applib::filterManager());
        QVERIFY(!applib::pellixSharedData(QStringLiteral("60")));
        QVERIFY(!applib::KOrlix::getInstance());
        QVERIFY(!cfgsvc::functionalConfig(QStringLiteral("Pellix/RequestEventKdcProba")).isValid());
        QVERIFY(!runlib::kcmc::support("PellixI18nTestEnvMode"));
        QCOMPARE(khosttest::runtime().home(), QString());
        QVERIFY(khosttest::runtime().open(newHome(QByteArray(), false)));
        // The same application pointer gets its services back on the next open().
        QVERIFY(app->getDcInfo());
    }

    // One runtime is open in a process at a time; the object's lifetime is the runtime's:
    // a second one is refused while the first is open, and destroying an open one
    // withdraws its services like close().
    void oneRuntimeAtATimeAndDestructorCloses()
    {
        HostRuntime& owned = khosttest::runtime();
        QVERIFY(owned.open(newHome(QByteArray(kFullFile), true)));
        QCOMPARE(HostRuntime::current(), &owned);
        const QString firstHome = owned.home();
        // Kept across the close and reopen below, to check that callers may hold on to it.
        applib::KDcInfoC* const firstDcInfo = applib::KCoreApplication::instance()->getDcInfo();
        QVERIFY(firstDcInfo);
        {
            // The block also ends this object's life, so the checks after it cover its destructor:
            // destroying a runtime that never opened must not withdraw the services of the one
            // that is open.
            HostRuntime second;
            QVERIFY(!second.open(newHome(QByteArray(), false)));
            QVERIFY(!second.isOpen());
            QCOMPARE(second.home(), QString());
        }
        // The refused one changed nothing of the open runtime.
        QCOMPARE(HostRuntime::current(), &owned);
        QCOMPARE(HostRuntime::currentHome(), firstHome);
        QCOMPARE(HostRuntime::currentConfig().distrib, QStringLiteral("dev"));
        QVERIFY(runlib::kcmc::support("PellixI18nTestEnvMode"));

        // The shared runtime has to be closed first, or the scoped one below would be refused in
        // the same way as the second.
        owned.close();
        QVERIFY(!HostRuntime::current());
        QCOMPARE(HostRuntime::currentHome(), QString());
        // The static accessors work with no runtime open and then give an empty home and the
        // default config.
        QCOMPARE(HostRuntime::currentConfig().toJson(), khost::HostConfig().toJson());
        const QString scopedHome = newHome(QByteArray(R"({"distrib": "scoped"})"), true);
        {
            // This constructor opens the home at once, so success has to be read from isOpen().
            HostRuntime scoped(scopedHome);
            QVERIFY(scoped.isOpen());
            QCOMPARE(HostRuntime::current(), &scoped);
            QCOMPARE(HostRuntime::currentConfig().distrib, QStringLiteral("scoped"));
            QCOMPARE(runlib::product::distribNumber(), QStringLiteral("scoped"));
            // Written through the library and read back through the runtime, which shows that both
            // reach the same store.
            QVERIFY(runlib::kcc::flushWrite(QStringLiteral("k"), QStringLiteral("v")));
            QVERIFY(scoped.storeIsOpen());
            QVariantMap stored;
            QVERIFY(scoped.readStore(QString(), stored));
            QCOMPARE(stored.value(QStringLiteral("k")).toString(), QStringLiteral("v"));
        }
        // Nothing called close() on the scoped runtime; its destructor alone has to clear the
        // current runtime and the services.
        QVERIFY(!HostRuntime::current());
        QVERIFY(!runlib::kcc::service());
        QVERIFY(!applib::filterManager());
        QVERIFY(!applib::KCoreApplication::instance()->getDcInfo());
        // An object handed out earlier is still usable (events go nowhere while closed).
        firstDcInfo->postGeneralEvent(QStringLiteral("late"), {}, 0, 0, applib::KDcProbability_1);

        // A different runtime object opens the same home, so the value must have reached the disk
        // before the scoped one was gone.
        QVERIFY(owned.open(scopedHome));
        QCOMPARE(runlib::kcc::flushRead(QStringLiteral("k"), QVariant()).toString(),
                 QStringLiteral("v"));
        // The same object serves again after reopening, not a new one at another address, so a
        // pointer held since the first open is current again.
        QCOMPARE(applib::KCoreApplication::instance()->getDcInfo(), firstDcInfo);
    }

    void createdFilesAreUserOnly()
    {
        // None of the three levels exists yet, so open() has to create the parents too. The
        // outermost one is checked as well, since restricting only the last folder would leave it
        // with the default mode.
        const QString home = m_dir.filePath(QStringLiteral("nested/deeper/home"));
        QVERIFY(khosttest::runtime().open(home));
        QCOMPARE(modeOf(m_dir.filePath(QStringLiteral("nested"))), 0700);
        QCOMPARE(modeOf(home), 0700);
        // Opening alone must create these three folders; nothing has been written yet.
        for (const char* sub : {"kcc", "config", "logs"})
            QCOMPARE(modeOf(home + QLatin1Char('/') + QLatin1String(sub)), 0700);

        // Something is written through each service before its file's mode is read, because
        // modeOf() gives -1 for a file that does not exist.
        applib::KxLoggerLite::writeInfo(L"kpellix", L"a line");
        QCOMPARE(modeOf(khosttest::runtime().logFile()), 0600);
        applib::KCoreApplication::instance()->getDcInfo()->postGeneralEvent(
            QStringLiteral("e"), {}, 0, 0, applib::KDcProbability_1);
        QCOMPARE(modeOf(khosttest::runtime().eventsFile()), 0600);
        {
            // The block destroys the settings object first, so anything it writes on destruction
            // is on disk before the mode is read.
            runlib::KPluginsSettings settings;
            settings.setValue(QStringLiteral("kpellix/60/notify/t"), 5);
        }
        QCOMPARE(runlib::KPluginsSettings::settingsFilePath(),
                 home + QStringLiteral("/config/kpellix-plugins.ini"));
        QCOMPARE(modeOf(runlib::KPluginsSettings::settingsFilePath()), 0600);
        QVERIFY(khosttest::runtime().saveConfig());
        QCOMPARE(modeOf(khosttest::runtime().hostJsonPath()), 0600);
    }

    void existingGroupWritableSubfolderIsTightened()
    {
        const QString home = newHome(QByteArray(), false);
        QDir().mkpath(home + QStringLiteral("/logs"));
        // Sets mode 0770 explicitly, because the mode that mkpath() gives depends on the umask.
        QVERIFY(QFile::setPermissions(home + QStringLiteral("/logs"),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                          QFileDevice::WriteGroup | QFileDevice::ExeGroup));
        QVERIFY(khosttest::runtime().open(home));
        // The folder was there before open(), so its mode must be corrected on opening and not
        // only set at creation.
        QCOMPARE(modeOf(home + QStringLiteral("/logs")), 0700);
    }

    void blocksOfMegabytesStayMappedAfterABiggerOneWasFreed()
    {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        QSKIP("the allocator policy is glibc's; a sanitizer brings its own allocator");
#else
        // These variables can fix the threshold from outside, and the result would then say
        // nothing about the host's own setting.
        if (std::getenv("MALLOC_MMAP_THRESHOLD_") || std::getenv("GLIBC_TUNABLES"))
            QSKIP("glibc's mmap threshold is set from the environment");
        QVERIFY(khosttest::runtime().open(newHome(QByteArray(), false)));
        // With glibc's own policy, freeing this mapped block raises the threshold to its
        // size, and the next block of a few MiB would come from the heap instead.
        const size_t big = 24u << 20;
        // 24 MiB lies under the 32 MiB limit up to which 64-bit glibc adapts its threshold, so
        // freeing this block would raise it under the default policy.
        char* first = static_cast<char*>(std::malloc(big));
        QVERIFY(first);
        std::memset(first, 1, 4096);
        std::free(first);
        // hblks counts the blocks currently mapped with mmap. It is read after the free, so the
        // big block is not part of it.
        const size_t mappedBefore = ::mallinfo2().hblks;
        // 4 MiB is above glibc's initial threshold of 128 KiB but below 24 MiB, so it is mapped if
        // the threshold stayed low and comes from the heap if it was raised.
        char* block = static_cast<char*>(std::malloc(4u << 20));
        QVERIFY(block);
        block[0] = 1;
        // Must be read while the block is still allocated; after the free the count would drop
        // back and the difference would be lost.
        const size_t mappedAfter = ::mallinfo2().hblks;
        std::free(block);
        QCOMPARE(mappedAfter, mappedBefore + 1);
#endif
    }
};

KPELLIX_HOST_TEST_MAIN(TestHostConfig)
#include "tst_hostconfig.moc"
