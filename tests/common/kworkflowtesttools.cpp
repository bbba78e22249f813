/*
 * Gives workflow tests a task that ends in a chosen way and a workflow that writes down how it
 * ended, and reads back the host's log and events files. Tasks count their calls in a shared
 * TaskProbe and workflows fill a shared WorkflowRecord, so a test can look at both after the
 * objects are gone. The file readers load the whole file anew on each call and show what had been
 * written by then.
 */
#include "kworkflowtesttools.h"

#include "workflow/ktsanannotations.h"

#include <khost/hostruntime.h>
#include "khosttestruntime.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QMetaObject>
#include <QRegularExpression>
#include <QThread>

namespace wftest {

TestTask::TestTask(Type type, TaskExecStatus result, Mode mode, std::shared_ptr<TaskProbe> probe)
    : m_result(result), m_mode(mode), m_probe(std::move(probe))
{
    setType(type);
    // The direct connection runs the lambda inside the emit, on the emitting thread. Queued, it
    // could run after report() had already been counted and record the wrong order. It captures
    // the probe, not the task.
    connect(
        this, &KPellixTask::finished, this,
        [probe = m_probe]() { probe->emittedBeforeReport = probe->reports.load() == 0; },
        Qt::DirectConnection);
}

TestTask::~TestTask()
{
    // Also reached while the application object is torn down (a queued release).
    const QCoreApplication* app = QCoreApplication::instance();
    m_probe->destroyedOnMainThread = app && QThread::currentThread() == app->thread();
    // Set last, so that a test which waits for this flag finds the thread flag already settled.
    m_probe->destroyed = true;
}

void TestTask::setNext(const QSharedPointer<KPellixTask>& next)
{
    m_next = next;
}

void TestTask::setWork(std::function<void()> work)
{
    m_work = std::move(work);
}

QSharedPointer<KPellixTask> TestTask::nextTask()
{
    ++m_probe->nextTaskCalls;
    return m_next;
}

void TestTask::run()
{
    ++m_probe->runs;
    if (m_work) {
        m_work();
    }
    // Released after the work, so a test that acquires it knows the work is done, though the task
    // may not have finished yet.
    m_probe->started.release();
    switch (m_mode) {
        case Mode::PoolThread:
            finish(m_result);
            break;
        case Mode::MainThread:
            // By name, so that no functor object built here crosses to the main thread.
            kpxTsanRelease(this);
            // The slot is looked up by name at run time, so renaming it without this string still
            // compiles. It runs once the event loop of the task's own thread gets to it.
            QMetaObject::invokeMethod(this, "finishOnOwnThread", Qt::QueuedConnection);
            break;
        case Mode::Blocking:
            // Keeps the pool thread occupied until the test releases the gate, one release for
            // each blocked task.
            m_probe->gate.acquire();
            finish(m_result);
            break;
        case Mode::Manual:
            break;
    }
}

void TestTask::finishOnOwnThread()
{
    kpxTsanAcquire(this);
    finish(m_result);
}

void TestTask::report()
{
    ++m_probe->reports;
}

TestWorkflow::TestWorkflow(const QSharedPointer<KPellixTask>& firstTask, qint64 projectId)
    : KPellixWorkflow(firstTask)
{
    setProjectId(projectId);
}

TestWorkflow::~TestWorkflow()
{
    // Called here because virtual calls still reach this class's report() and handleError() while
    // this body runs; in the base destructor they no longer would.
    terminate();
}

void TestWorkflow::report()
{
    ++record->reports;
    record->reportedCause = terminatingCause();
    record->reportedTrail = trail();
    record->reportedDuration = runTime();
}

void TestWorkflow::handleError()
{
    ++record->errors;
    KPellixWorkflow::finish();
}

namespace {

QList<QByteArray> fileLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll().split('\n');
}

}  // namespace

QStringList projectLogLines(qint64 projectId)
{
    // For project 7 the line "net@12, projectId: 7, done" gives "net|done". The comma after the id
    // keeps project 71 out.
    const QRegularExpression re(QStringLiteral("(\\S+)@\\d+, projectId: %1, (.*)$").arg(projectId));
    QStringList out;
    for (const QByteArray& raw : fileLines(khosttest::runtime().logFile())) {
        const QRegularExpressionMatch m = re.match(QString::fromUtf8(raw));
        if (m.hasMatch()) {
            out << m.captured(1) + QLatin1Char('|') + m.captured(2);
        }
    }
    return out;
}

QStringList logMessages()
{
    const QRegularExpression re(QStringLiteral("\\S+@\\d+, (.*)$"));
    QStringList out;
    for (const QByteArray& raw : fileLines(khosttest::runtime().logFile())) {
        const QRegularExpressionMatch m = re.match(QString::fromUtf8(raw));
        if (m.hasMatch()) {
            out << m.captured(1);
        }
    }
    return out;
}

QList<QJsonObject> events(const QString& name)
{
    QList<QJsonObject> out;
    for (const QByteArray& raw : fileLines(khosttest::runtime().eventsFile())) {
        const QJsonObject line = QJsonDocument::fromJson(raw).object();
        if (line.value(QStringLiteral("name")).toString() != name) {
            continue;
        }
        QJsonObject fields = line.value(QStringLiteral("fields")).toObject();
        fields.insert(QStringLiteral("__name"), name);
        out << fields;
    }
    return out;
}

QList<QJsonObject> workflowEvents(qint64 projectId)
{
    QList<QJsonObject> out;
    for (const QJsonObject& e : events(QStringLiteral("kpellix_requestworkflowevent"))) {
        // The id is compared as text: toString() gives an empty string for a JSON number, so an
        // event that stores it as a number would not match.
        if (e.value(QStringLiteral("project_id")).toString() == QString::number(projectId)) {
            out << e;
        }
    }
    return out;
}

}  // namespace wftest
