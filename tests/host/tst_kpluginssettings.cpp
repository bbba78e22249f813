// Plug-in settings: every save is seen by readers in other processes, even when saves
// follow each other within one timestamp tick and keep the file size.
#include "khosttestmain.h"

#include <khost/hostruntime.h>
#include <runlib/kpluginssettings.h>

#include <QFileInfo>
#include <QProcess>

#include <atomic>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

const QString kKey = QStringLiteral("kpellix/60/notify/v");

QString valueText(int i)
{
    return QStringLiteral("v%1").arg(i, 3, 10, QLatin1Char('0'));  // every value one size
}

QByteArray ask(QProcess& process, const QByteArray& command, bool* ok)
{
    *ok = false;
    process.write(command + '\n');
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(15000))
            return QByteArray();
    }
    *ok = true;
    return process.readLine().trimmed();
}

// Holds the publish lock of the plug-in settings as another process's save would, and
// lets go before a thread started under it is joined, so a failing check cannot hang.
struct HeldPublishLock
{
    int fd = -1;
    std::thread reader;
    explicit HeldPublishLock(const QString& settingsPath)
    {
        fd = ::open(QFile::encodeName(settingsPath + QStringLiteral(".publish.lock")).constData(),
                    O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~HeldPublishLock()
    {
        if (fd >= 0)
            ::close(fd);
        if (reader.joinable())
            reader.join();
    }
};

}  // namespace

class TestKPluginsSettings : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { qunsetenv("KPELLIX_TEST_COARSE_MTIME"); }

    void sameSizeRewritesAreSeenByAnotherProcess_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("coarseClock");
        // With the coarse clock every save first lands on the timestamp of the save
        // before it, as on file systems whose timestamps advance per clock tick.
        QTest::newRow("long-lived reader") << "persistent" << false;
        QTest::newRow("new reader per read") << "fresh" << false;
        QTest::newRow("long-lived reader, coarse clock") << "persistent" << true;
        QTest::newRow("new reader per read, coarse clock") << "fresh" << true;
    }

    void sameSizeRewritesAreSeenByAnotherProcess()
    {
        QFETCH(QString, mode);
        QFETCH(bool, coarseClock);
        if (coarseClock)
            qputenv("KPELLIX_TEST_COARSE_MTIME", "1");
        QProcess reader;
        reader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        reader.start(QStringLiteral(KHOST_TEST_PEER), {khost::HostRuntime::home(), mode});
        QVERIFY(reader.waitForStarted());

        // A reader of this process, created before the saves, must follow them too.
        runlib::KPluginsSettings localReader;
        for (int i = 0; i < 60; ++i) {
            {
                runlib::KPluginsSettings writer;
                writer.setValue(kKey, valueText(i));
            }
            bool ok = false;
            const QByteArray seen = ask(reader, "read", &ok);
            QVERIFY(ok);
            QCOMPARE(QString::fromUtf8(seen), valueText(i));
            localReader.sync();
            QCOMPARE(localReader.value(kKey).toString(), valueText(i));
        }
        reader.write("quit\n");
        QVERIFY(reader.waitForFinished(15000));
        QCOMPARE(reader.exitCode(), 0);
    }

    void savesOfTheOtherProcessAreSeenHere_data()
    {
        QTest::addColumn<bool>("coarseClock");
        QTest::newRow("clock") << false;
        QTest::newRow("coarse clock") << true;
    }

    void savesOfTheOtherProcessAreSeenHere()
    {
        QFETCH(bool, coarseClock);
        QProcess writer;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (coarseClock)
            env.insert(QStringLiteral("KPELLIX_TEST_COARSE_MTIME"), QStringLiteral("1"));
        writer.setProcessEnvironment(env);
        writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        writer.start(QStringLiteral(KHOST_TEST_PEER),
                     {khost::HostRuntime::home(), QStringLiteral("fresh")});
        QVERIFY(writer.waitForStarted());
        // A plain QSettings on the same file: its per-process cache is the trap.
        QSettings plainReader(runlib::KPluginsSettings::settingsFilePath(), QSettings::IniFormat);
        for (int i = 100; i < 160; ++i) {
            bool ok = false;
            QCOMPARE(ask(writer, "write " + valueText(i).toUtf8(), &ok), QByteArray("ok"));
            QVERIFY(ok);
            plainReader.sync();
            QCOMPARE(plainReader.value(kKey).toString(), valueText(i));
        }
        writer.write("quit\n");
        QVERIFY(writer.waitForFinished(15000));
    }

    void mtimeMovesForwardOnEverySave_data()
    {
        QTest::addColumn<bool>("coarseClock");
        QTest::newRow("clock") << false;
        QTest::newRow("coarse clock") << true;
    }

    void mtimeMovesForwardOnEverySave()
    {
        QFETCH(bool, coarseClock);
        if (coarseClock)
            qputenv("KPELLIX_TEST_COARSE_MTIME", "1");
        const QString path = runlib::KPluginsSettings::settingsFilePath();
        QDateTime previous;
        for (int i = 0; i < 20; ++i) {
            {
                runlib::KPluginsSettings writer;
                writer.setValue(kKey, valueText(i));
            }
            const QDateTime now = QFileInfo(path).lastModified();
            if (previous.isValid())
                QVERIFY2(now > previous, qPrintable(now.toString(Qt::ISODateWithMs)));
            previous = now;
        }
    }

    void objectWithoutChangesLeavesTheFile()
    {
        const QString path = runlib::KPluginsSettings::settingsFilePath();
        {
            runlib::KPluginsSettings writer;
            writer.setValue(kKey, QStringLiteral("x"));
        }
        const QDateTime before = QFileInfo(path).lastModified();
        {
            runlib::KPluginsSettings reader;
            QCOMPARE(reader.value(kKey).toString(), QStringLiteral("x"));
        }
        QCOMPARE(QFileInfo(path).lastModified(), before);
    }

    // A process woken by another one's save reads while that save may still be finishing
    // its publish step; only objects that wrote take part in it.
    void readerDoesNotWaitForAPublishInProgress()
    {
        const QString path = runlib::KPluginsSettings::settingsFilePath();
        {
            runlib::KPluginsSettings writer;
            writer.setValue(kKey, QStringLiteral("held"));
        }
        HeldPublishLock lock(path);
        QVERIFY(lock.fd >= 0);
        std::atomic<bool> done{false};
        QString seen;
        lock.reader = std::thread([&] {
            {
                runlib::KPluginsSettings reader;
                seen = reader.value(kKey).toString();
            }
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done.load(), 5000);
        QCOMPARE(seen, QStringLiteral("held"));
    }

    // The file keeps its private mode through a save, so no attribute change follows
    // the replacing rename: such an event would wake every watching process again.
    void saveOfAPrivateFileMakesNoAttributeChange()
    {
        const QString path = runlib::KPluginsSettings::settingsFilePath();
        {
            runlib::KPluginsSettings writer;
            writer.setValue(kKey, QStringLiteral("first"));
        }
        QCOMPARE(QFileInfo(path).permissions() & 0x7777,
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(fd >= 0);
        const bool watching =
            ::inotify_add_watch(fd, QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                                IN_ATTRIB | IN_MOVED_TO) >= 0;
        {
            runlib::KPluginsSettings writer;
            writer.setValue(kKey, QStringLiteral("second"));
        }
        // The events of a save are queued by the calls that made them, so they are all
        // here once the object is gone.
        const QByteArray name = QFile::encodeName(QFileInfo(path).fileName());
        int replaced = 0;
        int attributeChanges = 0;
        alignas(inotify_event) char buffer[8192];
        ssize_t n = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
            for (ssize_t offset = 0; offset < n;) {
                inotify_event event;
                std::memcpy(&event, buffer + offset, sizeof event);
                const char* eventName = buffer + offset + sizeof(inotify_event);
                if (event.len > 0 && QByteArray(eventName) == name) {
                    if (event.mask & IN_MOVED_TO)
                        ++replaced;
                    if (event.mask & IN_ATTRIB)
                        ++attributeChanges;
                }
                offset += ssize_t(sizeof(inotify_event) + event.len);
            }
        }
        ::close(fd);
        QVERIFY(watching);
        QVERIFY(replaced >= 1);
        QCOMPARE(attributeChanges, 0);
        QCOMPARE(QFileInfo(path).permissions() & 0x7777,
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    }
};

KPELLIX_HOST_TEST_MAIN(TestKPluginsSettings)
#include "tst_kpluginssettings.moc"
