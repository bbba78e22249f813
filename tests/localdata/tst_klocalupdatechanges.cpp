// The clash guard of a configuration write, below the service (which refuses such
// documents at publish): documents whose translations are stored under keys of the items
// ("<locale>/<placeholder>" against "<id>/value") or of the store's counters
// ("i18n/<placeholder>" against "i18n/count"), resolved and written by the real update
// tasks into the real LMDB store of a temporary host home. The item entries and the
// counters stay, each clashing translation entry is skipped with one warning, the other
// translations are stored.
#include "khosttestmain.h"
#include "khosttestruntime.h"

#include "json/kjsonindex.h"
#include "localdata/klocalconfigfullupdatetask.h"
#include "localdata/klocalconfigpartialupdatetask.h"
#include "localdata/kstorenames.h"
#include "resolve/kdiffconfigmerger.h"
#include "resolve/kfullconfigresolver.h"
#include "resolve/kitemdigest.h"
#include "workflow/krequestcontext.h"

#include <khost/hostruntime.h>
#include <runlib/kcc.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSignalSpy>
#include <QtTest>

namespace {

const qint64 kProject = 74;
const quint64 kVersion = 5;

QMutex g_warningsMutex;
QStringList g_warnings;

QStringList warnings()
{
    QMutexLocker locker(&g_warningsMutex);
    return g_warnings;
}

struct Item
{
    const char* id;
    const char* attrs;
    const char* value;
    const char* key;
};

const Item kItems[] = {{"1001", "switch", "on", "feature.dark_mode"},
                       {"1002", "banner", "Welcome", "banner.text"},
                       {"1003", "limit", "", "limit.max"},
                       {"1004", "legacy", "1", "legacy.flag"}};

qint64 itemBytes()
{
    qint64 bytes = 0;
    for (const Item& item : kItems)
        bytes += qstrlen(item.attrs) + qstrlen(item.value) + qstrlen(item.key);
    return bytes;
}

// The i18n array of a full document: {placeholder: {locale: text}}.
QJsonArray i18nEntries(const QJsonObject& translations)
{
    QJsonArray entries;
    for (auto it = translations.constBegin(); it != translations.constEnd(); ++it)
        entries.append(QJsonObject{{"placeholder", it.key()}, {"translation", it.value()}});
    return entries;
}

int translationCount(const QJsonObject& translations)
{
    int count = 0;
    for (const QJsonValue& locales : translations)
        count += locales.toObject().size();
    return count;
}

// A full document of the three items with `translations`, its verification block as the
// service writes it.
QByteArray fullDocument(const QJsonObject& translations)
{
    QJsonObject modules;
    for (const Item& item : kItems) {
        modules.insert(
            QLatin1String(item.id),
            QJsonObject{{"attrs", item.attrs},
                        {"value", item.value},
                        {"key", item.key},
                        {"md5", itemDigest(QLatin1String(item.id), QLatin1String(item.attrs),
                                           QLatin1String(item.value))}});
    }
    const QJsonArray entries = i18nEntries(translations);
    const QJsonObject verification{
        {"m_count", modules.size()},
        {"mg_count", 0},
        {"total_bytes", double(itemBytes())},
        {"i18n_count", translationCount(translations)},
        {"i18n_total_bytes", double(QJsonDocument(entries).toJson(QJsonDocument::Compact).size())}};
    return QJsonDocument(QJsonObject{{"verification", verification},
                                     {"modules", modules},
                                     {"module_groups", QJsonObject()},
                                     {"i18n", entries}})
        .toJson(QJsonDocument::Compact);
}

// A difference that changes no item and adds `translations` to what is stored
// (`storedCount` translations of `storedBytes` bytes).
QJsonObject differenceAdding(const QJsonObject& translations, int storedCount, qint64 storedBytes)
{
    QJsonObject added;
    for (auto it = translations.constBegin(); it != translations.constEnd(); ++it)
        added.insert(it.key(), QJsonObject{{"translation", it.value()}});
    const qint64 addedBytes = QJsonDocument(i18nEntries(translations)).toJson().size();
    const QJsonObject verification{{"m_count", int(std::size(kItems))},
                                   {"mg_count", 0},
                                   {"total_bytes", double(itemBytes())},
                                   {"change_bytes", 0},
                                   {"i18n_count", storedCount + translationCount(translations)},
                                   {"i18n_total_bytes", double(storedBytes + addedBytes)},
                                   {"i18n_change_bytes", double(addedBytes)}};
    return QJsonObject{{"verification", verification}, {"i18n", QJsonObject{{"added", added}}}};
}

QSharedPointer<KRequestContext> context()
{
    auto context = QSharedPointer<KRequestContext>::create();
    context->projectId = kProject;
    context->probeResponse.version = kVersion;
    return context;
}

// Runs one task as the runner would (start, then its completion through the event loop).
KPellixTask::TaskExecStatus runTask(KPellixTask& task)
{
    QSignalSpy finished(&task, &KPellixTask::finished);
    task.start();
    if (finished.isEmpty() && !finished.wait(10000))
        return KPellixTask::Fatal;
    return finished.count() == 1 ? task.status() : KPellixTask::Fatal;
}

QVariantMap storedData()
{
    khosttest::runtime().waitForStoreWrites();
    QVariantMap entries;
    khosttest::runtime().readStore(dataStoreName(kProject), entries);
    return entries;
}

}  // namespace

class TestKLocalUpdateChanges : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void clashingTranslationsAreSkipped_data();
    void clashingTranslationsAreSkipped();
    void differenceOntoStoredTextIsRefused();

private:
    bool storeBase();
};

// The version the rows start from: the three items without translations.
bool TestKLocalUpdateChanges::storeBase()
{
    const QSharedPointer<KRequestContext> base = context();
    ResolveError error;
    base->fullResult = resolveFullConfig(KJsonIndex(fullDocument({})), kProject, error);
    if (!error.passed())
        return false;
    KLocalConfigFullUpdateTask task(base);
    return runTask(task) == KPellixTask::Success;
}

void TestKLocalUpdateChanges::initTestCase()
{
    // In place before the first store-name evaluation of this process.
    QVERIFY(runlib::kcc::flushWrite(QStringLiteral("zavazezaz/common/vane_switch"),
                                    QStringLiteral("{\"kpellix\":[74]}")));
    QCOMPARE(dataStoreName(kProject), QStringLiteral("kpx_74_data"));
    khosttest::runtime().setLogObserver([](bool warning, const QString& message) {
        if (warning) {
            QMutexLocker locker(&g_warningsMutex);
            g_warnings << message;
        }
    });
}

void TestKLocalUpdateChanges::cleanupTestCase()
{
    khosttest::runtime().setLogObserver({});
}

void TestKLocalUpdateChanges::clashingTranslationsAreSkipped_data()
{
    // Translations of the full document; with `viaDifference` the full document holds
    // none and a difference adds them to the stored version.
    QTest::addColumn<QJsonObject>("translations");
    QTest::addColumn<bool>("viaDifference");
    // Stored entries that must hold the item's or the counter's own value ("@md5:<id>":
    // the item's digest; "@count": the number of translations declared).
    QTest::addColumn<QVariantMap>("kept");
    // Translation entries that do not clash and are stored.
    QTest::addColumn<QVariantMap>("translated");
    // The entries named in a warning, each exactly once; no other clash is named.
    QTest::addColumn<QStringList>("skipped");

    QTest::newRow("translation locale named like an item id")
        << QJsonObject{{"value", QJsonObject{{"1001", "EVIL"}, {"en", "fine"}}}} << false
        << QVariantMap{{"1001/value", "on"}} << QVariantMap{{"en/value", "fine"}}
        << QStringList{"1001/value"};
    QTest::newRow("translation locales named like the attrs of two items")
        << QJsonObject{{"attrs", QJsonObject{{"1001", "x"}, {"1002", "y"}, {"de", "z"}}}} << false
        << QVariantMap{{"1001/attrs", "switch"}, {"1002/attrs", "banner"}}
        << QVariantMap{{"de/attrs", "z"}} << QStringList{"1001/attrs", "1002/attrs"};
    // A stored item's empty value is no stored text: the difference may add a translation
    // there, and only the stored item's digest tells that the key is the item's.
    QTest::newRow("translation locale named like a stored item id, through a difference")
        << QJsonObject{{"value", QJsonObject{{"1003", "EVIL"}, {"fr", "un"}}}} << true
        << QVariantMap{{"1003/md5", "@md5:1003"}} << QVariantMap{{"fr/value", "un"}}
        << QStringList{"1003/value"};
    QTest::newRow("translation placeholder named count")
        << QJsonObject{{"count", QJsonObject{{"en", "many"}}},
                       {"title", QJsonObject{{"en", "Hello"}}}}
        << false << QVariantMap{{"i18n/count", "@count"}}
        << QVariantMap{{"en/count", "many"}, {"en/title", "Hello"}} << QStringList{"i18n/count"};
    QTest::newRow("translation named like the item length")
        << QJsonObject{{"len", QJsonObject{{"config", "1"}}}} << false
        << QVariantMap{{"config/len", QString::number(itemBytes())}} << QVariantMap()
        << QStringList{"config/len", "i18n/len"};
    QTest::newRow("translation named like the stored version")
        << QJsonObject{{"ver", QJsonObject{{"config", "999"}, {"app", "0.0.1"}}}} << false
        << QVariantMap{{"config/ver", QString::number(kVersion)}} << QVariantMap()
        << QStringList{"config/ver", "app/ver"};
    QTest::newRow("no clash") << QJsonObject{{"title", QJsonObject{{"en", "Hi"}, {"de", "Hallo"}}}}
                              << false << QVariantMap{{"1001/value", "on"}}
                              << QVariantMap{{"en/title", "Hi"}, {"de/title", "Hallo"}}
                              << QStringList();
}

void TestKLocalUpdateChanges::clashingTranslationsAreSkipped()
{
    QFETCH(QJsonObject, translations);
    QFETCH(bool, viaDifference);
    QFETCH(QVariantMap, kept);
    QFETCH(QVariantMap, translated);
    QFETCH(QStringList, skipped);

    // Each row starts from the same stored version.
    QVERIFY(storeBase());
    const QVariantMap before = storedData();
    {
        QMutexLocker locker(&g_warningsMutex);
        g_warnings.clear();
    }

    const QSharedPointer<KRequestContext> update = context();
    ResolveError error;
    if (viaDifference) {
        update->diffResult =
            mergeDiffConfig(differenceAdding(translations, before.value("i18n/count").toInt(),
                                             before.value("i18n/len").toLongLong()),
                            kProject, error);
        QVERIFY2(error.passed(), qPrintable(error.message));
        KLocalConfigPartialUpdateTask task(update);
        QCOMPARE(runTask(task), KPellixTask::Success);
    } else {
        update->fullResult =
            resolveFullConfig(KJsonIndex(fullDocument(translations)), kProject, error);
        QVERIFY2(error.passed(), qPrintable(error.message));
        KLocalConfigFullUpdateTask task(update);
        QCOMPARE(runTask(task), KPellixTask::Success);
    }
    const QVariantMap data = storedData();

    QCOMPARE(data.value(QStringLiteral("config/ver")).toString(), QString::number(kVersion));
    for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
        QString expected = it.value().toString();
        if (expected == QLatin1String("@count"))
            expected = QString::number(translationCount(translations));
        else if (expected.startsWith(QLatin1String("@md5:")))
            expected = before.value(expected.mid(5) + QStringLiteral("/md5")).toString();
        QVERIFY2(!expected.isEmpty(), qPrintable(it.key()));
        QCOMPARE(data.value(it.key()).toString(), expected);
    }
    for (auto it = translated.cbegin(); it != translated.cend(); ++it)
        QCOMPARE(data.value(it.key()).toString(), it.value().toString());
    // Every item entry is its item's own.
    for (const Item& item : kItems) {
        const QString id = QLatin1String(item.id);
        QCOMPARE(data.value(id + QStringLiteral("/attrs")).toString(), QLatin1String(item.attrs));
        QCOMPARE(data.value(id + QStringLiteral("/value")).toString(), QLatin1String(item.value));
        QCOMPARE(data.value(id + QStringLiteral("/md5")).toString(),
                 before.value(id + QStringLiteral("/md5")).toString());
    }

    const QStringList lines = warnings();
    for (const QString& key : skipped) {
        QCOMPARE(lines.filter(QStringLiteral("translation entry %1 clashes").arg(key)).size(), 1);
    }
    QCOMPARE(lines.filter(QStringLiteral("clashes with an item entry")).size(), skipped.size());
}

// A difference adding a translation where a stored item keeps a text of its own (its
// digest) never reaches the write: the merge refuses it and the store stays as it was.
void TestKLocalUpdateChanges::differenceOntoStoredTextIsRefused()
{
    QVERIFY(storeBase());
    const QVariantMap before = storedData();
    const qint64 storedBytes = before.value("i18n/len").toLongLong();
    // The same difference for another locale merges.
    ResolveError control;
    mergeDiffConfig(
        differenceAdding(QJsonObject{{"md5", QJsonObject{{"fr", "0"}}}}, 0, storedBytes), kProject,
        control);
    QVERIFY2(control.passed(), qPrintable(control.message));
    ResolveError error;
    mergeDiffConfig(
        differenceAdding(QJsonObject{{"md5", QJsonObject{{"1004", "0"}}}}, 0, storedBytes),
        kProject, error);
    QVERIFY2(!error.passed(), "a difference onto a stored item's digest merges");
    QCOMPARE(storedData(), before);
}

KPELLIX_HOST_TEST_MAIN(TestKLocalUpdateChanges)
#include "tst_klocalupdatechanges.moc"
