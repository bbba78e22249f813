// The data store's view of a folder that others change under it: the newest version it
// answers follows every change at the next question (a file placed by hand, a version
// published by another process, a refused file mended in place), while a broken file is
// never the newest and a published version stays served after its file goes away. The
// folder starts out with times well in the past, so that the store trusts its listing and
// has to notice each change by itself.
#include "data/datastore.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

using kserver::DataStore;

namespace {

QByteArray source(int modules)
{
    QByteArray text = "{\"modules\":{";
    for (int i = 0; i < modules; ++i) {
        if (i > 0)
            text += ',';
        text += "\"" + QByteArray::number(100000 + i) + "\":{\"attrs\":\"a\",\"value\":\"" +
                QByteArray::number(i) + "\",\"key\":\"k." + QByteArray::number(i) + "\"}";
    }
    return text + "},\"module_groups\":{},\"i18n\":{}}";
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

bool setOld(const QString& path)
{
    timespec times[2]{};
    times[0].tv_nsec = UTIME_OMIT;
    clock_gettime(CLOCK_REALTIME, &times[1]);
    times[1].tv_sec -= 60;
    return utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// Every file and the folder itself as if last modified a minute ago.
bool age(const QString& dir)
{
    for (const QString& name : QDir(dir).entryList(QDir::Files)) {
        if (!setOld(dir + QLatin1Char('/') + name))
            return false;
    }
    return setOld(dir);
}

}  // namespace

class TestServerDataStore : public QObject
{
    Q_OBJECT

private slots:
    void latestFollowsTheFolder_data();
    void latestFollowsTheFolder();
    void projectFolderMadeLater();
};

void TestServerDataStore::latestFollowsTheFolder_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<qint64>("latest");
    QTest::newRow("file placed by hand") << QStringLiteral("place") << qint64(4);
    QTest::newRow("published by another process") << QStringLiteral("publish") << qint64(4);
    QTest::newRow("broken file placed") << QStringLiteral("broken") << qint64(3);
    QTest::newRow("broken file mended in place") << QStringLiteral("mend") << qint64(4);
    QTest::newRow("served file deleted") << QStringLiteral("delete") << qint64(3);
    QTest::newRow("nothing changed") << QStringLiteral("none") << qint64(3);
}

void TestServerDataStore::latestFollowsTheFolder()
{
    QFETCH(QString, change);
    QFETCH(qint64, latest);
    QTemporaryDir data;
    QVERIFY(data.isValid());
    const QString dir = data.filePath(QStringLiteral("60"));
    QVERIFY(QDir().mkpath(dir));
    for (int v = 1; v <= 3; ++v)
        QVERIFY(writeFile(dir + QStringLiteral("/%1.json").arg(v), source(v)));
    const QString four = dir + QStringLiteral("/4.json");
    if (change == QLatin1String("mend"))
        QVERIFY(writeFile(four, source(4).left(20)));
    {
        // Adopts the files (their digests go to versions.json) before the folder is aged.
        DataStore first(data.path());
        QCOMPARE(first.versions(60), (QList<qint64>{1, 2, 3}));
    }
    QVERIFY(age(dir));

    DataStore store(data.path());
    QCOMPARE(store.latestVersion(60), qint64(3));
    QCOMPARE(store.latestVersion(60), qint64(3));  // from the listing kept
    if (change == QLatin1String("mend"))
        QVERIFY(!store.refusal(60, 4).isEmpty());

    if (change == QLatin1String("place") || change == QLatin1String("mend")) {
        QVERIFY(writeFile(four, source(4)));
    } else if (change == QLatin1String("broken")) {
        QVERIFY(writeFile(four, source(4).left(20)));
    } else if (change == QLatin1String("publish")) {
        DataStore other(data.path());
        DataStore::Publish publish;
        QString error;
        QVERIFY2(other.publish(60, source(4), publish, error), qPrintable(error));
        QCOMPARE(publish.version, qint64(4));
    } else if (change == QLatin1String("delete")) {
        QVERIFY(QFile::remove(dir + QStringLiteral("/3.json")));
    }

    // At the very next question, without a rescan in between.
    QCOMPARE(store.latestVersion(60), latest);
    QCOMPARE(store.versions(60).last(), latest);
    QCOMPARE(store.hasVersion(60, latest), true);
    QCOMPARE(!store.load(60, latest).isNull(), true);
    if (change == QLatin1String("broken"))
        QVERIFY(!store.refusal(60, 4).isEmpty());
    if (change == QLatin1String("mend"))
        QVERIFY(store.refusal(60, 4).isEmpty());
}

void TestServerDataStore::projectFolderMadeLater()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    DataStore store(data.path());
    QCOMPARE(store.latestVersion(61), qint64(0));
    QCOMPARE(store.latestVersion(61), qint64(0));
    const QString dir = data.filePath(QStringLiteral("61"));
    QVERIFY(QDir().mkpath(dir));
    QCOMPARE(store.latestVersion(61), qint64(0));  // an empty folder
    QVERIFY(writeFile(dir + QStringLiteral("/1.json"), source(1)));
    QCOMPARE(store.latestVersion(61), qint64(1));
    // A name that is not a version number is not one.
    QVERIFY(writeFile(dir + QStringLiteral("/02.json"), source(2)));
    QVERIFY(writeFile(dir + QStringLiteral("/3.json.bak"), source(3)));
    QCOMPARE(store.latestVersion(61), qint64(1));
    QCOMPARE(store.versionFiles(61), (QList<qint64>{1}));
}

QTEST_GUILESS_MAIN(TestServerDataStore)
#include "tst_serverdatastore.moc"
