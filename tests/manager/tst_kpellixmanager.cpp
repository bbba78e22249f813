// The manager and the library's boundary: the exact export table of libkpellix.so, the
// singleton behind the two entry points (through dlopen of the real library), and
// KPellixManagerImpl on a real host home: projects from the master switch in the store,
// filter-change callbacks through the host filter manager, the low-32-bit project key,
// messages before start(), a second start(), and stop() at aboutToQuit waiting for the
// pool. No network module is found (empty plug-in folder), so every workflow fails fast in
// its first request task and nothing leaves the machine.

#include "khosttestmain.h"
#include "khosttestruntime.h"

#include "base/kthreadpoolaccess.h"
#include "manager/kpellixmanagerimpl.h"
#include "project/kproject.h"
#include "project/kworkflowmanager.h"

#include <applib/kthreadpool.h>
#include <khost/hostruntime.h>
#include <kpellix/kpellixmanager.h>
#include <kpellix/kpellixrawmessage.h>
#include <runlib/kcc.h>

#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <dlfcn.h>
#include <atomic>
#include <memory>

namespace {

QString libraryPath()
{
    return qEnvironmentVariable("KPELLIX_LIB_DIR") + QStringLiteral("/" KPELLIX_TEST_LIBRARY_FILE);
}

QString readLog()
{
    QFile file(khosttest::runtime().logFile());
    if (!file.open(QIODevice::ReadOnly)) {
        return QString();
    }
    return QString::fromUtf8(file.readAll());
}

int logCount(const QString& text)
{
    return readLog().count(text);
}

QString workflowStartLine(const char* type)
{
    return QStringLiteral("projectId: 7, the type of %1 request workflow start")
        .arg(QLatin1String(type));
}

KPellixRawMessage forcedUpdate(int messageId, qint64 projectId, qint64 version)
{
    KPellixRawMessage raw;
    raw.attributes["action"] = "pellix_cmd";
    raw.data = QStringLiteral(R"({"op":2,"id":%1,"data":{"pid":%2,"ver":%3}})")
                   .arg(messageId)
                   .arg(projectId)
                   .arg(version)
                   .toUtf8();
    return raw;
}

// Pool work and the queued calls it makes back to the main thread are both done.
void settle()
{
    threadPool()->waitForDone();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    threadPool()->waitForDone();
}

constexpr qint64 kSameLow32 = 7 + (qint64(1) << 32);

}  // namespace

class TestKPellixManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void exportsExactlyTheTwoEntryPoints();
    void entryPointsKeepOneManager();
    void handleMessageBeforeStartIsDropped();
    void startTwiceCreatesProjectsOnce();
    void duplicateIdGivesOneProjectAndTwoFilterCallbacks();
    void sameLow32BitsReachTheFirstProject();
    void messageAfterStartReachesProject();
    void aboutToQuitRunsStopAfterPoolIsIdle();

private:
    QTemporaryDir m_pluginDir;
    std::unique_ptr<KPellixManagerImpl> m_manager;
};

void TestKPellixManager::initTestCase()
{
    QVERIFY(m_pluginDir.isValid());
    khosttest::runtime().setPluginDir(m_pluginDir.path());
    // A domain that parses, so that the start-up probe gets as far as the (missing)
    // network module; nothing listens there. Without one the probe URL is relative and
    // is refused before the module is asked.
    khosttest::runtime().setDomainUrl(QStringLiteral("office_config_cdn"),
                                      QStringLiteral("http://127.0.0.1:9"));
    khosttest::runtime().setDomainUrl(QStringLiteral("office_config_api"),
                                      QStringLiteral("http://127.0.0.1:9"));
    // The served projects are read once per process: the switch is in place before the
    // first manager starts. 60 and 128 stay with the other consumer of the switch, as
    // the switch requires.
    QVERIFY(runlib::kcc::flushWrite(QStringLiteral("zavazezaz/common/vane_switch"),
                                    QStringLiteral(R"({"kpellix":[7,7],"korlix":[60,128]})")));
    m_manager = std::make_unique<KPellixManagerImpl>();
}

void TestKPellixManager::cleanupTestCase()
{
    settle();
    m_manager.reset();
}

void TestKPellixManager::exportsExactlyTheTwoEntryPoints()
{
    QProcess nm;
    nm.start(QStringLiteral("nm"),
             {QStringLiteral("-D"), QStringLiteral("--defined-only"), libraryPath()});
    QVERIFY(nm.waitForFinished(30000));
    QCOMPARE(nm.exitStatus(), QProcess::NormalExit);
    QVERIFY2(nm.exitCode() == 0, nm.readAllStandardError().constData());
    QStringList names;
    const QList<QByteArray> lines = nm.readAllStandardOutput().split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (!fields.isEmpty() && !fields.last().isEmpty()) {
            names.append(QString::fromLatin1(fields.last()));
        }
    }
    names.sort();
    QCOMPARE(names, QStringList({QStringLiteral("createPellixManager"),
                                 QStringLiteral("deletePellixManager")}));
}

void TestKPellixManager::entryPointsKeepOneManager()
{
    // The library stays loaded: a Qt class of it must not vanish under the meta-type
    // system while the process runs.
    void* handle = dlopen(QFile::encodeName(libraryPath()).constData(), RTLD_NOW | RTLD_LOCAL);
    QVERIFY2(handle, dlerror());
    auto create = reinterpret_cast<CreatePellixManagerFn>(dlsym(handle, "createPellixManager"));
    auto destroy = reinterpret_cast<DeletePellixManagerFn>(dlsym(handle, "deletePellixManager"));
    QVERIFY(create);
    QVERIFY(destroy);

    // Without a manager: nothing to delete, and the next create still works.
    destroy();
    destroy();

    KPellixManager* first = create();
    QVERIFY(first);
    QCOMPARE(create(), first);
    QPointer<QObject> firstObject = dynamic_cast<QObject*>(first);
    QVERIFY(firstObject);

    destroy();
    // The manager really went (its QObject part is destroyed) ...
    QVERIFY(firstObject.isNull());
    // ... and the next call builds a new one, itself kept until the next delete.
    KPellixManager* second = create();
    QVERIFY(second);
    QPointer<QObject> secondObject = dynamic_cast<QObject*>(second);
    QVERIFY(secondObject);
    QCOMPARE(create(), second);
    destroy();
    QVERIFY(secondObject.isNull());
    destroy();
}

void TestKPellixManager::handleMessageBeforeStartIsDropped()
{
    QVERIFY(!m_manager->isStarted());
    const int logStart = readLog().size();
    m_manager->handleMessage(forcedUpdate(1, 7, 5));
    m_manager->handleMessage(KPellixRawMessage());  // would be logged as a parse failure
    m_manager->handleMessages({forcedUpdate(2, 7, 6), KPellixRawMessage()});
    settle();
    const QString log = readLog().mid(logStart);
    QVERIFY2(!log.contains(QStringLiteral("KMessageHandler")), qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("request workflow start")), qPrintable(log));
    QCOMPARE(m_manager->projectCount(), 0);
    // The same kind of message after start() does reach the project: see
    // messageAfterStartReachesProject.
}

void TestKPellixManager::startTwiceCreatesProjectsOnce()
{
    m_manager->start();
    QVERIFY(m_manager->isStarted());
    QCOMPARE(m_manager->projectCount(), 1);
    const std::shared_ptr<KProject> project = m_manager->project(7);
    QVERIFY(project);
    QCOMPARE(project->projectId(), qint64(7));
    // The start-up workflow is running (its first task is on the pool).
    QCOMPARE(project->workflowManager()->count(), 1);

    m_manager->start();
    QCOMPARE(m_manager->projectCount(), 1);
    QCOMPARE(m_manager->project(7), project);
    QCOMPARE(project->workflowManager()->count(), 1);

    QTRY_COMPARE(project->workflowManager()->count(), 0);
    settle();
    QCOMPARE(logCount(workflowStartLine("StartupRequest")), 1);
    // Without a network module the start-up workflow failed; the project still armed its
    // timer from the error path.
    QVERIFY(readLog().contains(QStringLiteral("netmod null ptr")));
}

void TestKPellixManager::duplicateIdGivesOneProjectAndTwoFilterCallbacks()
{
    const std::shared_ptr<KProject> project = m_manager->project(7);
    QVERIFY(project);
    QCOMPARE(m_manager->projectCount(), 1);
    QCOMPARE(project->workflowManager()->count(), 0);
    const int before = logCount(workflowStartLine("FilterChange"));

    // The host runs every callback registered for project 7: one per listing of the id.
    khosttest::runtime().setFilters(7, {{QStringLiteral("lang"), QStringLiteral("en")}});
    QCOMPARE(project->workflowManager()->count(), 2);

    QTRY_COMPARE(project->workflowManager()->count(), 0);
    settle();
    QCOMPARE(logCount(workflowStartLine("FilterChange")), before + 2);

    // A project the switch does not list has no callback.
    khosttest::runtime().setFilters(8, {{QStringLiteral("lang"), QStringLiteral("de")}});
    QCOMPARE(project->workflowManager()->count(), 0);
    QVERIFY(!m_manager->project(8));
}

void TestKPellixManager::sameLow32BitsReachTheFirstProject()
{
    // The switch carries 32-bit ids; the host hands 64-bit ids, which are keyed by their
    // low 32 bits.
    const std::shared_ptr<KProject> project = m_manager->project(7);
    QVERIFY(project);
    QCOMPARE(m_manager->project(kSameLow32), project);
    QCOMPARE(project->projectId(), qint64(7));
    QVERIFY(!m_manager->project(8));

    const int before = logCount(workflowStartLine("FilterChange"));
    QVERIFY(QMetaObject::invokeMethod(m_manager.get(), "onFilterChanged", Qt::DirectConnection,
                                      Q_ARG(KPellixProject, kSameLow32)));
    QCOMPARE(project->workflowManager()->count(), 1);
    // An id without a project finds nothing.
    QVERIFY(QMetaObject::invokeMethod(m_manager.get(), "onFilterChanged", Qt::DirectConnection,
                                      Q_ARG(KPellixProject, qint64(8))));
    QCOMPARE(project->workflowManager()->count(), 1);
    QVERIFY(QMetaObject::invokeMethod(m_manager.get(), "onIdsUpdateNeeded", Qt::DirectConnection,
                                      Q_ARG(qlonglong, kSameLow32)));
    QCOMPARE(project->workflowManager()->count(), 2);

    QTRY_COMPARE(project->workflowManager()->count(), 0);
    settle();
    QCOMPARE(logCount(workflowStartLine("FilterChange")), before + 1);
}

void TestKPellixManager::messageAfterStartReachesProject()
{
    const std::shared_ptr<KProject> project = m_manager->project(7);
    QVERIFY(project);
    const int before = logCount(workflowStartLine("MessageDriven"));
    // No data is stored for project 7, so version 5 is newer: a probe is asked for.
    const int failuresBefore = logCount(QStringLiteral("KMessageHandler::parseMessage::job"));
    m_manager->handleMessage(forcedUpdate(1, 7, 5));
    QTRY_COMPARE(logCount(workflowStartLine("MessageDriven")), before + 1);
    // The parse failure that the dropped messages did not leave in the log.
    m_manager->handleMessage(KPellixRawMessage());
    QTRY_COMPARE(logCount(QStringLiteral("KMessageHandler::parseMessage::job")),
                 failuresBefore + 1);
    QTRY_COMPARE(project->workflowManager()->count(), 0);
    settle();
}

void TestKPellixManager::aboutToQuitRunsStopAfterPoolIsIdle()
{
    const std::shared_ptr<KProject> project = m_manager->project(7);
    QVERIFY(project);
    khosttest::runtime().setFilters(7, {{QStringLiteral("lang"), QStringLiteral("fr")}});
    QCOMPARE(project->workflowManager()->count(), 2);

    auto done = std::make_shared<std::atomic<bool>>(false);
    postToPool([done]() {
        QThread::msleep(300);
        done->store(true);
    });

    // As QCoreApplication::quit() would: the signal runs the manager's stop() directly.
    QVERIFY(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit",
                                      Qt::DirectConnection));
    QVERIFY(done->load());
    QCOMPARE(project->workflowManager()->count(), 0);
    // The manager stays usable: the project is still there.
    QCOMPARE(m_manager->project(7), project);
    settle();
}

KPELLIX_HOST_TEST_MAIN(TestKPellixManager)

#include "tst_kpellixmanager.moc"
