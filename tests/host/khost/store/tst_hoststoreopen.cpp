// kpellix-host on a home whose store file is damaged or cannot be opened at all. A
// damaged data file (cut short, a page overwritten, not an LMDB file) must not crash the
// command that finds it: the file is kept beside the store, a warning says so and the
// command goes on with a fresh store. A store that cannot be opened for another reason
// is an error: exit code 1 and the cause on stderr. A full disk is named as such and
// leaves the stored values as they were.
#include <QtTest>

#include "khosttoolprocess.h"
#include "kserverprocess.h"
#include "ktmpfsmount.h"

#include <khost/store/kccstore.h>
#include <runlib/kcc.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>
#include <random>

namespace {

using ToolResult = khosttool::Result;

// Root reads any file whatever its mode; a case about permissions runs the tool as the
// unprivileged user "nobody" (uid 65534) instead, through util-linux's setpriv.
constexpr uint kNobody = 65534;

// Empty when setpriv is not on the PATH; unusableStoreIsAnError skips its permission cases as root
// then.
QString setprivBinary()
{
    return QStandardPaths::findExecutable(QStringLiteral("setpriv"));
}

// Runs the tool on the given home and returns its exit state and output. With asNobody the setpriv
// command line goes to khosttool::run as the launcher; otherwise that list is empty and the tool
// keeps the caller's user.
ToolResult runTool(const QString& home, const QStringList& args, int timeoutMs = 20000,
                   bool asNobody = false)
{
    // The ids here must stay equal to kNobody, which the chown in unusableStoreIsAnError uses.
    // Clearing the groups matters too: root's supplementary groups would otherwise stay with the
    // process and could still grant access.
    const QStringList asUser{setprivBinary(), QStringLiteral("--reuid=65534"),
                             QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups")};
    return khosttool::run(home, args, timeoutMs, asNobody ? asUser : QStringList());
}

// describe() is khosttool's, found through its argument.

// A served project and 3000 values of another store, written in one transaction into a
// fresh store, so that every page of the file is in use.
bool fillStore(const QString& home)
{
    const QString dir = home + QStringLiteral("/kcc");
    khost::KccStore store;
    if (!QDir().mkpath(dir) || !store.open(dir))
        return false;
    // This key holds the list of served projects as JSON; statusSkipsEntriesThatAreNotIds writes
    // the same key through the tool.
    bool ok = runlib::kcc::flushWrite(QStringLiteral("zavazezaz/common/vane_switch"),
                                      QStringLiteral("{\"kpellix\":[60]}"));
    QList<runlib::kcc::WriteOp> ops;
    // 3000 values of 200 bytes are 600,000 bytes before any overhead, well above the 262,144 bytes
    // (64 pages of 4 KiB) that the damage test demands of the file.
    for (int i = 0; i < 3000; ++i) {
        const QString key = QStringLiteral("filler/%1").arg(i);
        ops.append(runlib::kcc::WriteOp{key, QByteArray(200, char('a' + i % 26)),
                                        runlib::kcc::WriteOp::Put});
    }
    runlib::kcc::WriteOptions options;
    options.store = QStringLiteral("kpx_60_data");
    // Starts false, so a callback that never runs counts as a failed write. The lambda refers to
    // this local, which is why waitForWrites has to come before the return.
    std::atomic<bool> written{false};
    options.callback = [&written](bool good, const QVariantMap&) { written = good; };
    runlib::kcc::IStoreService* service = runlib::kcc::service();
    // A failed flushWrite or a null service queues nothing, but the wait and the close below still
    // run, so the store is closed on this path too.
    ok = ok && service && service->writeOne(ops, options);
    store.waitForWrites();
    store.close();
    return ok && written.load();
}

// 3000 values of another store, so that the data file spans many pages.
bool addFiller(const QString& home)
{
    // Unlike fillStore this neither creates the folder nor touches the served projects: it adds to
    // a home that init and a first run have already set up. The tool must have exited by then, and
    // the store is closed again before the file gets damaged.
    khost::KccStore store;
    if (!store.open(home + QStringLiteral("/kcc")))
        return false;
    QList<runlib::kcc::WriteOp> ops;
    for (int i = 0; i < 3000; ++i) {
        ops.append(runlib::kcc::WriteOp{QStringLiteral("filler/%1").arg(i),
                                        QByteArray(200, char('a' + i % 26)),
                                        runlib::kcc::WriteOp::Put});
    }
    runlib::kcc::WriteOptions options;
    options.store = QStringLiteral("filler");
    std::atomic<bool> written{false};
    options.callback = [&written](bool good, const QVariantMap&) { written = good; };
    runlib::kcc::IStoreService* service = runlib::kcc::service();
    // Queued and written are separate answers: the first says the request was accepted, the second
    // comes from the callback once the write is done. Both must hold.
    const bool queued = service && service->writeOne(ops, options);
    store.waitForWrites();
    store.close();
    return queued && written.load();
}

// What a project's configuration is in a home: its data and key index stores as dump
// prints them (the ids store also holds an expiry time, which differs between runs).
QJsonObject storedConfiguration(const QString& home)
{
    // The exit code is not looked at. Output that is not JSON gives an object without either key,
    // so two failed dumps would compare equal; the caller rules that out by first checking
    // config/ver in the expected one.
    const ToolResult dump = khosttool::run(home, {QStringLiteral("dump"), QStringLiteral("60")});
    const QJsonObject all = QJsonDocument::fromJson(dump.out).object();
    return QJsonObject{{QStringLiteral("data"), all.value(QStringLiteral("data"))},
                       {QStringLiteral("id_key"), all.value(QStringLiteral("id_key"))}};
}

// Overwrites the data file as the damage test rows name it.
bool damageFile(const QString& dataFile, const QString& damage)
{
    // ReadWrite keeps the present content, where WriteOnly alone would empty the file on opening
    // and leave nothing to damage in part.
    QFile file(dataFile);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    const qint64 size = file.size();
    // A fixed seed gives the same noise in each run, so a failing row can be repeated.
    std::mt19937 random(20);
    auto noise = [&random](qint64 bytes) {
        QByteArray data(int(bytes), Qt::Uninitialized);
        for (char& c : data)
            c = char(random());
        return data;
    };
    // 8192 bytes leave just the first two 4 KiB pages of the file.
    if (damage.startsWith(QLatin1String("truncated")))
        return file.resize(8192);
    // The division and multiplication round the middle down to a page boundary, so exactly one
    // whole page is replaced. For a file of 245 pages (1,003,520 bytes) half is 501,760, which
    // becomes 122 * 4096 = 499,712.
    if (damage.startsWith(QLatin1String("4 KiB")))
        return file.seek((size / 2) / 4096 * 4096) && file.write(noise(4096)) == 4096;
    // Any other damage text ends up here: the file keeps its size but not one of its old pages.
    return file.resize(0) && file.write(noise(size)) == size;
}

// Returns bare file names, so callers put the store folder in front to open one. The list is also
// empty when the folder does not exist or a plain file stands in its place.
QStringList keptFiles(const QString& home)
{
    return QDir(home + QStringLiteral("/kcc"))
        .entryList({QStringLiteral("data.mdb.damaged-*")}, QDir::Files);
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, with initTestCase first and
// cleanupTestCase last, and repeats a test for each row its _data slot adds. Each test makes its
// own temporary folder and home, so no case depends on what another one stored. The tool runs as a
// separate process each time, which means that values read back have been through the file.
class tst_HostStoreOpen : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void damagedStoreIsSetAside_data();
    void damagedStoreIsSetAside();
    void damagedStoreKeepsSettings_data();
    void damagedStoreKeepsSettings();
    void emptyStoreFileIsNotDamage();
    void unusableStoreIsAnError_data();
    void unusableStoreIsAnError();
    void fullDiskIsNamed();
    void settingValuesRoundTrip_data();
    void settingValuesRoundTrip();
    void statusSkipsEntriesThatAreNotIds();
};

void tst_HostStoreOpen::initTestCase()
{
    // A killed run leaves its small tmpfs mounted in the temporary folder.
    KTmpfsMount::sweepStale();
}

void tst_HostStoreOpen::cleanupTestCase()
{
    KTmpfsMount::sweepStale();
}

// Crosses three kinds of damage with three commands into nine rows, such as "random file, dump".
// The damage text is more than a label: the test picks its branch by the prefixes "truncated" and
// "4 KiB", and any other text means a file of noise. Renaming a row can therefore change what it
// tests.
void tst_HostStoreOpen::damagedStoreIsSetAside_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QStringList>("command");
    const QList<QPair<const char*, QStringList>> commands = {
        {"status", {QStringLiteral("status")}},
        {"dump", {QStringLiteral("dump"), QStringLiteral("60")}},
        {"run", {QStringLiteral("run"), QStringLiteral("--run-for"), QStringLiteral("1")}},
    };
    for (const char* damage :
         {"truncated to 8 KiB", "4 KiB overwritten in the middle", "random file"}) {
        for (const auto& command : commands) {
            QTest::newRow(qPrintable(
                QStringLiteral("%1, %2").arg(QLatin1String(damage), QLatin1String(command.first))))
                << QString::fromLatin1(damage) << command.second;
        }
    }
}

void tst_HostStoreOpen::damagedStoreIsSetAside()
{
    QFETCH(QString, damage);
    QFETCH(QStringList, command);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString home = dir.filePath(QStringLiteral("home"));
    QVERIFY(fillStore(home));
    const QString dataFile = home + QStringLiteral("/kcc/data.mdb");

    QFile file(dataFile);
    QVERIFY(file.open(QIODevice::ReadWrite));
    const qint64 size = file.size();
    // Without this size the damage could miss its aim: cutting to 8 KiB has to remove pages, and
    // the middle page has to lie well behind the start of the file.
    QVERIFY2(size > 64 * 4096, "the filled store spans many pages");
    std::mt19937 random(20);
    auto noise = [&random](int bytes) {
        QByteArray data(bytes, Qt::Uninitialized);
        for (char& c : data)
            c = char(random());
        return data;
    };
    if (damage.startsWith(QLatin1String("truncated"))) {
        QVERIFY(file.resize(8192));
    } else if (damage.startsWith(QLatin1String("4 KiB"))) {
        QVERIFY(file.seek((size / 2) / 4096 * 4096));
        QCOMPARE(file.write(noise(4096)), qint64(4096));
    } else {
        QVERIFY(file.resize(0));
        QCOMPARE(file.write(noise(int(size))), size);
    }
    // Closing flushes what QFile still buffers; the copy read next must hold the damage in full.
    file.close();
    QFile damaged(dataFile);
    QVERIFY(damaged.open(QIODevice::ReadOnly));
    // Taken after the damage and before the tool runs, as the reference for the byte comparison
    // with the file set aside.
    const QByteArray damagedBytes = damaged.readAll();
    damaged.close();

    // This first command is the one that meets the damage. It has to succeed all the same, and its
    // warning must give the name of the kept file so that a user can find it.
    const ToolResult first = runTool(home, command);
    QVERIFY2(first.finished && !first.crashed && first.exitCode == 0, qPrintable(describe(first)));
    QVERIFY2(first.err.contains("the store file was damaged"), qPrintable(describe(first)));
    const QStringList kept = keptFiles(home);
    QCOMPARE(kept.size(), 1);
    QVERIFY2(first.err.contains(kept.first().toUtf8()), qPrintable(describe(first)));
    QFile keptFile(home + QStringLiteral("/kcc/") + kept.first());
    QVERIFY(keptFile.open(QIODevice::ReadOnly));
    QVERIFY2(keptFile.readAll() == damagedBytes, "the damaged file is kept as it was");
    if (command.first() == QLatin1String("run"))
        QVERIFY2(first.out.contains("host stopped"), qPrintable(describe(first)));

    // The fresh store is a working one: written and read back by the next commands.
    const ToolResult set =
        runTool(home, {QStringLiteral("settings"), QStringLiteral("set"), QStringLiteral("k"),
                       QStringLiteral("v"), QStringLiteral("--force")});
    QVERIFY2(set.exitCode == 0 && !set.crashed, qPrintable(describe(set)));
    const ToolResult status = runTool(home, {QStringLiteral("status")});
    QVERIFY2(status.exitCode == 0 && !status.crashed, qPrintable(describe(status)));
    // The warning belongs to the first command alone. Seeing it again would mean that the
    // replacement store was taken for damaged as well.
    QVERIFY2(!status.err.contains("damaged"), qPrintable(describe(status)));
    const ToolResult get =
        runTool(home, {QStringLiteral("settings"), QStringLiteral("get"), QStringLiteral("k")});
    QCOMPARE(get.out.trimmed(), QByteArray("v"));
    // Still one file: neither the write nor the reads after it set a second one aside.
    QCOMPARE(keptFiles(home).size(), 1);
}

// The row names double as the damage text, and damageFile goes by their prefixes.
void tst_HostStoreOpen::damagedStoreKeepsSettings_data()
{
    QTest::addColumn<QString>("damage");
    for (const char* damage :
         {"truncated to 8 KiB", "4 KiB overwritten in the middle", "random file"})
        QTest::newRow(damage) << QString::fromLatin1(damage);
}

void tst_HostStoreOpen::damagedStoreKeepsSettings()
{
    // The settings (served projects, intervals) live in the store too: a damaged file
    // must not leave a host that never downloads again until someone runs init.
    QFETCH(QString, damage);
    // The server begins with version 1 of project 60; version 2 is published only after the file
    // is damaged, so a home that holds version 2 must have downloaded after the damage.
    KServerProcess server;
    QVERIFY(server.addSampleVersions(60, {1}));
    QVERIFY(server.start(true));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString home = dir.filePath(QStringLiteral("home"));
    const QStringList run{QStringLiteral("run"), QStringLiteral("--run-for"), QStringLiteral("3")};
    const ToolResult init =
        runTool(home, {QStringLiteral("init"), QStringLiteral("--server"), server.baseUrl(),
                       QStringLiteral("--project"), QStringLiteral("60"),
                       QStringLiteral("--interval"), QStringLiteral("3600")});
    QVERIFY2(init.exitCode == 0, qPrintable(describe(init)));
    // This run has to store version 1 before the filler is added, otherwise the file would hold no
    // downloaded configuration for the damage to hit.
    const ToolResult first = runTool(home, run);
    QVERIFY2(first.exitCode == 0 && first.out.contains("stored configuration (OverwriteAll"),
             qPrintable(describe(first)));
    // The filler goes to a store named "filler" and not to "kpx_60_data" as in fillStore, next to
    // what the run has just stored.
    QVERIFY(addFiller(home));
    const QString dataFile = home + QStringLiteral("/kcc/data.mdb");
    QVERIFY2(QFileInfo(dataFile).size() > 64 * 4096, "the filled store spans many pages");
    QVERIFY(damageFile(dataFile, damage));
    // A version published meanwhile: the next run has something to download whatever
    // the damage left of the project.
    QCOMPARE(server.publish(KServerProcess::sampleSource(2)), qint64(2));

    // The same command as before the damage, with no init in between: it must find the project and
    // the server address by itself.
    const ToolResult after = runTool(home, run);
    QVERIFY2(after.finished && !after.crashed && after.exitCode == 0, qPrintable(describe(after)));
    QVERIFY2(after.err.contains("the store file was damaged"), qPrintable(describe(after)));
    QCOMPARE(keptFiles(home).size(), 1);
    // One line says what was copied and what was lost.
    QCOMPARE(after.err.count("khost: store salvage: copied "), 1);
    QVERIFY2(after.out.contains("project 60: stored configuration"), qPrintable(describe(after)));
    QVERIFY2(!after.out.contains("no project is served"), qPrintable(describe(after)));

    // What a home that never saw the damage stores of the same version.
    const QString reference = dir.filePath(QStringLiteral("reference"));
    // The reference home is set up without --interval. That does not disturb the comparison, which
    // covers only the data and id_key stores.
    QCOMPARE(
        runTool(reference, {QStringLiteral("init"), QStringLiteral("--server"), server.baseUrl(),
                            QStringLiteral("--project"), QStringLiteral("60")})
            .exitCode,
        0);
    QCOMPARE(runTool(reference, run).exitCode, 0);
    const QJsonObject expected = storedConfiguration(reference);
    // Makes sure the expected side really holds version 2; otherwise two empty configurations
    // would pass as equal below.
    QCOMPARE(expected.value(QStringLiteral("data")).toObject().value(QStringLiteral("config/ver")),
             QJsonValue(QStringLiteral("2")));
    QCOMPARE(storedConfiguration(home), expected);
    // The intervals survived with the master switch.
    const ToolResult interval =
        runTool(home, {QStringLiteral("settings"), QStringLiteral("get"),
                       QStringLiteral("zavazezaz/plugins/kpellix/request_interval_secs")});
    // 3600 is the value init was given, so it has come through the damage along with the project.
    QCOMPARE(interval.out.trimmed(), QByteArray("3600"));
}

void tst_HostStoreOpen::emptyStoreFileIsNotDamage()
{
    // LMDB creates its file empty before writing the meta pages; a process opening the
    // store at that moment must not take it for a damaged one.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString home = dir.filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(home + QStringLiteral("/kcc")));
    QFile empty(home + QStringLiteral("/kcc/data.mdb"));
    // Opening for writing creates the file with zero bytes, and closing it leaves it that way for
    // the tool to find.
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.close();
    const ToolResult set =
        runTool(home, {QStringLiteral("settings"), QStringLiteral("set"), QStringLiteral("k"),
                       QStringLiteral("v"), QStringLiteral("--force")});
    QVERIFY2(set.exitCode == 0 && !set.err.contains("damaged"), qPrintable(describe(set)));
    // An empty file must be used as it is: nothing is set aside, and the value just set must be
    // readable by the next process.
    QVERIFY(keptFiles(home).isEmpty());
    const ToolResult get =
        runTool(home, {QStringLiteral("settings"), QStringLiteral("get"), QStringLiteral("k")});
    QCOMPARE(get.out.trimmed(), QByteArray("v"));
}

// Four ways to make the store unusable times three commands give twelve rows. The form text steers
// the test: its beginning selects what is done to the files, and the ending "not readable" marks
// the cases about permissions. The third column is the text that must appear on stderr.
void tst_HostStoreOpen::unusableStoreIsAnError_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QString>("cause");
    const QList<QPair<const char*, QStringList>> commands = {
        {"status", {QStringLiteral("status")}},
        {"dump", {QStringLiteral("dump"), QStringLiteral("60")}},
        {"run", {QStringLiteral("run"), QStringLiteral("--run-for"), QStringLiteral("1")}},
    };
    // "Is a directory" and "Permission denied" are the system's own wording for EISDIR and EACCES,
    // so the tool has to pass the cause on and not just report a failure.
    const QList<QPair<const char*, const char*>> forms = {
        {"a folder in place of data.mdb", "Is a directory"},
        {"a file in place of the store folder", "is not a folder"},
        {"data.mdb not readable", "Permission denied"},
        {"home not readable", "Permission denied"},
    };
    for (const auto& form : forms) {
        for (const auto& command : commands) {
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(form.first),
                                                                  QLatin1String(command.first))))
                << QString::fromLatin1(form.first) << command.second
                << QString::fromLatin1(form.second);
        }
    }
}

void tst_HostStoreOpen::unusableStoreIsAnError()
{
    QFETCH(QString, form);
    QFETCH(QStringList, command);
    QFETCH(QString, cause);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString home = dir.filePath(QStringLiteral("home"));
    const QString store = home + QStringLiteral("/kcc");
    QVERIFY(fillStore(home));
    if (form.startsWith(QLatin1String("a folder"))) {
        // The file has to go first, because mkpath cannot create a folder where a file of that
        // name exists.
        QVERIFY(QFile::remove(store + QStringLiteral("/data.mdb")));
        QVERIFY(QDir().mkpath(store + QStringLiteral("/data.mdb")));
    } else if (form.startsWith(QLatin1String("a file"))) {
        // The whole folder is removed so that the open below can create a plain, empty file under
        // its name.
        QVERIFY(QDir(store).removeRecursively());
        QFile plain(store);
        QVERIFY(plain.open(QIODevice::WriteOnly));
    }
    const bool permissions = form.endsWith(QLatin1String("not readable"));
    // An ordinary user is already stopped by the file modes, so only a run as root has to switch
    // users. The other two forms fail for root as well and need no switch.
    const bool asNobody = permissions && ::geteuid() == 0;
    if (asNobody) {
        if (setprivBinary().isEmpty())
            QSKIP("runs as root and has no setpriv to run the tool as another user");
        // The home becomes nobody's, on a path nobody can reach.
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        QProcess chown;
        // Gives "65534:65534" as owner and group. It is recursive so that the store's files belong
        // to the user the tool runs as; the mode taken away below is then the one thing that
        // denies access.
        chown.start(QStringLiteral("chown"),
                    {QStringLiteral("-R"), QStringLiteral("%1:%1").arg(kNobody), home});
        QVERIFY(chown.waitForFinished(10000) && chown.exitCode() == 0);
    }
    // Access is removed only now, after fillStore and the chown are done with the files. Mode 0
    // shuts out the owner too, so owning the file does not help the tool.
    if (form.startsWith(QLatin1String("data.mdb")))
        QVERIFY(
            QFile::setPermissions(store + QStringLiteral("/data.mdb"), QFileDevice::Permissions()));
    else if (form.startsWith(QLatin1String("home")))
        QVERIFY(::chmod(QFile::encodeName(home).constData(), 0) == 0);

    const ToolResult result = runTool(home, command, 20000, asNobody);
    QVERIFY2(result.finished && !result.crashed, qPrintable(describe(result)));
    // Exactly 1 is asked for, since any other nonzero code would not be the documented one for a
    // store that cannot be opened.
    QVERIFY2(result.exitCode == 1, qPrintable(describe(result)));
    QVERIFY2(result.err.contains("the store cannot be used"), qPrintable(describe(result)));
    QVERIFY2(result.err.contains(cause.toUtf8()), qPrintable(describe(result)));
    // Treating the unreadable store as an empty one would lead to this message and hide the real
    // cause.
    QVERIFY2(!result.out.contains("no project is served"), qPrintable(describe(result)));
    // The home gets its mode back before keptFiles looks inside: on a folder that cannot be read
    // the list would be empty whatever it held. The temporary folder could not be cleaned up by an
    // ordinary user either.
    if (form.startsWith(QLatin1String("home")))
        QVERIFY(::chmod(QFile::encodeName(home).constData(), 0700) == 0);
    // A store that cannot be opened is not a damaged one, so nothing may have been renamed.
    QVERIFY(keptFiles(home).isEmpty());
}

void tst_HostStoreOpen::fullDiskIsNamed()
{
    if (::geteuid() != 0)
        QSKIP("needs root to mount a small tmpfs for the store");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Declared after dir and so destroyed before it, while the folder it was prepared in still
    // exists.
    KTmpfsMount small;
    QVERIFY(small.prepare(dir));
    const QString mountPoint = small.path();
    // Being root is not always enough, for example in a container without the right to mount, so a
    // refusal skips the test and does not fail it.
    if (!small.mount("size=1m,mode=0700"))
        QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs here: %1").arg(small.errorText())));
    const QString home = mountPoint + QStringLiteral("/home");

    const QString value(60000, QLatin1Char('x'));
    int written = 0;
    ToolResult failed;
    // 1 MiB is 1,048,576 bytes and has room for at most 17 values of 60,000 bytes, so 40 rounds
    // are a limit that should not be reached.
    for (int i = 0; i < 40; ++i) {
        const ToolResult set =
            runTool(home, {QStringLiteral("settings"), QStringLiteral("set"),
                           QStringLiteral("key%1").arg(i), value, QStringLiteral("--force")});
        QVERIFY2(set.finished && !set.crashed, qPrintable(describe(set)));
        if (set.exitCode != 0) {
            // Keeps the first failure for the checks after the loop. The variable is assigned
            // nowhere else, so it also tells a full disk from a loop that ran through all its
            // rounds.
            failed = set;
            break;
        }
        ++written;
    }
    // At least one write must have succeeded, or the loop that reads the values back would check
    // nothing.
    QVERIFY2(written > 0 && failed.finished, "1 MiB fills up within 40 values of 60 kB");
    QVERIFY2(failed.exitCode == 1, qPrintable(describe(failed)));
    QVERIFY2((failed.out + failed.err).contains("no space left on the device holding the store"),
             qPrintable(describe(failed)));
    // Every value written before the disk filled is still there, whole.
    for (int i = 0; i < written; ++i) {
        // Reads key0 up to the last key that was written; the key whose write failed has the
        // number equal to written and is left out.
        const ToolResult get = runTool(home, {QStringLiteral("settings"), QStringLiteral("get"),
                                              QStringLiteral("key%1").arg(i)});
        QVERIFY2(get.exitCode == 0, qPrintable(describe(get)));
        QCOMPARE(get.out.trimmed().size(), value.size());
    }
}

// The exit code column is that of settings set. An empty type means that --type is not passed at
// all, and an empty readBack means that nothing may have been stored.
void tst_HostStoreOpen::settingValuesRoundTrip_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("readBack");  // what settings get prints
    QTest::newRow("minus one as int")
        << QStringLiteral("-1") << QStringLiteral("int") << 0 << QStringLiteral("-1");
    QTest::newRow("minus one as text")
        << QStringLiteral("-1") << QString() << 0 << QStringLiteral("-1");
    // The first whole number a double cannot hold: on a way through one it would come back as
    // 9007199254740992.
    QTest::newRow("2^53+1 exact") << QStringLiteral("9007199254740993") << QStringLiteral("int")
                                  << 0 << QStringLiteral("9007199254740993");
    // This row and the next are the two ends of the signed 64-bit range; the row after them is one
    // past the upper end and must be refused, not wrapped or clamped.
    QTest::newRow("2^63-1") << QStringLiteral("9223372036854775807") << QStringLiteral("int") << 0
                            << QStringLiteral("9223372036854775807");
    QTest::newRow("-2^63") << QStringLiteral("-9223372036854775808") << QStringLiteral("int") << 0
                           << QStringLiteral("-9223372036854775808");
    QTest::newRow("2^63 is refused")
        << QStringLiteral("9223372036854775808") << QStringLiteral("int") << 2 << QString();
    QTest::newRow("not a number") << QStringLiteral("-x") << QStringLiteral("int") << 2
                                  << QString();
}

void tst_HostStoreOpen::settingValuesRoundTrip()
{
    QFETCH(QString, value);
    QFETCH(QString, type);
    QFETCH(int, exitCode);
    QFETCH(QString, readBack);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString home = dir.filePath(QStringLiteral("home"));
    QStringList args{QStringLiteral("settings"), QStringLiteral("set"), QStringLiteral("some/key"),
                     value, QStringLiteral("--force")};
    if (!type.isEmpty())
        args << QStringLiteral("--type") << type;
    const ToolResult set = runTool(home, args);
    QVERIFY2(set.finished && set.exitCode == exitCode, qPrintable(describe(set)));
    const ToolResult get = runTool(
        home, {QStringLiteral("settings"), QStringLiteral("get"), QStringLiteral("some/key")});
    // Rows that expect a refusal stop here: the key must be absent, so get fails with 1, while set
    // itself failed with 2.
    if (readBack.isEmpty()) {
        QCOMPARE(get.exitCode, 1);  // nothing was written
        return;
    }
    QVERIFY2(get.exitCode == 0, qPrintable(describe(get)));
    QCOMPARE(QString::fromUtf8(get.out.trimmed()), readBack);
}

void tst_HostStoreOpen::statusSkipsEntriesThatAreNotIds()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString home = dir.filePath(QStringLiteral("home"));
    // Of the seven entries only 61 is a usable id. The others are a negative number, a text, an
    // object, a number far beyond any integer type, zero, and 2147483648, which is 2^31 and so one
    // more than a signed 32-bit integer holds.
    const ToolResult set =
        runTool(home, {QStringLiteral("settings"), QStringLiteral("set"),
                       QStringLiteral("zavazezaz/common/vane_switch"),
                       QStringLiteral(R"({"kpellix":[-1,"x",{"a":1},1e300,0,2147483648,61]})")});
    QVERIFY2(set.exitCode == 0, qPrintable(describe(set)));
    const ToolResult status = runTool(home, {QStringLiteral("status")});
    QVERIFY2(status.exitCode == 0, qPrintable(describe(status)));
    // One match for "project " shows that the bad entries were skipped and not printed in some
    // converted form; the next check shows that the remaining one is 61.
    QCOMPARE(status.out.count("project "), 1);
    QVERIFY2(status.out.startsWith("project 61: "), qPrintable(describe(status)));
}

// The guiless main creates a QCoreApplication, so the test needs no display. The moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_HostStoreOpen)
#include "tst_hoststoreopen.moc"
