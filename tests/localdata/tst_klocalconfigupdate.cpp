// The config update tasks against the real LMDB store. A difference applied through the
// partial-update path (real merge, real task, real writer) must leave exactly the stores
// that a full download of the same version leaves: project 71 takes the difference,
// project 72 the full document of the new version, and their whole stores are compared.
// Also: what a failed or refused store write does to the task and its workflow.
#include "khosttestmain.h"
#include "khosttestruntime.h"
#include "kworkflowtesttools.h"

#include "ipc/kpellixsemaphoare.h"
#include "json/kjsonindex.h"
#include "localdata/klocalconfigfullupdatetask.h"
#include "localdata/klocalconfigpartialupdatetask.h"
#include "localdata/kstorenames.h"
#include "resolve/kdiffconfigmerger.h"
#include "resolve/kfullconfigresolver.h"
#include "resolve/kitemdigest.h"
#include "workflow/krequestcontext.h"
#include "workflow/krequestworkflow.h"

#include <applib/applib.h>
#include <applib/kipellixshareddata.h>
#include <khost/hostruntime.h>
#include <khost/store/kccstore.h>
#include <runlib/kcc.h>

#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Builds small configuration versions from short text items, turns them into the JSON of a full
// download or of a difference, and runs the update tasks on them in a real store. The central test
// stores the new version in one project directly and in the other by way of the base and the
// difference, then compares the two. The other tests make the write fail or be refused and check
// what the task, its event and its workflow report. The switch entry has to be written before a
// store name is asked for, which initTestCase does. Tests that share a project first store their
// own base in it.
const qint64 kPartial = 71;
const qint64 kFull = 72;
// contextFor sets this number for the base, the difference and the full document alike, so the two
// projects cannot differ in their stores through the version they were given.
const quint64 kNewVersion = 8;

// One item of a version, written "m101:x=v2": section m (module) or g (module group), id
// 101, key x (no ':' for an item without a key), value v2 (default "v<id>"; attrs are
// always "a<id>").
struct Item
{
    QString id;
    // Kept apart from an empty key: "m102" leaves this false, while "m102:" would set it with an
    // empty key. The JSON gets a "key" member only when it is true.
    bool hasKey = false;
    QString key;
    QString attrs;
    QString value;
};

// Both maps go by item id, so an id named twice in one section keeps the later item, while the
// same id may stand in both sections. Iteration is in the order of the ids as text.
struct Version
{
    QMap<QString, Item> modules;
    QMap<QString, Item> groups;
};

// "m101:x=v2" loses its section letter, then gives value "v2", key "x" and id "101", in that
// order. Any first letter other than g puts the item among the modules.
Version parseVersion(const QStringList& items)
{
    Version version;
    for (const QString& text : items) {
        Item item;
        QString rest = text.mid(1);
        // The value is cut off before the key is looked for, so a ':' inside a value is not taken
        // for the start of a key.
        const int eq = rest.indexOf(QLatin1Char('='));
        if (eq >= 0) {
            item.value = rest.mid(eq + 1);
            rest.truncate(eq);
        }
        const int colon = rest.indexOf(QLatin1Char(':'));
        if (colon >= 0) {
            item.hasKey = true;
            item.key = rest.mid(colon + 1);
            rest.truncate(colon);
        }
        item.id = rest;
        item.attrs = QLatin1Char('a') + item.id;
        // The default value can be set only here, because the id is known only once the key has
        // been cut off: "m102" gets "v102".
        if (eq < 0) {
            item.value = QLatin1Char('v') + item.id;
        }
        (text.startsWith(QLatin1Char('g')) ? version.groups : version.modules)
            .insert(item.id, item);
    }
    return version;
}

// The digest is taken over id, attrs and value but not the key, so an item that only changes its
// key keeps its md5.
QJsonObject itemObject(const Item& item)
{
    QJsonObject object{{"attrs", item.attrs},
                       {"value", item.value},
                       {"md5", itemDigest(item.id, item.attrs, item.value)}};
    if (item.hasKey) {
        object.insert(QStringLiteral("key"), item.key);
    }
    return object;
}

// Counts attrs, value and key in UTF-8 bytes, but neither ids nor digests. "m101:x" gives 4 + 4 +
// 1 = 9, for "a101", "v101" and "x".
qint64 itemBytes(const Version& version)
{
    qint64 bytes = 0;
    for (const QMap<QString, Item>* items : {&version.modules, &version.groups}) {
        for (const Item& item : *items) {
            bytes += utf8ByteLength(item.attrs) + utf8ByteLength(item.value) +
                     (item.hasKey ? utf8ByteLength(item.key) : 0);
        }
    }
    return bytes;
}

// The counts and the byte total in "verification" are derived from the same version as the items,
// so the document agrees with itself and the resolver's checks have matching figures to work on.
QJsonObject fullDocument(const Version& version)
{
    QJsonObject modules;
    QJsonObject groups;
    for (const Item& item : version.modules) {
        modules.insert(item.id, itemObject(item));
    }
    for (const Item& item : version.groups) {
        groups.insert(item.id, itemObject(item));
    }
    const QJsonObject verification{{"m_count", modules.size()},
                                   {"mg_count", groups.size()},
                                   {"total_bytes", double(itemBytes(version))}};
    return QJsonObject{
        {"verification", verification}, {"modules", modules}, {"module_groups", groups}};
}

// A change section as the configuration service writes it: attrs, value and md5 on every
// modified item, "key" and "replaced_key" when the key changed, the key of each removed
// item in "removed_objs".
QJsonObject changeSection(const QMap<QString, Item>& before, const QMap<QString, Item>& after)
{
    QJsonObject added;
    QJsonObject modified;
    QJsonObject removed;
    for (const Item& item : after) {
        const auto old = before.constFind(item.id);
        if (old == before.constEnd()) {
            added.insert(item.id, itemObject(item));
            continue;
        }
        // hasKey is compared too, since an item without a key and one with an empty key hold the
        // same text in key.
        const bool keyChanged = old->hasKey != item.hasKey || old->key != item.key;
        if (!keyChanged && old->attrs == item.attrs && old->value == item.value) {
            continue;
        }
        QJsonObject entry{{"attrs", item.attrs},
                          {"value", item.value},
                          {"md5", itemDigest(item.id, item.attrs, item.value)}};
        // Together with the next condition this gives three forms: both members for a renamed key,
        // "key" alone for an item that had none, and "replaced_key" alone for an item that loses
        // its key.
        if (keyChanged && item.hasKey) {
            entry.insert(QStringLiteral("key"), item.key);
        }
        if (keyChanged && old->hasKey) {
            entry.insert(QStringLiteral("replaced_key"), old->key);
        }
        modified.insert(item.id, entry);
    }
    // Removed items are missing from the new version, so the loop above cannot meet them. One
    // without a key is written as an empty object, its id being all there is to tell.
    for (const Item& item : before) {
        if (!after.contains(item.id)) {
            removed.insert(item.id, item.hasKey ? QJsonObject{{"key", item.key}} : QJsonObject());
        }
    }
    // Empty parts are left out. A section without changes thus becomes an empty object, which
    // diffDocument still inserts under its name.
    QJsonObject section;
    if (!added.isEmpty()) {
        section.insert(QStringLiteral("added"), added);
    }
    if (!modified.isEmpty()) {
        section.insert(QStringLiteral("modified"), modified);
    }
    if (!removed.isEmpty()) {
        section.insert(QStringLiteral("removed_objs"), removed);
    }
    return section;
}

// "total_bytes" describes the new version, while "change_bytes" is signed: going from m101:a and
// m102:b to m102:a alone takes the total from 18 to 9, a change of -9.
QJsonObject diffDocument(const Version& from, const Version& to)
{
    const qint64 toBytes = itemBytes(to);
    const QJsonObject verification{{"m_count", to.modules.size()},
                                   {"mg_count", to.groups.size()},
                                   {"total_bytes", double(toBytes)},
                                   {"change_bytes", double(toBytes - itemBytes(from))}};
    return QJsonObject{{"verification", verification},
                       {"module_groups", changeSection(from.groups, to.groups)},
                       {"modules", changeSection(from.modules, to.modules)}};
}

QVariantMap readStore(const QString& store)
{
    // Writes complete in the background, so the read has to wait for them; otherwise it could show
    // the store as it was before the last task.
    khosttest::runtime().waitForStoreWrites();
    QVariantMap entries;
    khosttest::runtime().readStore(store, entries);
    return entries;
}

// QVariantMap iterates in key order, which makes the text stable. The expected strings of the data
// rows must therefore be sorted by key, not by id.
QString describeKeys(const QVariantMap& keyIndex)
{
    QStringList pairs;
    for (auto it = keyIndex.constBegin(); it != keyIndex.constEnd(); ++it) {
        pairs << it.key() + QLatin1Char('=') + it.value().toString();
    }
    return pairs.join(QLatin1Char(','));
}

// Fills in only the project and the version. The caller still has to set fullResult or diffResult,
// whichever its task takes, before the task runs.
QSharedPointer<KRequestContext> contextFor(qint64 projectId)
{
    auto context = QSharedPointer<KRequestContext>::create();
    context->projectId = projectId;
    context->probeResponse.version = kNewVersion;
    return context;
}

// Runs one task as the runner would (start, then its completion through the event loop)
// and answers its status; Fatal as well when it never finished.
KPellixTask::TaskExecStatus runTask(KPellixTask& task)
{
    // The spy must exist before start(), or a completion signalled inside start() would go
    // uncounted.
    QSignalSpy finished(&task, &KPellixTask::finished);
    task.start();
    // wait() returns only for a new signal, so the count is looked at first; a task that finished
    // within start() would otherwise cost the full ten seconds and count as failed.
    if (finished.isEmpty() && !finished.wait(10000)) {
        return KPellixTask::Fatal;
    }
    // A task that signals its end more than once by now is also answered as Fatal, whatever its
    // own status says.
    return finished.count() == 1 ? task.status() : KPellixTask::Fatal;
}

// Sends the document through JSON text, the resolver and the full update task. Both a resolver
// error and a task status other than Success give false, so callers have to check the result.
bool storeFull(qint64 projectId, const QJsonObject& document)
{
    const QSharedPointer<KRequestContext> context = contextFor(projectId);
    ResolveError error;
    context->fullResult = resolveFullConfig(
        KJsonIndex(QJsonDocument(document).toJson(QJsonDocument::Compact)), projectId, error);
    if (!error.passed()) {
        return false;
    }
    KLocalConfigFullUpdateTask task(context);
    return runTask(task) == KPellixTask::Success;
}

}  // namespace

// QtTest runs the slots in the order of declaration, with initTestCase first. They share one
// process and one store, so a test that closes the store or takes a shared object has to undo that
// before it returns.
class TestKLocalConfigUpdate : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void movedKeysStayIndexed_data();
    void movedKeysStayIndexed();
    void failedStoreWriteReachesTheTask();
    void refusedWriteEndsTheWorkflow_data();
    void refusedWriteEndsTheWorkflow();
};

void TestKLocalConfigUpdate::initTestCase()
{
    // In place before the first store-name evaluation of this process.
    QVERIFY(runlib::kcc::flushWrite(QStringLiteral("zavazezaz/common/vane_switch"),
                                    QStringLiteral("{\"kpellix\":[71,72,73]}")));
    // A failure here makes QtTest skip the remaining tests, which could not work without the names
    // of their stores.
    QCOMPARE(keyIndexStoreName(kPartial), QStringLiteral("kpx_71_id_key"));
}

void TestKLocalConfigUpdate::movedKeysStayIndexed_data()
{
    QTest::addColumn<QStringList>("base");
    QTest::addColumn<QStringList>("next");
    QTest::addColumn<QString>("keys");  // the key index after the new version, key=id

    // Key y passes from 102 to 101 while 102 takes z. If the replaced key y of 102 were deleted
    // after y=101 had been written, the index would lose 101.
    QTest::newRow("rename chain") << QStringList{"m101:x", "m102:y"}
                                  << QStringList{"m101:y", "m102:z"} << "y=101,z=102";
    // The groups and the modules are separate parts of the difference, so whether y is still in
    // use can only be judged over both: module 101 gives it up and group 201 takes it.
    QTest::newRow("rename chain across sections")
        << QStringList{"g201:x", "m101:y"} << QStringList{"g201:y", "m101:z"} << "y=201,z=101";
    // Going item by item fails here in either order. Handling 101 first deletes a and writes
    // b=101; handling 102 then deletes b, taking the new entry with it, and leaves only a=102.
    QTest::newRow("swap") << QStringList{"m101:a", "m102:b"} << QStringList{"m101:b", "m102:a"}
                          << "a=102,b=101";
    QTest::newRow("swap between a module and a group")
        << QStringList{"m101:a", "g201:b"} << QStringList{"m101:b", "g201:a"} << "a=201,b=101";
    QTest::newRow("rotation of three keys")
        << QStringList{"m101:a", "m102:b", "m103:c"} << QStringList{"m101:b", "m102:c", "m103:a"}
        << "a=103,b=101,c=102";
    QTest::newRow("removed item's key to an added item")
        << QStringList{"m101:a", "m102:b"} << QStringList{"m102:b", "m103:a"} << "a=103,b=102";
    QTest::newRow("removed group's key to an added module")
        << QStringList{"g201:a", "m101:b"} << QStringList{"m101:b", "m102:a"} << "a=102,b=101";
    // Key a is named by the removal of 101 and is also the new key of 102, so it must stay; b,
    // which 102 gives up, has to go.
    QTest::newRow("removed item's key to a modified item")
        << QStringList{"m101:a", "m102:b"} << QStringList{"m102:a"} << "a=102";
    // The entry of 102 has a "key" but no "replaced_key"; only the removed item names a as a key
    // that was in use.
    QTest::newRow("removed item's key to an item that had none")
        << QStringList{"m101:a", "m102"} << QStringList{"m102:a"} << "a=102";
    QTest::newRow("key moved, the first item gets a new key")
        << QStringList{"m101:a", "m102:b"} << QStringList{"m101:c", "m102:a"} << "a=102,c=101";
    // The reverse case: 101 has only "replaced_key" a, and that must not remove the a that now
    // belongs to 102.
    QTest::newRow("key moved, the first item loses its key")
        << QStringList{"m101:a", "m102:b"} << QStringList{"m101", "m102:a"} << "a=102";
    QTest::newRow("key moved together with new values")
        << QStringList{"m101:a", "m102:b"} << QStringList{"m101:c=n1", "m102:a=n2"}
        << "a=102,c=101";
    // The keys that do leave must still be deleted.
    QTest::newRow("plain rename") << QStringList{"m101:a", "m102:b"}
                                  << QStringList{"m101:c", "m102:b"} << "b=102,c=101";
    QTest::newRow("removed items with their keys")
        << QStringList{"m101:a", "g201:b", "m102:c"} << QStringList{"m102:c"} << "c=102";
    // The entry of 101 names no key at all, neither new nor replaced, yet a=101 must outlast the
    // rewriting of the item.
    QTest::newRow("value change keeps the key")
        << QStringList{"m101:a", "m102:b"} << QStringList{"m101:a=n1", "m102:b"} << "a=101,b=102";
}

void TestKLocalConfigUpdate::movedKeysStayIndexed()
{
    QFETCH(QStringList, base);
    QFETCH(QStringList, next);
    QFETCH(QString, keys);
    const Version before = parseVersion(base);
    const Version after = parseVersion(next);

    // What a full download of the new version stores.
    QVERIFY(storeFull(kFull, fullDocument(after)));
    const QVariantMap fullKeys = readStore(keyIndexStoreName(kFull));
    // The reference is checked against the row's own text first, so that two stores with the same
    // mistake cannot pass as equal. As the rows reuse the project, it also shows that no key of an
    // earlier row is left.
    QCOMPARE(describeKeys(fullKeys), keys);

    // The base version, then the difference through the partial-update path.
    QVERIFY(storeFull(kPartial, fullDocument(before)));
    const QSharedPointer<KRequestContext> context = contextFor(kPartial);
    ResolveError error;
    // The merge works on the documents alone and leaves its result in the context, where the task
    // picks it up; it has to have passed before the task is started.
    context->diffResult = mergeDiffConfig(diffDocument(before, after), kPartial, error);
    QVERIFY2(error.passed(), qPrintable(error.message));
    KLocalConfigPartialUpdateTask task(context);
    QCOMPARE(runTask(task), KPellixTask::Success);

    QCOMPARE(describeKeys(readStore(keyIndexStoreName(kPartial))), describeKeys(fullKeys));
    // Whole stores are compared, not only the items that changed, so a leftover entry of the base
    // or a missing one shows up as well.
    QCOMPARE(readStore(dataStoreName(kPartial)), readStore(dataStoreName(kFull)));
}

void TestKLocalConfigUpdate::failedStoreWriteReachesTheTask()
{
    const Version before = parseVersion({"m101:a"});
    QVERIFY(storeFull(kPartial, fullDocument(before)));
    // A key longer than the store takes (511 bytes): the merge accepts it, the store's
    // write transaction fails.
    Version after = before;
    Item added;
    added.id = QStringLiteral("102");
    added.hasKey = true;
    added.key = QString(600, QLatin1Char('k'));
    added.attrs = QStringLiteral("a102");
    added.value = QStringLiteral("v102");
    after.modules.insert(added.id, added);
    const QSharedPointer<KRequestContext> context = contextFor(kPartial);
    // Marks this run, so that the search for the event below cannot pick up one sent by another
    // update.
    context->workflowId = 424242;
    ResolveError error;
    context->diffResult = mergeDiffConfig(diffDocument(before, after), kPartial, error);
    QVERIFY2(error.passed(), qPrintable(error.message));

    KLocalConfigPartialUpdateTask task(context);
    QCOMPARE(runTask(task), KPellixTask::Fatal);
    // runTask answers Fatal for a timeout too; the result and the error code show that the task
    // did end, and with the store's own error.
    QCOMPARE(task.result(), KLocalDataUpdateTask::Failure);
    const int badValueSize = -30781;  // LMDB's MDB_BAD_VALSIZE
    QCOMPARE(task.errorCode(), badValueSize);
    // Nothing of the write was applied, and the shared-data object is free again.
    QVERIFY(!readStore(dataStoreName(kPartial)).contains(QStringLiteral("102/md5")));
    QCOMPARE(describeKeys(readStore(keyIndexStoreName(kPartial))), QStringLiteral("a=101"));
    // An object left taken would make later updates of this project be refused, as the next test
    // shows with one it takes itself.
    QVERIFY(!applib::pellixSharedData(QString::number(kPartial))->isTaken());

    QJsonObject event;
    // The event may arrive after the task has finished, so the list is searched anew at each poll,
    // for up to ten seconds. The match is copied out for the checks that follow.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&event] {
            for (const QJsonObject& e : wftest::events(QStringLiteral("kpellix_localupdate"))) {
                if (e.value(QStringLiteral("workflow_id")).toString() == QLatin1String("424242")) {
                    event = e;
                    return true;
                }
            }
            return false;
        }(),
        10000);
    QCOMPARE(event.value(QStringLiteral("update_method")).toString(),
             QStringLiteral("PartialUpdate"));
    QCOMPARE(event.value(QStringLiteral("result")).toString(), QStringLiteral("Failure"));
    QCOMPARE(event.value(QStringLiteral("errorcode")).toString(), QString::number(badValueSize));
}

void TestKLocalConfigUpdate::refusedWriteEndsTheWorkflow_data()
{
    QTest::addColumn<bool>("closeStore");  // else the shared-data object is taken
    QTest::newRow("shared-data object taken") << false;
    QTest::newRow("no store service") << true;
}

void TestKLocalConfigUpdate::refusedWriteEndsTheWorkflow()
{
    QFETCH(bool, closeStore);
    // A project that no other test writes to, so its key index can be expected to be empty at the
    // end.
    const qint64 projectId = 73;
    const QSharedPointer<KRequestContext> context = contextFor(projectId);
    ResolveError error;
    context->fullResult = resolveFullConfig(
        KJsonIndex(
            QJsonDocument(fullDocument(parseVersion({"m101:a"}))).toJson(QJsonDocument::Compact)),
        projectId, error);
    QVERIFY(error.passed());
    auto task = QSharedPointer<KLocalConfigFullUpdateTask>::create(context);
    auto workflow =
        QSharedPointer<KRequestWorkflow>::create(KRequestWorkflow::ScheduledRequest, task, context);
    // Counters rather than flags, so that a callback called twice would be noticed.
    int errors = 0;
    int outcomes = 0;
    workflow->setErrorCallback([&errors](const RequestWorkflowError&) { ++errors; });
    workflow->setOutcomeCallback([&outcomes](const RequestWorkflowOutcome&) { ++outcomes; });
    QSignalSpy finished(workflow.data(), &KPellixWorkflow::finished);

    QSharedPointer<applib::KIPellixSharedData> shared =
        applib::pellixSharedData(QString::number(projectId));
    QVERIFY(shared);
    // Fetched before the store is closed, since it is needed to open the same directory again.
    const QString storeDir = khosttest::runtime().storeDir();
    if (closeStore) {
        khosttest::runtime().store().close();
        QVERIFY(!runlib::kcc::service());
    } else {
        // Takes the object in the task's place, so that the task finds it in use; endWrite() below
        // gives it back.
        QVERIFY(shared->take(-1));
    }
    workflow->start();
    // The outcome is kept and checked only after the store or the shared object has been restored.
    // A failing QVERIFY returns at once and would leave the following tests with a closed store or
    // a taken object.
    const bool ended = finished.count() == 1 || finished.wait(10000);
    if (closeStore) {
        QVERIFY(khosttest::runtime().store().open(storeDir));
    } else {
        shared->endWrite();
    }
    QVERIFY(ended);
    QCOMPARE(task->status(), KPellixTask::Fatal);
    QCOMPARE(task->result(), KLocalDataUpdateTask::Failure);
    // The write was refused before the store could report an error, so there is no code, unlike
    // the -30781 of a failed transaction.
    QCOMPARE(task->errorCode(), 0);
    QCOMPARE(errors, 1);
    QCOMPARE(outcomes, 0);
    // The lock is given back when the workflow ends, not only when it is destroyed.
    QVERIFY(!workflow->holdsLock());
    // A second handle on the project's semaphore. Getting it while the workflow object is still
    // alive proves the release; it is unlocked again so that the next row can start.
    KPellixSemaphoare lock(QByteArray("kpx_request_semaphore_73"));
    QVERIFY(lock.tryLock());
    lock.unlock();
    // Read after the store is open again and its writes are done, so a write that had only been
    // delayed would be seen.
    QVERIFY(readStore(keyIndexStoreName(projectId)).isEmpty());
    QVERIFY(wftest::logMessages().contains(
        QStringLiteral("error: projectId: 73, local data write refused")));
}

KPELLIX_HOST_TEST_MAIN(TestKLocalConfigUpdate)

#include "tst_klocalconfigupdate.moc"
