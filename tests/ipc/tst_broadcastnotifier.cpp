// The broadcast notifier on a settings file and the cross-process channel over it.
#include "ipc/broadcastnotifier.h"
#include "ipc/kcrossprocessnotifykicimpl.h"
#include "ipc/notifierregistry.h"
#include "ipc/waitcenter.h"
#include "kgate.h"

#include <QSaveFile>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// QSaveFile writes to a temporary file beside the target and commit() renames it over the target,
// so one save also creates and moves a second name in the same folder. The folder must already
// exist, or open() fails and the result is false.
bool saveByRename(const QString& path, const QByteArray& content)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() &&
           file.commit();
}

// Truncates and rewrites the existing file under its own name. The QFile closes on return, so the
// change is finished before the caller goes on.
bool writeInPlace(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A null times argument sets both timestamps to now, leaving the content alone, and the call fails
// if the file is missing.
bool touch(const QString& path)
{
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), nullptr, 0) == 0;
}

using Gate = KGate;

}  // namespace

class TestBroadcastNotifier : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void missingFolderIsCreated();
    void changesOfTheFile_data();
    void changesOfTheFile();
    void otherFilesOfTheFolderAreFiltered();
    void removedFolderIsWatchedAgain();
    void uncreatableFolderGivesInvalidNotifier();
    void everyChannelIsNotifiedBySave();
    void destroyWhileDeliveringWaitsForCallback();

private:
    QScopedPointer<QTemporaryDir> m_dir;
    QString m_file;
};

// Qt Test runs this before every test function and every data row, so each gets an empty temporary
// folder. The "config" subfolder is deliberately not created here: several tests rely on the
// notifier or channel to create it.
void TestBroadcastNotifier::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_file = m_dir->filePath(QStringLiteral("config/kpellix-plugins.ini"));
}

void TestBroadcastNotifier::missingFolderIsCreated()
{
    const QString deep = m_dir->filePath(QStringLiteral("a/b/c/settings.ini"));
    KIC::BroadcastNotifier notifier(deep.toStdWString(), [] { return true; }, {});
    QVERIFY(notifier.isValid());
    QVERIFY(QFileInfo(m_dir->filePath(QStringLiteral("a/b/c"))).isDir());
}

void TestBroadcastNotifier::changesOfTheFile_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("save by rename") << QStringLiteral("rename");
    QTest::newRow("write in place") << QStringLiteral("write");
    QTest::newRow("mtime moved") << QStringLiteral("touch");
    QTest::newRow("removal") << QStringLiteral("remove");
}

// onSignalled() is called by hand on the test thread, so no wait thread or timeout is involved.
// The file is created before the notifier, which keeps its creation out of the count. Each kind of
// change must give exactly one callback, even where it raises several file events, as truncating
// and then writing can.
void TestBroadcastNotifier::changesOfTheFile()
{
    QFETCH(QString, change);
    QVERIFY(QDir().mkpath(QFileInfo(m_file).absolutePath()));
    QVERIFY(saveByRename(m_file, "[a]\nb=1\n"));
    std::atomic<int> calls{0};
    KIC::BroadcastNotifier notifier(m_file.toStdWString(), [&] { return ++calls, true; }, {});
    QVERIFY(notifier.isValid());

    bool done = false;
    if (change == QLatin1String("rename"))
        done = saveByRename(m_file, "[a]\nb=2\n");
    else if (change == QLatin1String("write"))
        done = writeInPlace(m_file, "[a]\nb=3\n");
    else if (change == QLatin1String("touch"))
        done = touch(m_file);
    else
        done = QFile::remove(m_file);
    QVERIFY(done);
    // The events are queued when the change returns; the re-arm reads them.
    QVERIFY(notifier.onSignalled());
    QCOMPARE(calls.load(), 1);
    // Drained: nothing is left to report.
    QVERIFY(notifier.onSignalled());
    QCOMPARE(calls.load(), 1);
}

// The ".lock" name begins with the watched file's name, so matching by prefix would count it by
// mistake. The save of m_file at the end shows that skipping the other names did not end the
// watch.
void TestBroadcastNotifier::otherFilesOfTheFolderAreFiltered()
{
    std::atomic<int> calls{0};
    KIC::BroadcastNotifier notifier(m_file.toStdWString(), [&] { return ++calls, true; }, {});
    QVERIFY(notifier.isValid());
    const QString folder = QFileInfo(m_file).absolutePath();
    QVERIFY(saveByRename(folder + QStringLiteral("/other.ini"), "x"));
    QVERIFY(writeInPlace(m_file + QStringLiteral(".lock"), "1"));
    QVERIFY(QFile::remove(m_file + QStringLiteral(".lock")));
    QVERIFY(notifier.onSignalled());  // keeps watching
    QCOMPARE(calls.load(), 0);
    QVERIFY(saveByRename(m_file, "y"));
    QVERIFY(notifier.onSignalled());
    QCOMPARE(calls.load(), 1);
}

void TestBroadcastNotifier::removedFolderIsWatchedAgain()
{
    std::atomic<int> calls{0};
    std::atomic<int> errors{0};
    KIC::BroadcastNotifier notifier(
        m_file.toStdWString(), [&] { return ++calls, true; }, [&](int) { ++errors; });
    const QString folder = QFileInfo(m_file).absolutePath();
    QVERIFY(QDir(folder).removeRecursively());
    // This single call has to recreate the folder, watch it again and report one change, although
    // the settings file itself never existed. The save below could not succeed without the
    // recreated folder.
    QVERIFY(notifier.onSignalled());
    QCOMPARE(calls.load(), 1);
    QVERIFY(QFileInfo(folder).isDir());
    QVERIFY(saveByRename(m_file, "z"));
    QVERIFY(notifier.onSignalled());
    QCOMPARE(calls.load(), 2);
    QCOMPARE(errors.load(), 0);
}

void TestBroadcastNotifier::uncreatableFolderGivesInvalidNotifier()
{
    // A plain file stands where the folder should be, so creating the folder fails whatever the
    // user's permissions.
    const QString blocker = m_dir->filePath(QStringLiteral("plainfile"));
    QVERIFY(writeInPlace(blocker, "not a folder"));
    const QString path = blocker + QStringLiteral("/settings.ini");
    KIC::BroadcastNotifier notifier(path.toStdWString(), [] { return true; }, {});
    QVERIFY(!notifier.isValid());

    KCrossProcessNotifyKicImpl channel(path);
    QSignalSpy spy(&channel, &KCrossProcessNotify::notify);
    channel.start();
    QVERIFY(!channel.isWatching());
}

// Both counters are plain ints because the queued lambdas run on the test thread, from the event
// loop that QTRY_VERIFY spins. The checks ask for at least one call, since one save may wake a
// channel more than once.
void TestBroadcastNotifier::everyChannelIsNotifiedBySave()
{
    KCrossProcessNotifyKicImpl first(m_file);
    KCrossProcessNotifyKicImpl second(m_file);
    int firstCount = 0;
    int secondCount = 0;
    // Queued: the signal comes from a wait thread.
    connect(
        &first, &KCrossProcessNotify::notify, this, [&] { ++firstCount; }, Qt::QueuedConnection);
    connect(
        &second, &KCrossProcessNotify::notify, this, [&] { ++secondCount; }, Qt::QueuedConnection);
    first.start();
    second.start();
    QVERIFY(first.isWatching());
    QVERIFY(second.isWatching());
    QVERIFY(saveByRename(m_file, "[g]\nk=1\n"));
    QTRY_VERIFY(firstCount >= 1);
    QTRY_VERIFY(secondCount >= 1);
    // Re-armed: the next save is delivered again.
    const int before = firstCount;
    QVERIFY(saveByRename(m_file, "[g]\nk=2\n"));
    QTRY_VERIFY(firstCount > before);
}

void TestBroadcastNotifier::destroyWhileDeliveringWaitsForCallback()
{
    auto* channel = new KCrossProcessNotifyKicImpl(m_file);
    Gate entered;
    Gate destroying;
    std::mutex orderMutex;
    QStringList order;
    std::atomic<bool> once{false};
    QString nameSeenLate;
    // Direct: runs on the wait thread, inside the delivery.
    connect(
        channel, &KCrossProcessNotify::notify, channel,
        [&, channel] {
            // One save can cause several deliveries. Later ones leave here, so "callback returned"
            // is recorded once and the gates are used once.
            if (once.exchange(true))
                return;
            entered.open();
            destroying.wait(10000);
            // Gives the destructor time to run ahead if it would not wait, then touches the
            // object: a premature free shows up under the address sanitizer.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            nameSeenLate = channel->name();
            std::lock_guard<std::mutex> lock(orderMutex);
            order << QStringLiteral("callback returned");
        },
        Qt::DirectConnection);
    channel->start();
    QVERIFY(channel->isWatching());
    QVERIFY(saveByRename(m_file, "[g]\nk=1\n"));
    QVERIFY(entered.wait(10000));
    // This must come before the delete: the destructor waits for the callback, which is itself
    // held at this gate and would otherwise stay there until its 10 second limit.
    destroying.open();
    delete channel;
    {
        std::lock_guard<std::mutex> lock(orderMutex);
        order << QStringLiteral("destroyed");
    }
    QCOMPARE(order,
             QStringList({QStringLiteral("callback returned"), QStringLiteral("destroyed")}));
    // The callback sets nameSeenLate before it takes orderMutex, and the test has taken that mutex
    // since. With the order confirmed above, the string can be read here without a lock.
    QCOMPARE(nameSeenLate, m_file);
}

// Supplies a QCoreApplication without a GUI, which the queued connections need for their event
// loop.
QTEST_GUILESS_MAIN(TestBroadcastNotifier)
#include "tst_broadcastnotifier.moc"
