// Plug-in settings: every save is seen by readers in other processes, even when saves
// follow each other within one timestamp tick and keep the file size; a save merges into
// the file as it is on disk and writes it in the form a plain QSettings reads back to
// the same keys and values.
#include "khosttestmain.h"
#include "khosttestruntime.h"

#include <khost/hostruntime.h>
#include <runlib/kpluginssettings.h>

#include <QDataStream>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QSize>
#include <QTemporaryDir>
#include <QUuid>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ctime>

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

struct StressRow
{
    const char* name;
    QString key;
    QVariant value;
};

// Keys and values that stress the INI escaping, and values of types QSettings converts.
QVector<StressRow> stressRows()
{
    const QString nonAscii =
        QStringLiteral("caf\u00e9 \u4e2d\u6587 ") + QString::fromUtf8("\xf0\x9f\x98\x80");
    return {
        {"spaces at both ends", QStringLiteral("s/spaces"), QStringLiteral("  padded  ")},
        {"only spaces", QStringLiteral("s/blank"), QStringLiteral("   ")},
        {"semicolon", QStringLiteral("s/semicolon"), QStringLiteral("a;b ;c")},
        {"leading semicolon", QStringLiteral("s/leadsemi"), QStringLiteral(";x")},
        {"comma", QStringLiteral("s/comma"), QStringLiteral("a,b, c")},
        {"equals", QStringLiteral("s/equals"), QStringLiteral("a=b==")},
        {"double quotes", QStringLiteral("s/quotes"), QStringLiteral("say \"hi\" \"")},
        {"backslashes", QStringLiteral("s/backslash"), QStringLiteral("C:\\dir\\ \\x41")},
        {"hash", QStringLiteral("s/hash"), QStringLiteral("#not a comment")},
        {"newlines", QStringLiteral("s/newlines"), QStringLiteral("one\ntwo\r\nthree\r")},
        {"tab", QStringLiteral("s/tab"), QStringLiteral("\ta\tb\t")},
        {"control characters", QStringLiteral("s/control"),
         QString::fromLatin1("\x01\x07\x08\x0b\x0c\x1b\x1f\x7f end")},
        {"escape before hex digits", QStringLiteral("s/hexafter"),
         QString::fromLatin1("\x01"
                             "abc\x7f"
                             "09Fz")},
        {"non-ASCII", QStringLiteral("s/nonascii"), nonAscii},
        {"empty string", QStringLiteral("s/empty"), QString()},
        {"at sign", QStringLiteral("s/at"), QStringLiteral("@not a type")},
        {"type-like text", QStringLiteral("s/typelike"), QStringLiteral("@Invalid()")},
        {"brackets", QStringLiteral("s/brackets"), QStringLiteral("[General]")},
        {"root key", QStringLiteral("rootkey"), QStringLiteral("top")},
        {"deep group", QStringLiteral("g1/g2/g3/leaf"), QStringLiteral("deep")},
        {"odd key characters", QStringLiteral("odd/k e;y=,\"\\#%[]@\u00e9\u4e2d"),
         QStringLiteral("v")},
        {"non-ASCII group", QStringLiteral("gr\u00fcppe \u4e2d/k"), QStringLiteral("v")},
        {"group named like the root", QStringLiteral("General/k"), QStringLiteral("v")},
        {"slashes to normalise", QStringLiteral("//slash//key/"), QStringLiteral("v")},
        {"string list", QStringLiteral("l/list"),
         QStringList{QStringLiteral("a"), QStringLiteral(" b c "), QStringLiteral("x,y"),
                     QStringLiteral("@at"), QString()}},
        {"empty string list", QStringLiteral("l/empty"), QStringList()},
        {"one-element string list", QStringLiteral("l/one"), QStringList{QStringLiteral("only")}},
        {"one-element list of an empty string", QStringLiteral("l/oneempty"),
         QStringList{QString()}},
        {"variant list", QStringLiteral("l/variants"), QVariantList{1, QStringLiteral("two"), 3.5}},
        {"one-element variant list", QStringLiteral("l/onevariant"), QVariantList{5}},
        {"binary byte array", QStringLiteral("b/bytes"),
         QByteArray("\x00\x01\x7f\x80\xff )(\n\\\"", 11)},
        {"empty byte array", QStringLiteral("b/emptybytes"), QByteArray("")},
        {"int", QStringLiteral("n/int"), -42},
        {"qint64", QStringLiteral("n/int64"), Q_INT64_C(-9007199254740993)},
        {"quint64", QStringLiteral("n/uint64"), Q_UINT64_C(18446744073709551615)},
        {"double", QStringLiteral("n/double"), 0.1},
        {"float", QStringLiteral("n/float"), 1.5f},
        {"bool", QStringLiteral("n/bool"), true},
        {"invalid", QStringLiteral("v/invalid"), QVariant()},
        {"variant map", QStringLiteral("v/map"),
         QVariantMap{{QStringLiteral("a"), 1}, {QStringLiteral("b"), QStringLiteral("x,y")}}},
        {"date time", QStringLiteral("v/datetime"),
         QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58, 7), Qt::UTC)},
        {"date", QStringLiteral("v/date"), QDate(1999, 12, 31)},
        {"rect", QStringLiteral("v/rect"), QRect(1, -2, 30, 40)},
        {"size", QStringLiteral("v/size"), QSize(7, 8)},
        {"point", QStringLiteral("v/point"), QPoint(-5, 6)},
        {"uuid", QStringLiteral("v/uuid"),
         QUuid(QStringLiteral("{67c8770b-44f1-410a-ab9a-f9b5446f13ee}"))},
    };
}

// Every key of an INI file as a plain QSettings reads it when it never saw the file:
// QSettings caches a file per process by its name, so it reads a copy under a new name.
QVariantMap freshRead(const QString& path)
{
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("copy.ini"));
    if (QFileInfo::exists(path) && !QFile::copy(path, copy))
        return {{QStringLiteral("<copy failed>"), path}};
    QSettings settings(copy, QSettings::IniFormat);
    QVariantMap all;
    for (const QString& k : settings.allKeys())
        all.insert(k, settings.value(k));
    return all;
}

QString normalised(const QString& key)
{
    return key.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
}

// What a plain QSettings gives back for the value after writing it to a file of its own.
QVariant plainRoundTrip(const QString& key, const QVariant& value, bool* found)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("plain.ini"));
    {
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue(key, value);
    }
    const QVariantMap all = freshRead(path);
    *found = all.contains(normalised(key));
    return all.value(normalised(key));
}

QStringList folderEntries(const QString& path)
{
    return QDir(QFileInfo(path).absolutePath())
        .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

QVariantMap dumpOf(QProcess& peer, bool* ok)
{
    const QByteArray line = ask(peer, "dump", ok);
    QByteArray bytes = QByteArray::fromBase64(line);
    QDataStream stream(&bytes, QIODevice::ReadOnly);
    QVariantMap all;
    stream >> all;
    return all;
}

void removeSettingsFile()
{
    QFile::remove(runlib::KPluginsSettings::settingsFilePath());
}

// Every key and value as a settings object reads them, from the top level.
QVariantMap contentOf(QSettings& settings)
{
    QVariantMap all;
    for (const QString& k : settings.allKeys())
        all.insert(k, settings.value(k));
    return all;
}

// One use of the QSettings interface, made the same way on a plain QSettings and on the
// plug-in settings through a QSettings reference.
void applyOperation(QSettings& settings, const QString& operation)
{
    if (operation == QLatin1String("set")) {
        settings.setValue(QStringLiteral("a/x"), QStringLiteral("changed"));
        settings.setValue(QStringLiteral("new/key"), QVariantList{1, QStringLiteral("two")});
        settings.setValue(QStringLiteral("bytes"), QByteArray("\x00\xff=;,", 5));
    } else if (operation == QLatin1String("set in a group")) {
        settings.beginGroup(QStringLiteral("a"));
        settings.beginGroup(QStringLiteral("y"));
        settings.setValue(QStringLiteral("z"), QSize(3, 4));
        settings.endGroup();
        settings.setValue(QStringLiteral("w"), QStringLiteral("in a"));
        settings.endGroup();
    } else if (operation == QLatin1String("remove a group")) {
        settings.remove(QStringLiteral("a"));
    } else if (operation == QLatin1String("remove the current group")) {
        settings.beginGroup(QStringLiteral("a"));
        settings.remove(QString());
        settings.endGroup();
    } else if (operation == QLatin1String("clear")) {
        settings.clear();
        settings.setValue(QStringLiteral("only"), QStringLiteral("left"));
    } else if (operation == QLatin1String("write arrays")) {
        settings.beginWriteArray(QStringLiteral("list"));
        for (int i = 0; i < 3; ++i) {
            settings.setArrayIndex(i);
            settings.setValue(QStringLiteral("name"), QStringLiteral("n%1").arg(i));
        }
        settings.endArray();
        settings.beginGroup(QStringLiteral("ab"));
        settings.beginWriteArray(QStringLiteral("sized"), 5);
        settings.setArrayIndex(1);
        settings.setValue(QStringLiteral("v"), 11);
        settings.endArray();
        settings.endGroup();
    } else if (operation == QLatin1String("shrink an array")) {
        settings.beginWriteArray(QStringLiteral("arr"), 1);
        settings.setArrayIndex(0);
        settings.setValue(QStringLiteral("v"), QStringLiteral("first"));
        settings.endArray();
        settings.remove(QStringLiteral("arr/2"));
    }
}

// Dates the settings file an hour ahead, as a clock set back (or a file system whose
// timestamps move per tick) would leave it: every later save then lands before the
// timestamp of the save before it, unless the save itself moves its timestamp past it.
bool dateSettingsFileAhead()
{
    const QString path = runlib::KPluginsSettings::settingsFilePath();
    if (!QFileInfo::exists(path)) {
        runlib::KPluginsSettings seed;
        seed.setValue(QStringLiteral("seed"), QStringLiteral("ahead"));
    }
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    ::clock_gettime(CLOCK_REALTIME, &times[1]);
    times[1].tv_sec += 3600;
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

}  // namespace

class TestKPluginsSettings : public QObject
{
    Q_OBJECT

private slots:
    void sameSizeRewritesAreSeenByAnotherProcess_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("clockBehind");
        // With the clock behind the file's timestamp every save first lands before the
        // timestamp of the save before it.
        QTest::newRow("long-lived reader") << "persistent" << false;
        QTest::newRow("new reader per read") << "fresh" << false;
        QTest::newRow("long-lived reader, clock behind the file") << "persistent" << true;
        QTest::newRow("new reader per read, clock behind the file") << "fresh" << true;
    }

    void sameSizeRewritesAreSeenByAnotherProcess()
    {
        QFETCH(QString, mode);
        QFETCH(bool, clockBehind);
        if (clockBehind)
            QVERIFY(dateSettingsFileAhead());
        QProcess reader;
        reader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        reader.start(QStringLiteral(KHOST_TEST_PEER), {khosttest::runtime().home(), mode});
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
            QVERIFY(localReader.publish());
            QCOMPARE(localReader.value(kKey).toString(), valueText(i));
        }
        reader.write("quit\n");
        QVERIFY(reader.waitForFinished(15000));
        QCOMPARE(reader.exitCode(), 0);
    }

    void savesOfTheOtherProcessAreSeenHere_data()
    {
        QTest::addColumn<bool>("clockBehind");
        QTest::newRow("clock") << false;
        QTest::newRow("clock behind the file") << true;
    }

    void savesOfTheOtherProcessAreSeenHere()
    {
        QFETCH(bool, clockBehind);
        if (clockBehind)
            QVERIFY(dateSettingsFileAhead());
        QProcess writer;
        writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        writer.start(QStringLiteral(KHOST_TEST_PEER),
                     {khosttest::runtime().home(), QStringLiteral("fresh")});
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
        QTest::addColumn<bool>("clockBehind");
        QTest::newRow("clock") << false;
        QTest::newRow("clock behind the file") << true;
    }

    void mtimeMovesForwardOnEverySave()
    {
        QFETCH(bool, clockBehind);
        const QString path = runlib::KPluginsSettings::settingsFilePath();
        QDateTime previous;
        if (clockBehind) {
            QVERIFY(dateSettingsFileAhead());
            previous = QFileInfo(path).lastModified();
        }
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

    void valuesReadBackAsAPlainQSettingsWritesThem_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        for (const StressRow& row : stressRows())
            QTest::newRow(row.name) << row.key << row.value;
    }

    void valuesReadBackAsAPlainQSettingsWritesThem()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        removeSettingsFile();
        {
            runlib::KPluginsSettings writer;
            writer.setValue(key, value);
            writer.setValue(QStringLiteral("neighbour"), QStringLiteral("n"));
        }
        bool expectedFound = false;
        const QVariant expected = plainRoundTrip(key, value, &expectedFound);
        QVERIFY(expectedFound);
        const QVariantMap seen = freshRead(runlib::KPluginsSettings::settingsFilePath());
        QStringList keys{QStringLiteral("neighbour"), normalised(key)};
        keys.sort();
        QCOMPARE(seen.keys(), keys);
        const QVariant got = seen.value(normalised(key));
        QCOMPARE(got.userType(), expected.userType());
        QCOMPARE(got, expected);
        // Reads here come from the object's own snapshot of the file: the same value.
        {
            const runlib::KPluginsSettings reader;
            const QVariant read = reader.value(key);
            QCOMPARE(read.userType(), expected.userType());
            QCOMPARE(read, expected);
            QStringList readKeys = reader.allKeys();
            readKeys.sort();
            QCOMPARE(readKeys, keys);
        }
        // And a later save here, which parses the file, keeps the value as it was.
        {
            runlib::KPluginsSettings writer;
            writer.setValue(QStringLiteral("neighbour"), QStringLiteral("m"));
        }
        const QVariantMap again = freshRead(runlib::KPluginsSettings::settingsFilePath());
        QCOMPARE(again.value(normalised(key)).userType(), expected.userType());
        QCOMPARE(again.value(normalised(key)), expected);
        QCOMPARE(again.value(QStringLiteral("neighbour")).toString(), QStringLiteral("m"));
    }

    // A file written by hand reads here as a plain QSettings reads it: non-ASCII bytes as
    // Latin-1 to Qt 5, as UTF-8 to Qt 6 (one decoder per value, so a sequence runs on
    // across a quote and one cut off at the end is dropped), keys decoded the same way.
    void handWrittenBytesReadAsQSettingsReadsThem_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("UTF-8 value") << QByteArray("[s]\nv=caf\xc3\xa9 \xe4\xb8\xad\n");
        QTest::newRow("Latin-1 value") << QByteArray("[s]\nv=caf\xe9 x\n");
        QTest::newRow("sequence across a quote") << QByteArray("[s]\nv=\xc3\"\xa9\"\n");
        QTest::newRow("sequence cut off at the end") << QByteArray("[s]\nv=b\xc3\n");
        QTest::newRow("byte order mark leading a value")
            << QByteArray("[s]\nv=\xef\xbb\xbfx, \xef\xbb\xbfy\n");
        QTest::newRow("UTF-8 key and section")
            << QByteArray("[gr\xc3\xbcppe]\nk\xc3\xa9y=1\nk%E9=2\n");
        QTest::newRow("file byte order mark") << QByteArray("\xef\xbb\xbf[s]\nv=caf\xc3\xa9\n");
    }

    void handWrittenBytesReadAsQSettingsReadsThem()
    {
        QFETCH(QByteArray, content);
        removeSettingsFile();
        const QString path = runlib::KPluginsSettings::settingsFilePath();
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(content), qint64(content.size()));
        }
        const QVariantMap expected = freshRead(path);
        QVERIFY(!expected.isEmpty());
        runlib::KPluginsSettings reader;
        QCOMPARE(contentOf(reader), expected);
    }

    // The file written by one side is read by a plain QSettings of another process, and a
    // file written by a plain QSettings keeps every value through a save here.
    void allValuesTogetherInAnotherProcess_data()
    {
        QTest::addColumn<bool>("writtenByQSettings");
        QTest::newRow("written here") << false;
        QTest::newRow("written by QSettings, then one key saved here") << true;
    }

    void allValuesTogetherInAnotherProcess()
    {
        QFETCH(bool, writtenByQSettings);
        removeSettingsFile();
        const QString path = runlib::KPluginsSettings::settingsFilePath();
        QVariantMap expected;
        if (writtenByQSettings) {
            {
                QSettings plain(path, QSettings::IniFormat);
                for (const StressRow& row : stressRows())
                    plain.setValue(row.key, row.value);
            }
            expected = freshRead(path);
            {
                // Read here, the file gives what a plain QSettings reads from it.
                runlib::KPluginsSettings reader;
                const QVariantMap here = contentOf(reader);
                QCOMPARE(here.keys(), expected.keys());
                for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
                    QVERIFY2(here.value(it.key()).userType() == it.value().userType(),
                             qPrintable(it.key()));
                    QVERIFY2(here.value(it.key()) == it.value(), qPrintable(it.key()));
                }
            }
            runlib::KPluginsSettings writer;
            writer.setValue(QStringLiteral("added/here"), QStringLiteral("x"));
        } else {
            runlib::KPluginsSettings writer;
            for (const StressRow& row : stressRows())
                writer.setValue(row.key, row.value);
        }
        for (const StressRow& row : stressRows()) {
            bool found = false;
            expected.insert(normalised(row.key), plainRoundTrip(row.key, row.value, &found));
            QVERIFY(found);
        }
        if (writtenByQSettings)
            expected.insert(QStringLiteral("added/here"), QStringLiteral("x"));
        QProcess peer;
        peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        peer.start(QStringLiteral(KHOST_TEST_PEER),
                   {khosttest::runtime().home(), QStringLiteral("fresh")});
        QVERIFY(peer.waitForStarted());
        bool ok = false;
        const QVariantMap seen = dumpOf(peer, &ok);
        QVERIFY(ok);
        peer.write("quit\n");
        QVERIFY(peer.waitForFinished(15000));
        QCOMPARE(seen.keys(), expected.keys());
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            QVERIFY2(seen.value(it.key()).userType() == it.value().userType(),
                     qPrintable(it.key()));
            QVERIFY2(seen.value(it.key()) == it.value(), qPrintable(it.key()));
        }
    }

    // QSettings folds a section named "general" in any case into [%General], which reads
    // back as "General"; the exact name is kept here.
    void groupNamedGeneralKeepsItsCase()
    {
        removeSettingsFile();
        {
            runlib::KPluginsSettings writer;
            writer.setValue(QStringLiteral("general/k"), 1);
            writer.setValue(QStringLiteral("gEnErAl/k"), 2);
            writer.setValue(QStringLiteral("k"), 3);
        }
        const QVariantMap seen = freshRead(runlib::KPluginsSettings::settingsFilePath());
        QCOMPARE(seen.keys(), (QStringList{QStringLiteral("gEnErAl/k"), QStringLiteral("general/k"),
                                           QStringLiteral("k")}));
        QCOMPARE(seen.value(QStringLiteral("general/k")).toInt(), 1);
        QCOMPARE(seen.value(QStringLiteral("gEnErAl/k")).toInt(), 2);
    }

    // Another writer saves between this object's load and its save: both writes stay.
    void saveMergesIntoTheFileOnDisk_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::newRow("other process through the plug-in settings") << QByteArray("set");
        QTest::newRow("other process through a plain QSettings") << QByteArray("plainset");
    }

    void saveMergesIntoTheFileOnDisk()
    {
        QFETCH(QByteArray, command);
        removeSettingsFile();
        {
            runlib::KPluginsSettings seed;
            seed.setValue(QStringLiteral("a/kept"), QStringLiteral("seed"));
        }
        QProcess peer;
        peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        peer.start(QStringLiteral(KHOST_TEST_PEER),
                   {khosttest::runtime().home(), QStringLiteral("fresh")});
        QVERIFY(peer.waitForStarted());
        {
            runlib::KPluginsSettings late;
            QCOMPARE(late.value(QStringLiteral("a/kept")).toString(), QStringLiteral("seed"));
            bool ok = false;
            QCOMPARE(ask(peer, command + " x/other fromPeer", &ok), QByteArray("ok"));
            QVERIFY(ok);
            late.setValue(QStringLiteral("y/mine"), QStringLiteral("fromHere"));
        }
        bool ok = false;
        const QVariantMap seen = dumpOf(peer, &ok);
        QVERIFY(ok);
        peer.write("quit\n");
        QVERIFY(peer.waitForFinished(15000));
        QCOMPARE(seen, (QVariantMap{{QStringLiteral("a/kept"), QStringLiteral("seed")},
                                    {QStringLiteral("x/other"), QStringLiteral("fromPeer")},
                                    {QStringLiteral("y/mine"), QStringLiteral("fromHere")}}));
        QVERIFY(!QFileInfo::exists(runlib::KPluginsSettings::settingsFilePath() + ".lock"));
    }

    void removeAndClear_data()
    {
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("removed");
        QTest::addColumn<bool>("clearAll");
        QTest::addColumn<QStringList>("left");
        const QStringList all{QStringLiteral("a/x"), QStringLiteral("a/y/z"),
                              QStringLiteral("ab/c"), QStringLiteral("b")};
        QTest::newRow("key and its group") << QString() << "a" << false << QStringList{"ab/c", "b"};
        QTest::newRow("group below the current group")
            << "a"
            << "y" << false << QStringList{"a/x", "ab/c", "b"};
        QTest::newRow("empty key removes the current group")
            << "a"
            << "" << false << QStringList{"ab/c", "b"};
        QTest::newRow("empty key at the top removes everything")
            << QString() << "" << false << QStringList();
        QTest::newRow("clear ignores the group") << "a"
                                                 << "" << true << QStringList();
        QTest::newRow("missing key") << QString() << "a/none" << false << all;
    }

    void removeAndClear()
    {
        QFETCH(QString, group);
        QFETCH(QString, removed);
        QFETCH(bool, clearAll);
        QFETCH(QStringList, left);
        removeSettingsFile();
        const QString path = runlib::KPluginsSettings::settingsFilePath();
        {
            runlib::KPluginsSettings seed;
            for (const char* k : {"a/x", "a/y/z", "ab/c", "b"})
                seed.setValue(QLatin1String(k), QLatin1String(k));
        }
        const QVariantMap before = freshRead(path);
        const QDateTime mtimeBefore = QFileInfo(path).lastModified();
        {
            runlib::KPluginsSettings writer;
            if (!group.isEmpty())
                writer.beginGroup(group);
            if (clearAll)
                writer.clear();
            else
                writer.remove(removed);
            if (!group.isEmpty())
                writer.endGroup();
            // The object reads its own change before it is saved.
            QCOMPARE(writer.allKeys(), left);
            QCOMPARE(writer.contains(QStringLiteral("a/x")), left.contains(QStringLiteral("a/x")));
            QCOMPARE(writer.value(QStringLiteral("a/y/z")).isValid(),
                     left.contains(QStringLiteral("a/y/z")));
        }
        QCOMPARE(freshRead(path).keys(), left);
        if (left.size() == 4) {
            // Nothing changed: the file stays as it was, and nobody is woken.
            QCOMPARE(freshRead(path), before);
            QCOMPARE(QFileInfo(path).lastModified(), mtimeBefore);
        }
    }

    void arrays()
    {
        removeSettingsFile();
        {
            runlib::KPluginsSettings writer;
            writer.beginGroup(QStringLiteral("top"));
            writer.beginWriteArray(QStringLiteral("guessed"));
            for (int i = 0; i < 3; ++i) {
                writer.setArrayIndex(i);
                writer.setValue(QStringLiteral("name"), QStringLiteral("n%1").arg(i));
            }
            writer.endArray();
            writer.beginWriteArray(QStringLiteral("sized"), 5);
            writer.setArrayIndex(1);
            writer.setValue(QStringLiteral("v"), 11);
            writer.endArray();
            QCOMPARE(writer.group(), QStringLiteral("top"));
            QCOMPARE(writer.beginReadArray(QStringLiteral("guessed")), 3);
            writer.setArrayIndex(2);
            QCOMPARE(writer.value(QStringLiteral("name")).toString(), QStringLiteral("n2"));
            writer.endArray();
            writer.endGroup();
            QCOMPARE(writer.childGroups(), QStringList{QStringLiteral("top")});
        }
        QTemporaryDir dir;
        const QString copy = dir.filePath(QStringLiteral("copy.ini"));
        QVERIFY(QFile::copy(runlib::KPluginsSettings::settingsFilePath(), copy));
        QSettings plain(copy, QSettings::IniFormat);
        plain.beginGroup(QStringLiteral("top"));
        QCOMPARE(plain.beginReadArray(QStringLiteral("guessed")), 3);
        for (int i = 0; i < 3; ++i) {
            plain.setArrayIndex(i);
            QCOMPARE(plain.value(QStringLiteral("name")).toString(), QStringLiteral("n%1").arg(i));
        }
        plain.endArray();
        QCOMPARE(plain.beginReadArray(QStringLiteral("sized")), 5);
        plain.setArrayIndex(1);
        QCOMPARE(plain.value(QStringLiteral("v")).toInt(), 11);
        plain.endArray();
        plain.endGroup();
        QCOMPARE(plain.allKeys().size(), 6);
    }

    // Until it is saved a write lives in the object alone: the file is not touched, and
    // other objects of the process (whose constructors sync QSettings) cannot save it.
    void writeStaysInTheObjectUntilItsSave()
    {
        removeSettingsFile();
        const QString path = runlib::KPluginsSettings::settingsFilePath();
        {
            runlib::KPluginsSettings seed;
            seed.setValue(kKey, QStringLiteral("old"));
        }
        const QDateTime mtime = QFileInfo(path).lastModified();
        const QVariantMap content = freshRead(path);
        {
            runlib::KPluginsSettings writer;
            writer.setValue(kKey, QStringLiteral("new"));
            QCOMPARE(writer.value(kKey).toString(), QStringLiteral("new"));
            {
                runlib::KPluginsSettings other;
                QCOMPARE(other.value(kKey).toString(), QStringLiteral("old"));
                QSettings plain(path, QSettings::IniFormat);
                plain.sync();
                QCOMPARE(plain.value(kKey).toString(), QStringLiteral("old"));
            }
            QCoreApplication::processEvents();  // QSettings saves on a posted event
            QCOMPARE(QFileInfo(path).lastModified(), mtime);
            QCOMPARE(freshRead(path), content);
        }
        QCOMPARE(freshRead(path).value(kKey).toString(), QStringLiteral("new"));
    }

    void syncSavesAndTheObjectGoesOn()
    {
        removeSettingsFile();
        const QString path = runlib::KPluginsSettings::settingsFilePath();
        runlib::KPluginsSettings writer;
        writer.setValue(QStringLiteral("one"), 1);
        QVERIFY(writer.publish());
        QCOMPARE(freshRead(path).value(QStringLiteral("one")).toString(), QStringLiteral("1"));
        QCOMPARE(writer.value(QStringLiteral("one")).toString(), QStringLiteral("1"));
        writer.setValue(QStringLiteral("two"), 2);
        QVERIFY(writer.publish());
        QCOMPARE(freshRead(path).keys(),
                 (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
    }

    // Saves leave the settings and the publish lock file, private, and nothing else: no
    // temporary file and no QSettings lock file.
    void savesLeaveNothingBehind()
    {
        removeSettingsFile();
        const QString path = runlib::KPluginsSettings::settingsFilePath();
        for (int i = 0; i < 10; ++i) {
            runlib::KPluginsSettings writer;
            writer.setValue(kKey, valueText(i));
        }
        const QString name = QFileInfo(path).fileName();
        QCOMPARE(folderEntries(path), (QStringList{name, name + QStringLiteral(".publish.lock")}));
        QCOMPARE(QFileInfo(path).permissions() & 0x7777,
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    }

    // A save swaps its file into place before the data sync, keeping the file it
    // replaces under a second name until the sync is done (the name of the swapped-in
    // file, or, where the file system cannot swap, a link of its own). What a crash of the
    // machine in between can leave (the new file empty, or its blocks never written) reads
    // as the file before it; a settings file is never seen torn or empty, and the next
    // save merges into that older content and drops the second name.
    void unwrittenFileReadsAsThePreviousOne_data()
    {
        QTest::addColumn<QByteArray>("left");     // what the crash left under the file's name
        QTest::addColumn<QString>("secondName");  // where the replaced file is left; "": nowhere
        QTest::addColumn<QString>("expected");    // the test key as read afterwards
        QTest::newRow("empty file") << QByteArray() << ".prev"
                                    << "old";
        QTest::newRow("unwritten blocks") << QByteArray(300, '\0') << ".prev"
                                          << "old";
        QTest::newRow("written file beside a stale second name")
            << QByteArray("[kpellix]\n60\\notify\\v=new\n") << ".prev"
            << "new";
        QTest::newRow("empty file, no second name") << QByteArray() << ""
                                                    << "";
        QTest::newRow("empty file, replaced file under the swapped name") << QByteArray() << ".next"
                                                                          << "old";
        QTest::newRow("unwritten blocks, replaced file under the swapped name")
            << QByteArray(300, '\0') << ".next"
            << "old";
        QTest::newRow("written file beside a stale swapped name")
            << QByteArray("[kpellix]\n60\\notify\\v=new\n") << ".next"
            << "new";
    }

    void unwrittenFileReadsAsThePreviousOne()
    {
        QFETCH(QByteArray, left);
        QFETCH(QString, secondName);
        QFETCH(QString, expected);
        removeSettingsFile();
        const QString path = runlib::KPluginsSettings::settingsFilePath();
        const QString name = QFileInfo(path).fileName();
        const QString saveFolder =
            QFileInfo(path).absolutePath() + QStringLiteral("/.") + name + QStringLiteral(".save");
        const QString previous = saveFolder + QLatin1Char('/') + name + QStringLiteral(".prev");
        const QString next = saveFolder + QLatin1Char('/') + name + QStringLiteral(".next");
        QFile::remove(previous);
        {
            runlib::KPluginsSettings seed;
            seed.setValue(kKey, QStringLiteral("old"));
            seed.setValue(QStringLiteral("neighbour"), QStringLiteral("kept"));
        }
        // A finished save leaves no second name and no temporary file, only the empty
        // file the next save will write.
        QCOMPARE(QDir(saveFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{name + QStringLiteral(".next")});
        QCOMPARE(QFileInfo(next).size(), 0);
        if (!secondName.isEmpty()) {
            const QString second = saveFolder + QLatin1Char('/') + name + secondName;
            QFile::remove(second);
            QVERIFY(QFile::copy(path, second));
        }
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(file.write(left), qint64(left.size()));
        }
        {
            runlib::KPluginsSettings reader;
            QCOMPARE(reader.value(kKey).toString(), expected);
        }
        {
            runlib::KPluginsSettings writer;
            writer.setValue(QStringLiteral("after"), QStringLiteral("crash"));
        }
        const QVariantMap after = freshRead(path);
        QCOMPARE(after.value(normalised(kKey)).toString(), expected);
        QCOMPARE(after.value(QStringLiteral("after")).toString(), QStringLiteral("crash"));
        QCOMPARE(after.contains(QStringLiteral("neighbour")), expected == QLatin1String("old"));
        QVERIFY(!QFileInfo::exists(previous));
        QCOMPARE(QFileInfo(next).size(), 0);
    }

    // A save killed between its swap and the end of its sync leaves the replaced file
    // under a second name. It stands in for the settings file only while a crash may
    // have left that one unwritten: once the file is saved empty or removed, the old
    // content must not come back.
    void staleSecondNameIsNotReadForAnEmptyFile_data()
    {
        QTest::addColumn<QString>("secondName");
        QTest::addColumn<QString>("emptied");  // how the file becomes empty
        for (const char* second : {".next", ".prev"}) {
            for (const char* how : {"saved empty", "removed"}) {
                QTest::newRow(qPrintable(
                    QStringLiteral("%1, %2").arg(QLatin1String(second), QLatin1String(how))))
                    << QString::fromLatin1(second) << QString::fromLatin1(how);
            }
        }
    }

    void staleSecondNameIsNotReadForAnEmptyFile()
    {
        QFETCH(QString, secondName);
        QFETCH(QString, emptied);
        removeSettingsFile();
        const QString path = runlib::KPluginsSettings::settingsFilePath();
        const QString name = QFileInfo(path).fileName();
        const QString saveFolder =
            QFileInfo(path).absolutePath() + QStringLiteral("/.") + name + QStringLiteral(".save");
        const QString second = saveFolder + QLatin1Char('/') + name + secondName;
        {
            runlib::KPluginsSettings seed;
            seed.setValue(kKey, QStringLiteral("stale"));
        }
        QByteArray stale;
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            stale = file.readAll();
        }
        {
            runlib::KPluginsSettings writer;
            writer.setValue(kKey, QStringLiteral("current"));
        }
        // What the killed save left: its file in place, the one it replaced beside it.
        QFile::remove(second);
        {
            QFile file(second);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(stale), qint64(stale.size()));
        }
        {
            runlib::KPluginsSettings reader;
            QCOMPARE(reader.value(kKey).toString(), QStringLiteral("current"));
        }
        if (emptied == QLatin1String("saved empty")) {
            runlib::KPluginsSettings writer;
            writer.clear();
        } else {
            QVERIFY(QFile::remove(path));
        }
        {
            runlib::KPluginsSettings reader;
            QCOMPARE(reader.allKeys(), QStringList());
        }
        QCOMPARE(QFileInfo(path).size(), 0);
        QCOMPARE(QFileInfo(second).size(), 0);
    }

    // The file a save replaces is never written again: a reader that opened it before
    // the save reads it whole however many saves follow.
    void replacedFileStaysWholeForItsReader()
    {
        removeSettingsFile();
        const QString path = runlib::KPluginsSettings::settingsFilePath();
        {
            runlib::KPluginsSettings seed;
            seed.setValue(kKey, QStringLiteral("first"));
        }
        QFile opened(path);
        QVERIFY(opened.open(QIODevice::ReadOnly));
        QByteArray expected;
        {
            QFile now(path);
            QVERIFY(now.open(QIODevice::ReadOnly));
            expected = now.readAll();
        }
        QVERIFY(expected.contains("first"));
        for (int i = 0; i < 5; ++i) {
            runlib::KPluginsSettings writer;
            // Longer and shorter than the first content in turn.
            writer.setValue(kKey, QString(i % 2 ? 2 : 200, QLatin1Char('a' + i)));
        }
        QCOMPARE(opened.readAll(), expected);
        QCOMPARE(freshRead(path).value(normalised(kKey)).toString(),
                 QString(200, QLatin1Char('e')));
    }

    // A write through a QSettings reference is published like any other: the file ends up
    // as a plain QSettings makes it with the same calls, and a new object reads back what
    // a plain QSettings reads from that file.
    void writesThroughAQSettingsReferenceArePublished_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("publishFirst");  // publish() before the object goes
        for (const char* operation :
             {"set", "set in a group", "remove a group", "remove the current group", "clear",
              "write arrays", "shrink an array"})
            QTest::newRow(operation) << QString::fromLatin1(operation) << false;
        QTest::newRow("set, then publish()") << "set" << true;
        QTest::newRow("write arrays, then publish()") << "write arrays" << true;
    }

    void writesThroughAQSettingsReferenceArePublished()
    {
        QFETCH(QString, operation);
        QFETCH(bool, publishFirst);
        removeSettingsFile();
        const QString path = runlib::KPluginsSettings::settingsFilePath();
        {
            QSettings seed(path, QSettings::IniFormat);
            for (const char* k : {"a/x", "a/y/z", "ab/c", "b"})
                seed.setValue(QLatin1String(k), QLatin1String(k));
            seed.beginWriteArray(QStringLiteral("arr"));
            for (int i = 0; i < 3; ++i) {
                seed.setArrayIndex(i);
                seed.setValue(QStringLiteral("v"), i);
            }
            seed.endArray();
        }
        // What a plain QSettings makes of the same calls, on a copy of the file.
        QTemporaryDir dir;
        const QString copy = dir.filePath(QStringLiteral("expected.ini"));
        QVERIFY(QFile::copy(path, copy));
        // Before it saves, a QSettings reads a written value back as it was given (a
        // QVariantList stays one); from the file, as its text reads (a QStringList). Qt 5's
        // QVariant comparison converted one to the other, Qt 6's does not.
        QVariantMap expectedUnsaved;
        {
            QSettings plain(copy, QSettings::IniFormat);
            applyOperation(plain, operation);
            expectedUnsaved = contentOf(plain);
        }
        const QVariantMap expected = freshRead(copy);
        {
            runlib::KPluginsSettings writer;
            QSettings& settings = writer;
            applyOperation(settings, operation);
            QCOMPARE(contentOf(settings), expectedUnsaved);  // the object reads its own writes
            if (publishFirst) {
                QVERIFY(writer.publish());
                QCOMPARE(freshRead(path), expected);
                QCOMPARE(contentOf(settings), expected);
            }
        }
        const QVariantMap written = freshRead(path);
        QCOMPARE(written.keys(), expected.keys());
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            QVERIFY2(written.value(it.key()).userType() == it.value().userType(),
                     qPrintable(it.key()));
            QVERIFY2(written.value(it.key()) == it.value(), qPrintable(it.key()));
        }
        runlib::KPluginsSettings reader;
        QCOMPARE(contentOf(reader), expected);
        if (operation == QLatin1String("write arrays")) {
            QCOMPARE(reader.beginReadArray(QStringLiteral("list")), 3);
            reader.setArrayIndex(2);
            QCOMPARE(reader.value(QStringLiteral("name")).toString(), QStringLiteral("n2"));
            reader.endArray();
        }
    }

    // A save that cannot be made leaves the file as it was, says so, and keeps the writes
    // in the object: once the cause is gone, the destructor saves them.
    void cannotSave_data()
    {
        QTest::addColumn<QString>("obstacle");
        QTest::newRow("save folder is a file") << "save folder";
        QTest::newRow("settings file is a folder") << "settings file";
    }

    void cannotSave()
    {
        QFETCH(QString, obstacle);
        removeSettingsFile();
        const QString path = runlib::KPluginsSettings::settingsFilePath();
        const QString name = QFileInfo(path).fileName();
        const QString saveFolder =
            QFileInfo(path).absolutePath() + QStringLiteral("/.") + name + QStringLiteral(".save");
        QVariantMap before;
        QDateTime mtimeBefore;
        if (obstacle == QLatin1String("save folder")) {
            {
                runlib::KPluginsSettings seed;
                seed.setValue(kKey, QStringLiteral("old"));
            }
            before = freshRead(path);
            mtimeBefore = QFileInfo(path).lastModified();
            QVERIFY(QDir(saveFolder).removeRecursively());
            QFile blocker(saveFolder);
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        } else {
            QVERIFY(QDir().mkpath(path));
            QTest::ignoreMessage(
                QtWarningMsg, qPrintable(QStringLiteral("KPluginsSettings: cannot read ") + path));
        }
        // The publish lock file may come with this first save of the test.
        const auto entriesNow = [&] {
            QStringList e = folderEntries(path);
            e.removeAll(name + QStringLiteral(".publish.lock"));
            return e;
        };
        const QStringList entries = entriesNow();
        {
            runlib::KPluginsSettings writer;
            writer.setValue(kKey, QStringLiteral("new"));
            QTest::ignoreMessage(
                QtWarningMsg,
                qPrintable(obstacle == QLatin1String("save folder")
                               ? QStringLiteral("KPluginsSettings: cannot save ") + path
                               : QStringLiteral("KPluginsSettings: cannot read ") + path +
                                     QStringLiteral("; nothing saved")));
            QVERIFY(!writer.publish());
            QCOMPARE(writer.value(kKey).toString(), QStringLiteral("new"));
            // Nothing was replaced and nothing was left behind.
            QCOMPARE(entriesNow(), entries);
            if (obstacle == QLatin1String("save folder")) {
                QCOMPARE(freshRead(path), before);
                QCOMPARE(QFileInfo(path).lastModified(), mtimeBefore);
                QVERIFY(QFile::remove(saveFolder));
            } else {
                QVERIFY(QFileInfo(path).isDir());
                QVERIFY(QDir().rmdir(path));
            }
        }
        QCOMPARE(freshRead(path).value(normalised(kKey)).toString(), QStringLiteral("new"));
        QVERIFY(QFileInfo(saveFolder).isDir());
    }

    // Whether a write reaches the file is decided from the object's state when it is
    // saved: a written text counts even when it equals the stored one (the watchers are
    // told of every write), a value read and written back as it is does not.
    void equalWritesAreSaved_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("saved");
        QTest::newRow("equal text written again") << "equal text" << true;
        QTest::newRow("equal text through a QSettings reference") << "reference" << true;
        QTest::newRow("value written back as read") << "read back" << false;
        QTest::newRow("only read") << "read" << false;
    }

    void equalWritesAreSaved()
    {
        QFETCH(QString, kind);
        QFETCH(bool, saved);
        removeSettingsFile();
        const QString path = runlib::KPluginsSettings::settingsFilePath();
        {
            runlib::KPluginsSettings seed;
            seed.setValue(kKey, QStringLiteral("same"));
        }
        const QDateTime mtime = QFileInfo(path).lastModified();
        const QVariantMap content = freshRead(path);
        {
            runlib::KPluginsSettings writer;
            QSettings& settings = writer;
            if (kind == QLatin1String("equal text"))
                writer.setValue(kKey, QString::fromLatin1("sa") + QLatin1String("me"));
            else if (kind == QLatin1String("reference"))
                settings.setValue(kKey, QString::fromLatin1("sa") + QLatin1String("me"));
            else if (kind == QLatin1String("read back"))
                settings.setValue(kKey, settings.value(kKey));
            else
                QCOMPARE(settings.value(kKey).toString(), QStringLiteral("same"));
        }
        QCOMPARE(freshRead(path), content);
        QCOMPARE(QFileInfo(path).lastModified() != mtime, saved);
    }

    // Objects on several threads at once, each its own: every write is kept.
    void objectsOnSeveralThreads()
    {
        removeSettingsFile();
        const int threads = 4;
        const int writes = 25;
        std::atomic<int> misread{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([t, &misread] {
                for (int i = 0; i < writes; ++i) {
                    const QString key = QStringLiteral("t%1/k%2").arg(t).arg(i);
                    {
                        runlib::KPluginsSettings writer;
                        writer.beginGroup(QStringLiteral("t%1").arg(t));
                        writer.setValue(QStringLiteral("k%1").arg(i), i);
                    }
                    runlib::KPluginsSettings reader;
                    if (reader.value(key).toInt() != i)
                        ++misread;
                }
            });
        }
        for (std::thread& w : workers)
            w.join();
        QCOMPARE(misread.load(), 0);
        const QVariantMap seen = freshRead(runlib::KPluginsSettings::settingsFilePath());
        QCOMPARE(seen.size(), threads * writes);
        for (int t = 0; t < threads; ++t) {
            for (int i = 0; i < writes; ++i)
                QCOMPARE(seen.value(QStringLiteral("t%1/k%2").arg(t).arg(i)).toInt(), i);
        }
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

    // A save replaces the file with one rename or swap and no QSettings lock file, and
    // keeps its private mode, so no attribute change follows: such an event would wake
    // every watching process again.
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
                                IN_ATTRIB | IN_MOVED_TO | IN_CREATE) >= 0;
        {
            runlib::KPluginsSettings writer;
            writer.setValue(kKey, QStringLiteral("second"));
        }
        // The events of a save are queued by the calls that made them, so they are all
        // here once the object is gone.
        const QByteArray name = QFile::encodeName(QFileInfo(path).fileName());
        int replaced = 0;
        int attributeChanges = 0;
        int lockFilesMade = 0;
        alignas(inotify_event) char buffer[8192];
        ssize_t n = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
            for (ssize_t offset = 0; offset < n;) {
                inotify_event event;
                std::memcpy(&event, buffer + offset, sizeof event);
                const char* eventName = buffer + offset + sizeof(inotify_event);
                if (event.len > 0 && (event.mask & IN_CREATE) &&
                    QByteArray(eventName) == name + ".lock")
                    ++lockFilesMade;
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
        QCOMPARE(replaced, 1);  // one save, one file moved into place
        QCOMPARE(attributeChanges, 0);
        QCOMPARE(lockFilesMade, 0);
        QCOMPARE(QFileInfo(path).permissions() & 0x7777,
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    }
};

KPELLIX_HOST_TEST_MAIN(TestKPluginsSettings)
#include "tst_kpluginssettings.moc"
