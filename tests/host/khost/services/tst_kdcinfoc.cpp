// Data collection: one JSON line per event in the events file of the host home, from
// many threads at once.
#include "khosttestmain.h"
#include "khosttestruntime.h"

#include <applib/kcoreapplication.h>
#include <applib/kdcinfoc.h>
#include <khost/hostruntime.h>

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <memory>
#include <thread>
#include <vector>

using khost::HostRuntime;

namespace {

// Posts events through the application's data collector and checks what lands in the runtime's
// events file. The reader below turns that file into one JSON object per non-empty line and
// reports through its flag whether each line parsed as an object. The tests append to one shared
// file without emptying it, so they look at its last event or count the events present before they
// post. The later tests repeat this with four threads and then with four processes, where a lost,
// doubled or mixed line shows up in the counts or in the flag.
QList<QJsonObject> eventsOf(const QString& path, bool* allValid)
{
    QList<QJsonObject> out;
    *allValid = true;
    QFile f(path);
    // A file that cannot be opened reads as no events with the flag still true, so a count taken
    // before the first post is simply 0.
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray& line : f.readAll().split('\n')) {
        // The text after the last line break is an empty piece, not an event.
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            *allValid = false;
        // A broken line is still added, as an empty object, so the list size stays the number of
        // non-empty lines; callers must check the flag to notice it.
        out.append(doc.object());
    }
    return out;
}

}  // namespace

class TestKDcInfoC : public QObject
{
    Q_OBJECT

private slots:
    void eventLine_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QVariantMap>("fields");
        QTest::addColumn<int>("probability");
        QTest::newRow("request event")
            << "kpellix_request" << QVariantMap{{"projectId", "60"}, {"result", "Success"}} << 100;
        QTest::newRow("no fields") << "kpellix_usage" << QVariantMap() << 1;
        // A raw line break in the message would cut the event into two lines, so this row needs it
        // escaped inside the JSON text.
        QTest::newRow("quotes and line breaks")
            << "e" << QVariantMap{{"message", "a \"b\"\nc"}} << 1000;
    }

    void eventLine()
    {
        QFETCH(QString, name);
        QFETCH(QVariantMap, fields);
        QFETCH(int, probability);
        // The collector takes plain text values, while the column keeps a QVariantMap so that it
        // can be compared directly with the parsed JSON. Values in the rows must therefore be
        // strings: a number would come back as text and differ.
        QMap<QString, QString> textFields;
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
            textFields.insert(it.key(), it.value().toString());

        applib::KDcInfoC* dc = applib::KCoreApplication::instance()->getDcInfo();
        QVERIFY(dc);
        // The two clock readings enclose the post, so the event's own time in milliseconds must
        // lie between them, both ends included.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        dc->postGeneralEvent(name, textFields, 0, 0,
                             static_cast<applib::KDcProbability>(probability));
        const qint64 after = QDateTime::currentMSecsSinceEpoch();

        bool valid = false;
        const QList<QJsonObject> events = eventsOf(khosttest::runtime().eventsFile(), &valid);
        QVERIFY(valid);
        QVERIFY(!events.isEmpty());
        // Nothing else posts while this row runs, so the last line is the event just posted.
        const QJsonObject last = events.last();
        QCOMPARE(last.value(QStringLiteral("name")).toString(), name);
        QCOMPARE(last.value(QStringLiteral("fields")).toObject().toVariantMap(), fields);
        QCOMPARE(last.value(QStringLiteral("probability")).toInt(), probability);
        // JSON numbers are read as double, which holds present-day millisecond times exactly, as
        // they are far below 2^53.
        const qint64 time = static_cast<qint64>(last.value(QStringLiteral("time")).toDouble());
        QVERIFY(time >= before && time <= after);
    }

    void observerSeesEveryEvent()
    {
        applib::KDcInfoC* dc = applib::KCoreApplication::instance()->getDcInfo();
        QStringList names;
        QMap<QString, QString> lastFields;
        // The observer writes to locals of this method by reference, so it has to be taken out
        // before they go out of scope.
        khosttest::runtime().setEventObserver(
            [&](const QString& name, const QMap<QString, QString>& fields) {
                names.append(name);
                lastFields = fields;
            });
        dc->postGeneralEvent(QStringLiteral("kpellix_probe"),
                             {{QStringLiteral("project_id"), QStringLiteral("60")}}, 0, 0,
                             applib::KDcProbability_1);
        // An empty function removes the observer; the event posted next must then leave the
        // recorded names at one entry.
        khosttest::runtime().setEventObserver({});
        dc->postGeneralEvent(QStringLiteral("not_observed"), {}, 0, 0, applib::KDcProbability_1);
        QCOMPARE(names, QStringList{QStringLiteral("kpellix_probe")});
        QCOMPARE(lastFields.value(QStringLiteral("project_id")), QStringLiteral("60"));
    }

    void concurrentPostsGiveWholeLines()
    {
        applib::KDcInfoC* dc = applib::KCoreApplication::instance()->getDcInfo();
        bool valid = false;
        // Events of earlier tests are still in the file, so the checks below count from here.
        const int already = eventsOf(khosttest::runtime().eventsFile(), &valid).size();
        // std::thread: its join is a synchronisation ThreadSanitizer sees.
        std::vector<std::thread> threads;
        const QString padding(300, QLatin1Char('x'));  // lines longer than a pipe-sized chunk
        for (int t = 0; t < 4; ++t) {
            // The thread number is captured by value because the loop goes on changing it while
            // the threads run.
            threads.emplace_back([dc, t, padding] {
                for (int i = 0; i < 100; ++i)
                    dc->postGeneralEvent(QStringLiteral("concurrent"),
                                         {{QStringLiteral("thread"), QString::number(t)},
                                          {QStringLiteral("i"), QString::number(i)},
                                          {QStringLiteral("pad"), padding}},
                                         0, 0, applib::KDcProbability_1);
            });
        }
        // All posts have to be finished before the file is read, or the count would depend on
        // timing.
        for (auto& thread : threads)
            thread.join();
        const QList<QJsonObject> events = eventsOf(khosttest::runtime().eventsFile(), &valid);
        QVERIFY(valid);
        QCOMPARE(events.size(), already + 400);
        QSet<QString> seen;
        // Each post has its own thread and index pair, from "0/0" to "3/99". The set drops
        // repeats, so 400 entries for 400 lines mean that no event was lost and another written
        // twice.
        for (const QJsonObject& e : events.mid(already)) {
            const QJsonObject f = e.value(QStringLiteral("fields")).toObject();
            seen.insert(f.value(QStringLiteral("thread")).toString() + QLatin1Char('/') +
                        f.value(QStringLiteral("i")).toString());
        }
        QCOMPARE(seen.size(), 400);
    }

    void processesAppendToOneFile()
    {
        bool valid = false;
        const int already = eventsOf(khosttest::runtime().eventsFile(), &valid).size();
        std::vector<std::unique_ptr<QProcess>> peers;
        for (int p = 0; p < 3; ++p) {
            peers.emplace_back(new QProcess);
            peers.back()->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            // The peer gets this runtime's home as its argument, so its events go to the same
            // file.
            peers.back()->start(QStringLiteral(KHOST_TEST_PEER),
                                {khosttest::runtime().home(), QStringLiteral("fresh")});
            QVERIFY(peers.back()->waitForStarted());
        }
        for (auto& peer : peers)
            peer->write("post 300\n");
        applib::KDcInfoC* dc = applib::KCoreApplication::instance()->getDcInfo();
        for (int i = 0; i < 300; ++i)
            dc->postGeneralEvent(
                QStringLiteral("peer"),
                {{QStringLiteral("pid"), QString::number(QCoreApplication::applicationPid())},
                 {QStringLiteral("i"), QString::number(i)},
                 {QStringLiteral("pad"), QString(400, QLatin1Char('q'))}},
                0, 0, applib::KDcProbability_1);
        for (auto& peer : peers) {
            // A read may bring only part of the answer, so the loop waits until a whole line is
            // there; each wait is limited to 30 seconds.
            while (!peer->canReadLine())
                QVERIFY(peer->waitForReadyRead(30000));
            QCOMPARE(peer->readLine().trimmed(), QByteArray("ok"));
            peer->write("quit\n");
            QVERIFY(peer->waitForFinished(15000));
        }
        const QList<QJsonObject> events = eventsOf(khosttest::runtime().eventsFile(), &valid);
        QVERIFY(valid);  // no torn or interleaved line
        // Three peers and this process, 300 events each, make 1200 new lines.
        QCOMPARE(events.size(), already + 4 * 300);
        // Counting per process id keeps a surplus of one process from hiding a loss in another,
        // which the total alone would not show.
        QMap<QString, int> perProcess;
        for (const QJsonObject& e : events.mid(already))
            ++perProcess[e.value(QStringLiteral("fields"))
                             .toObject()
                             .value(QStringLiteral("pid"))
                             .toString()];
        QCOMPARE(perProcess.size(), 4);
        for (int count : perProcess)
            QCOMPARE(count, 300);
    }
};

KPELLIX_HOST_TEST_MAIN(TestKDcInfoC)
#include "tst_kdcinfoc.moc"
