// Message handler against a real store: the pushed version compared with the stored one
// picks the request, and a message delivered twice at once starts at most one request.

#include "khosttestmain.h"

#include "base/kthreadpoolaccess.h"
#include "message/kmessagehandler.h"

#include <applib/kthreadpool.h>
#include <kpellix/kpellixrawmessage.h>
#include <runlib/kcc.h>

#include <QtTest>

namespace {

KPellixRawMessage forcedUpdate(qint64 id, qint64 pid, qint64 ver)
{
    KPellixRawMessage raw;
    raw.attributes["action"] = "pellix_cmd";
    raw.data = QStringLiteral(R"({"op":2,"id":%1,"data":{"pid":%2,"ver":%3}})")
                   .arg(id)
                   .arg(pid)
                   .arg(ver)
                   .toUtf8();
    return raw;
}

// Receives the handler's signals on the main thread (they are emitted on pool threads).
class Recorder : public QObject
{
    Q_OBJECT
public:
    QList<int> probes;
    QList<int> idsUpdates;
    // "project:version" of newerVersionAnnounced, and every signal in arrival order.
    QStringList announced;
    QStringList order;
public slots:
    void onProbe(int projectId)
    {
        probes.append(projectId);
        order << QStringLiteral("probe");
    }
    void onAnnounced(int projectId, qlonglong version)
    {
        announced << QStringLiteral("%1:%2").arg(projectId).arg(version);
        order << QStringLiteral("announced");
    }
    void onIds(int projectId) { idsUpdates.append(projectId); }
};

}  // namespace

class TestKMessageHandler : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void dispatchByStoredVersion_data();
    void dispatchByStoredVersion();
    void duplicateFromTwoThreadsStartsOneRequest();
    void emptyBatchDoesNothing();
    void batchDispatchesLatestPerProject();

private:
    // Lets queued jobs run and their signals arrive.
    void drain();

    QSharedPointer<KMessageHandler> m_handler;
    Recorder* m_recorder = nullptr;
    qint64 m_nextId = 1000;
};

void TestKMessageHandler::initTestCase()
{
    QVERIFY(runlib::kcc::flushWrite(QStringLiteral("zavazezaz/common/vane_switch"),
                                    QStringLiteral("{\"kpellix\":[60,128]}")));
    runlib::kcc::WriteOptions toData;
    toData.store = QStringLiteral("kpx_60_data");
    QVERIFY(
        runlib::kcc::flushWrite(QStringLiteral("config/ver"), QStringLiteral("5"), {}, {}, toData));
}

void TestKMessageHandler::init()
{
    m_handler = QSharedPointer<KMessageHandler>::create();
    delete m_recorder;
    m_recorder = new Recorder;
    connect(m_handler.data(), &KMessageHandler::probeWithCondicatonalIdsUpdateNeeded, m_recorder,
            &Recorder::onProbe);
    connect(m_handler.data(), &KMessageHandler::idsUpdateNeeded, m_recorder, &Recorder::onIds);
    connect(m_handler.data(), &KMessageHandler::newerVersionAnnounced, m_recorder,
            &Recorder::onAnnounced);
}

void TestKMessageHandler::drain()
{
    threadPool()->waitForDone();
    QCoreApplication::sendPostedEvents();
}

void TestKMessageHandler::dispatchByStoredVersion_data()
{
    QTest::addColumn<qint64>("projectId");
    QTest::addColumn<qint64>("version");
    QTest::addColumn<QList<int>>("probes");
    QTest::addColumn<QList<int>>("idsUpdates");
    QTest::addColumn<QStringList>("announced");  // the version each probe request follows

    QTest::newRow("equal: ids update")
        << qint64(60) << qint64(5) << QList<int>() << QList<int>{60} << QStringList();
    QTest::newRow("greater: probe")
        << qint64(60) << qint64(6) << QList<int>{60} << QList<int>() << QStringList{"60:6"};
    QTest::newRow("smaller: nothing")
        << qint64(60) << qint64(4) << QList<int>() << QList<int>() << QStringList();
    QTest::newRow("nothing stored: probe")
        << qint64(128) << qint64(1) << QList<int>{128} << QList<int>() << QStringList{"128:1"};
}

void TestKMessageHandler::dispatchByStoredVersion()
{
    QFETCH(qint64, projectId);
    QFETCH(qint64, version);
    QFETCH(QList<int>, probes);
    QFETCH(QList<int>, idsUpdates);
    QFETCH(QStringList, announced);

    m_handler->parseMessage(forcedUpdate(++m_nextId, projectId, version));
    drain();
    QCOMPARE(m_recorder->probes, probes);
    QCOMPARE(m_recorder->idsUpdates, idsUpdates);
    QCOMPARE(m_recorder->announced, announced);
    // The announced version arrives before the request it belongs to.
    if (!announced.isEmpty())
        QCOMPARE(m_recorder->order, (QStringList{"announced", "probe"}));
}

void TestKMessageHandler::duplicateFromTwoThreadsStartsOneRequest()
{
    const KPellixRawMessage raw = forcedUpdate(++m_nextId, 60, 7);
    // Two deliveries of one message, each handed over from its own thread at the same time.
    QThread* a = QThread::create([this, raw]() { m_handler->parseMessage(raw); });
    QThread* b = QThread::create([this, raw]() { m_handler->parseMessage(raw); });
    a->start();
    b->start();
    QVERIFY(a->wait(10000));
    QVERIFY(b->wait(10000));
    delete a;
    delete b;
    drain();
    QCOMPARE(m_recorder->probes, QList<int>{60});
    QVERIFY(m_recorder->idsUpdates.isEmpty());

    // Many concurrent deliveries of another message: still exactly one request.
    const KPellixRawMessage again = forcedUpdate(++m_nextId, 60, 5);
    for (int i = 0; i < 32; ++i) {
        m_handler->parseMessage(again);
    }
    drain();
    QCOMPARE(m_recorder->idsUpdates, QList<int>{60});
}

void TestKMessageHandler::emptyBatchDoesNothing()
{
    m_handler->parseMessages({});
    drain();
    QVERIFY(m_recorder->probes.isEmpty());
    QVERIFY(m_recorder->idsUpdates.isEmpty());
}

void TestKMessageHandler::batchDispatchesLatestPerProject()
{
    m_handler->parseMessages({forcedUpdate(++m_nextId, 60, 9), forcedUpdate(++m_nextId, 60, 5),
                              forcedUpdate(++m_nextId, 128, 3)});
    drain();
    // The later message of project 60 (version 5, equal to the stored one) wins.
    QCOMPARE(m_recorder->idsUpdates, QList<int>{60});
    QCOMPARE(m_recorder->probes, QList<int>{128});
}

KPELLIX_HOST_TEST_MAIN(TestKMessageHandler)

#include "tst_kmessagehandler.moc"
