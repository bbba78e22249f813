// The announcement log of the data folder as one class: ids that only grow, one
// announcement per project version, a bound that keeps every project's newest line, and
// readers in other processes (here: other objects on the folder) that follow appends and
// rewrites without missing or repeating an announcement.
#include "data/announcementlog.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace kserver;

class TestServerAnnouncementLog : public QObject
{
    Q_OBJECT
private slots:
    void announcesOncePerVersion();
    void boundKeepsNewestOfEveryProject();
    void damagedLineIsSkipped();
};

void TestServerAnnouncementLog::announcesOncePerVersion()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    AnnouncementLog writer(dir.path());
    AnnouncementLog reader(dir.path());
    QVERIFY(reader.readNew().isEmpty());  // no file yet

    Announcement a, b, c;
    QString error;
    QVERIFY(writer.announce(60, 2, a, error));
    QVERIFY(a.id > 0);
    QVERIFY(writer.announce(60, 2, b, error));
    QCOMPARE(b.id, qint64(0));  // that version was announced already
    QVERIFY(writer.announce(60, 1, b, error));
    QCOMPARE(b.id, qint64(0));  // an older one neither
    QVERIFY(writer.announce(61, 1, b, error));
    QVERIFY(writer.announce(60, 3, c, error));
    QVERIFY(a.id < b.id && b.id < c.id);

    const QList<Announcement> seen = reader.readNew();
    QCOMPARE(seen.size(), 3);
    QCOMPARE(seen.at(0).id, a.id);
    QCOMPARE(seen.at(1).projectId, qint64(61));
    QCOMPARE(seen.at(2).version, qint64(3));
    QVERIFY(reader.readNew().isEmpty());
    // A new object on the folder (a restarted server) sees the same announcements.
    AnnouncementLog restarted(dir.path());
    QCOMPARE(restarted.readNew().size(), 3);
    Announcement d;
    QVERIFY(restarted.announce(60, 4, d, error));
    QVERIFY(d.id > c.id);
    QCOMPARE(reader.readNew().size(), 1);
}

void TestServerAnnouncementLog::boundKeepsNewestOfEveryProject()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    constexpr int kept = 5;
    AnnouncementLog writer(dir.path(), kept);
    AnnouncementLog reader(dir.path(), kept);
    QString error;
    Announcement rare;
    QVERIFY(writer.announce(7, 9, rare, error));
    qint64 lastId = 0;
    int read = 0;
    for (int v = 1; v <= 4 * kept; ++v) {
        Announcement made;
        QVERIFY(writer.announce(60, v, made, error));
        QVERIFY(made.id > lastId);
        lastId = made.id;
        // The reader follows every append, also across the rewrites.
        const QList<Announcement> fresh = reader.readNew();
        read += fresh.size();
        for (const Announcement& a : fresh)
            QVERIFY(a.projectId == 7 || a.version == v);
        QFile file(dir.filePath(QStringLiteral("announcements.log")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().count('\n') < 2 * kept);
    }
    QCOMPARE(read, 4 * kept + 1);
    // The rare project's only line survived every rewrite.
    AnnouncementLog fresh(dir.path(), kept);
    const QList<Announcement> all = fresh.readNew();
    QVERIFY(all.size() <= 2 * kept);
    QCOMPARE(all.first().projectId, qint64(7));
    QCOMPARE(all.last().version, qint64(4 * kept));
    Announcement again;
    QVERIFY(fresh.announce(7, 9, again, error));
    QCOMPARE(again.id, qint64(0));
}

void TestServerAnnouncementLog::damagedLineIsSkipped()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    AnnouncementLog writer(dir.path());
    Announcement first;
    QString error;
    QVERIFY(writer.announce(60, 1, first, error));
    {
        // A line cut short by a crash, without its newline.
        QFile file(dir.filePath(QStringLiteral("announcements.log")));
        QVERIFY(file.open(QIODevice::Append));
        QVERIFY(file.write("{\"id\":\"12") > 0);
    }
    Announcement second;
    QVERIFY(writer.announce(60, 2, second, error));
    QVERIFY(second.id > first.id);
    AnnouncementLog reader(dir.path());
    const QList<Announcement> all = reader.readNew();
    QCOMPARE(all.size(), 2);
    QCOMPARE(all.last().version, qint64(2));
}

QTEST_GUILESS_MAIN(TestServerAnnouncementLog)
#include "tst_serverannouncementlog.moc"
