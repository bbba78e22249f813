// KConfigWatcher in a host that runs the real library (libkpellix.so through dlopen)
// against the real kpellix-server on 127.0.0.1: each published version reaches the store
// through a push message and a difference download, and the watcher's functions see it.
#include "khosttestmain.h"
#include "khosttestruntime.h"
#include "kserverprocess.h"
#include "kstoredids.h"

#include <khost/configuration/kconfigreader.h>
#include <khost/configuration/kconfigwatcher.h>
#include <khost/configuration/kdatachangenotifier.h>
#include <khost/hostruntime.h>
#include <kpellix/kpellixmanager.h>
#include <runlib/kcc.h>

#include <dlfcn.h>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QThread>
#include <atomic>
#include <memory>

using khost::KConfigReader;
using khost::KConfigWatcher;
using Value = std::optional<QString>;

namespace {

constexpr qint64 kProject = 60;

// Module 1001 carries the key "feature.mode", 1002 "banner.text", 1003 "limit".
QByteArray source(const QString& mode, const QString& limit)
{
    const QJsonObject modules{
        {"1001", QJsonObject{{"attrs", "switch"}, {"value", mode}, {"key", "feature.mode"}}},
        {"1002", QJsonObject{{"attrs", "banner"}, {"value", "Welcome"}, {"key", "banner.text"}}},
        {"1003", QJsonObject{{"attrs", "limit"}, {"value", limit}, {"key", "limit"}}}};
    return QJsonDocument(QJsonObject{{"modules", modules}, {"module_groups", QJsonObject()}})
        .toJson();
}

QJsonObject item(const char* attrs, const char* value, const char* key = nullptr)
{
    QJsonObject object{{"attrs", attrs}, {"value", value}};
    if (key) {
        object.insert("key", key);
    }
    return object;
}

QByteArray document(const QList<QPair<const char*, QJsonObject>>& items)
{
    QJsonObject modules;
    for (const auto& entry : items) {
        modules.insert(QLatin1String(entry.first), entry.second);
    }
    return QJsonDocument(QJsonObject{{"modules", modules}, {"module_groups", QJsonObject()}})
        .toJson();
}

struct ModuleCalls
{
    QList<QPair<qint64, qint64>> calls;
};

// A receiver subscribed to the library directly, with a slot text.
class RawReceiver : public QObject
{
    Q_OBJECT
public:
    int calls = 0;
public slots:
    void onModule(qint64, qint64) { ++calls; }
};

struct KeyCall
{
    Value oldValue;
    Value newValue;
};

}  // namespace

#define APPLY(text)                       \
    do {                                  \
        publishAndApply(text);            \
        if (QTest::currentTestFailed()) { \
            return;                       \
        }                                 \
    } while (false)

class TestKConfigWatcher : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void refusedSubscriptions();
    void moduleFunctionsOncePerRealChange();
    void keyFunctionsSeeOldAndNewValues();
    void keyMovedWithinOneDifference();
    void endingASubscriptionKeepsDirectReceivers();
    void contextInAnotherThreadDestroyedWhileChangesArrive();
    void itemsLeavingTheIdsListAreChanges();

private:
    // Publishes `source` as the next version, pushes its message to the library and
    // waits until the store holds that version. Check QTest::currentTestFailed() after.
    void publishAndApply(const QByteArray& source);

    KServerProcess m_server;
    void* m_library = nullptr;
    KPellixManager* m_manager = nullptr;
    DeletePellixManagerFn m_delete = nullptr;
    std::unique_ptr<KConfigWatcher> m_watcher;
    int m_messageId = 0;
    QObject m_keyContext;
    QList<KeyCall> m_banner;
    QList<KeyCall> m_limit;
    QList<KeyCall> m_fresh;
};

void TestKConfigWatcher::initTestCase()
{
    QVERIFY(m_server.addVersions(kProject, {source(QStringLiteral("on"), QStringLiteral("10"))}));
    QVERIFY(m_server.start(true));
    khosttest::runtime().setDomainUrl(QStringLiteral("office_config_cdn"), m_server.baseUrl());
    khosttest::runtime().setDomainUrl(QStringLiteral("office_config_api"), m_server.baseUrl());
    QVERIFY(runlib::kcc::flushWrite(QStringLiteral("zavazezaz/common/vane_switch"),
                                    QStringLiteral("{\"kpellix\":[60]}")));

    m_library = dlopen(qPrintable(qEnvironmentVariable("KPELLIX_LIB_DIR") +
                                  QStringLiteral("/" KPELLIX_TEST_LIBRARY_FILE)),
                       RTLD_NOW | RTLD_LOCAL);
    QVERIFY2(m_library, dlerror());
    auto create = reinterpret_cast<CreatePellixManagerFn>(dlsym(m_library, "createPellixManager"));
    m_delete = reinterpret_cast<DeletePellixManagerFn>(dlsym(m_library, "deletePellixManager"));
    QVERIFY(create && m_delete);
    m_manager = create();
    m_manager->start();
    m_watcher.reset(new KConfigWatcher(m_manager));
    const KConfigReader reader(kProject);
    QTRY_COMPARE_WITH_TIMEOUT(reader.text(QStringLiteral("feature.mode")), QStringLiteral("on"),
                              20000);
}

void TestKConfigWatcher::cleanupTestCase()
{
    m_watcher.reset();
    if (m_delete) {
        // As QCoreApplication::quit() would: the manager's stop() runs, then it is deleted.
        QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit",
                                  Qt::DirectConnection);
        m_delete();
    }
    m_server.stop();
}

void TestKConfigWatcher::publishAndApply(const QByteArray& text)
{
    const qint64 version = m_server.publish(text, kProject);
    QVERIFY(version > 0);
    KPellixRawMessage message;
    message.attributes["action"] = "pellix_cmd";
    message.data =
        QJsonDocument(QJsonObject{{"op", 2},
                                  {"id", ++m_messageId},
                                  {"data", QJsonObject{{"pid", kProject}, {"ver", version}}}})
            .toJson(QJsonDocument::Compact);
    m_manager->handleMessage(message);
    runlib::kcc::ReadOptions options;
    options.store = QStringLiteral("kpx_60_data");
    QTRY_COMPARE_WITH_TIMEOUT(
        runlib::kcc::flushRead(QStringLiteral("config/ver"), QVariant(), options).toString(),
        QString::number(version), 20000);
}

void TestKConfigWatcher::refusedSubscriptions()
{
    QObject context;
    const auto onModule = [](qint64, qint64) {};
    const auto onKey = [](const Value&, const Value&) {};
    QCOMPARE(m_watcher->subscribeModule(kProject, 0, &context, onModule), 0);
    QCOMPARE(m_watcher->subscribeModule(0, 1001, &context, onModule), 0);
    QCOMPARE(m_watcher->subscribeModule(kProject, 1001, nullptr, onModule), 0);
    QCOMPARE(m_watcher->subscribeModule(kProject, 1001, &context, KConfigWatcher::ModuleHandler()),
             0);
    QCOMPARE(KConfigWatcher(nullptr).subscribeModule(kProject, 1001, &context, onModule), 0);
    QCOMPARE(m_watcher->subscribeKey(kProject, QString(), &context, onKey), 0);
    QCOMPARE(m_watcher->subscribeKey(kProject, QStringLiteral("limit"), nullptr, onKey), 0);
    // Without a manager key subscriptions still work.
    QVERIFY(KConfigWatcher(nullptr).subscribeKey(kProject, QStringLiteral("limit"), &context,
                                                 onKey) > 0);
}

void TestKConfigWatcher::moduleFunctionsOncePerRealChange()
{
    ModuleCalls first;
    ModuleCalls second;
    ModuleCalls sentinel;  // module 1003, changed by every version below
    auto firstContext = std::make_unique<QObject>();
    QObject secondContext;
    QObject sentinelContext;
    const int firstHandle = m_watcher->subscribeModule(kProject, 1001, firstContext.get(),
                                                       [&first](qint64 p, qint64 m) {
                                                           first.calls.append({p, m});
                                                       });
    const int secondHandle =
        m_watcher->subscribeModule(kProject, 1001, &secondContext, [&second](qint64 p, qint64 m) {
            second.calls.append({p, m});
        });
    QVERIFY(m_watcher->subscribeModule(kProject, 1003, &sentinelContext,
                                       [&sentinel](qint64 p, qint64 m) {
                                           sentinel.calls.append({p, m});
                                       }) > 0);
    QVERIFY(firstHandle > 0 && secondHandle > firstHandle);

    // The library signals a fresh subscription at once; the data is what the watcher
    // saw when subscribing, so nothing is called.
    QTest::qWait(300);
    QVERIFY(first.calls.isEmpty());
    QVERIFY(second.calls.isEmpty());

    // A real change of 1001: each subscriber once, with project and module.
    APPLY(source(QStringLiteral("off"), QStringLiteral("11")));
    QTRY_COMPARE_WITH_TIMEOUT(first.calls.size(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(second.calls.size(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(sentinel.calls.size(), 1, 10000);
    QCOMPARE(first.calls.at(0), qMakePair(kProject, qint64(1001)));

    // A version that leaves 1001 alone: nobody of 1001 is called.
    APPLY(source(QStringLiteral("off"), QStringLiteral("12")));
    QTRY_COMPARE_WITH_TIMEOUT(sentinel.calls.size(), 2, 10000);
    QTest::qWait(300);
    QCOMPARE(first.calls.size(), 1);
    QCOMPARE(second.calls.size(), 1);

    // The first context ends: its function is never called again, the second's still is.
    firstContext.reset();
    APPLY(source(QStringLiteral("auto"), QStringLiteral("13")));
    QTRY_COMPARE_WITH_TIMEOUT(second.calls.size(), 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(sentinel.calls.size(), 3, 10000);
    QTest::qWait(300);
    QCOMPARE(first.calls.size(), 1);

    // Unsubscribing the second ends its calls; the sentinel of another module goes on,
    // and a new subscriber of 1001 is served again.
    m_watcher->unsubscribe(secondHandle);
    m_watcher->unsubscribe(secondHandle);  // twice is harmless
    ModuleCalls third;
    QObject thirdContext;
    QVERIFY(m_watcher->subscribeModule(kProject, 1001, &thirdContext, [&third](qint64 p, qint64 m) {
        third.calls.append({p, m});
    }) > 0);
    APPLY(source(QStringLiteral("on"), QStringLiteral("14")));
    QTRY_COMPARE_WITH_TIMEOUT(sentinel.calls.size(), 4, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(third.calls.size(), 1, 10000);
    QTest::qWait(300);
    QCOMPARE(second.calls.size(), 2);
    QCOMPARE(first.calls.size(), 1);
}

void TestKConfigWatcher::keyFunctionsSeeOldAndNewValues()
{
    const KConfigReader reader(kProject);
    QCOMPARE(reader.idOfKey(QStringLiteral("banner.text")), std::optional<qint64>(1002));
    // The subscriptions stay for the next test function.
    QObject& context = m_keyContext;
    QVERIFY(m_watcher->subscribeKey(kProject, QStringLiteral("banner.text"), &context,
                                    [this](const Value& o, const Value& n) {
                                        m_banner.append({o, n});
                                    }) > 0);
    QVERIFY(m_watcher->subscribeKey(kProject, QStringLiteral("limit"), &context,
                                    [this](const Value& o, const Value& n) {
                                        m_limit.append({o, n});
                                    }) > 0);
    // A key no item has yet.
    QVERIFY(m_watcher->subscribeKey(kProject, QStringLiteral("feature.new"), &context,
                                    [this](const Value& o, const Value& n) {
                                        m_fresh.append({o, n});
                                    }) > 0);

    // A difference that changes only 1003: the banner's function is not called.
    APPLY(document({{"1001", item("switch", "on", "feature.mode")},
                    {"1002", item("banner", "Welcome", "banner.text")},
                    {"1003", item("limit", "20", "limit")}}));
    QTRY_COMPARE_WITH_TIMEOUT(m_limit.size(), 1, 10000);
    QCOMPARE(m_limit.at(0).oldValue, Value(QStringLiteral("14")));
    QCOMPARE(m_limit.at(0).newValue, Value(QStringLiteral("20")));
    QTest::qWait(300);
    QVERIFY(m_banner.isEmpty());
    QVERIFY(m_fresh.isEmpty());

    // The banner item gets a new value under its key.
    APPLY(document({{"1001", item("switch", "on", "feature.mode")},
                    {"1002", item("banner", "Hi", "banner.text")},
                    {"1003", item("limit", "20", "limit")}}));
    QTRY_COMPARE_WITH_TIMEOUT(m_banner.size(), 1, 10000);
    QCOMPARE(m_banner.at(0).oldValue, Value(QStringLiteral("Welcome")));
    QCOMPARE(m_banner.at(0).newValue, Value(QStringLiteral("Hi")));

    // The item of a key leaves the configuration while a new item brings a key: the old
    // value to nothing, nothing to the new value.
    APPLY(document({{"1001", item("switch", "on", "feature.mode")},
                    {"1002", item("banner", "Hi", "banner.text")},
                    {"1005", item("flag", "true", "feature.new")}}));
    QTRY_COMPARE_WITH_TIMEOUT(m_limit.size(), 2, 10000);
    QCOMPARE(m_limit.at(1).oldValue, Value(QStringLiteral("20")));
    QCOMPARE(m_limit.at(1).newValue, std::nullopt);
    QTRY_COMPARE_WITH_TIMEOUT(m_fresh.size(), 1, 10000);
    QCOMPARE(m_fresh.at(0).oldValue, std::nullopt);
    QCOMPARE(m_fresh.at(0).newValue, Value(QStringLiteral("true")));
    QVERIFY(reader.boolean(QStringLiteral("feature.new")));
    QCOMPARE(reader.idOfKey(QStringLiteral("limit")), std::nullopt);

    // The key moves in two differences: 1002 drops it (its value stays), then the new
    // item 1004 takes it. By-key reads and the function follow it to 1004.
    APPLY(document({{"1001", item("switch", "on", "feature.mode")},
                    {"1002", item("banner", "Hi")},
                    {"1005", item("flag", "true", "feature.new")}}));
    QTRY_COMPARE_WITH_TIMEOUT(m_banner.size(), 2, 10000);
    QCOMPARE(m_banner.at(1).oldValue, Value(QStringLiteral("Hi")));
    QCOMPARE(m_banner.at(1).newValue, std::nullopt);
    APPLY(document({{"1001", item("switch", "on", "feature.mode")},
                    {"1002", item("banner", "Hi")},
                    {"1004", item("banner", "Hello", "banner.text")},
                    {"1005", item("flag", "true", "feature.new")}}));
    QTRY_COMPARE_WITH_TIMEOUT(m_banner.size(), 3, 10000);
    QCOMPARE(m_banner.at(2).oldValue, std::nullopt);
    QCOMPARE(m_banner.at(2).newValue, Value(QStringLiteral("Hello")));
    QCOMPARE(reader.idOfKey(QStringLiteral("banner.text")), std::optional<qint64>(1004));
    QCOMPARE(reader.text(QStringLiteral("banner.text")), QStringLiteral("Hello"));
    QCOMPARE(reader.value(1002), Value(QStringLiteral("Hi")));
    QCOMPARE(m_fresh.size(), 1);
}

void TestKConfigWatcher::keyMovedWithinOneDifference()
{
    // One difference gives "banner.text" back to 1002 with a new value and drops 1004.
    const int before = m_banner.size();
    APPLY(document({{"1001", item("switch", "on", "feature.mode")},
                    {"1002", item("banner", "Hey", "banner.text")},
                    {"1005", item("flag", "true", "feature.new")}}));
    QTRY_COMPARE_WITH_TIMEOUT(m_banner.size(), before + 1, 10000);
    QCOMPARE(m_banner.last().oldValue, Value(QStringLiteral("Hello")));
    // The key moved to another item within one difference: the key index follows it.
    QCOMPARE(m_banner.last().newValue.value_or(QStringLiteral("(absent)")), QStringLiteral("Hey"));
    QCOMPARE(KConfigReader(kProject).idOfKey(QStringLiteral("banner.text")),
             std::optional<qint64>(1002));
}

void TestKConfigWatcher::endingASubscriptionKeepsDirectReceivers()
{
    // A component that uses the library's own subscription for module 1001, beside a
    // watcher subscription of the same module that comes and goes.
    RawReceiver raw;
    m_manager->subscribe(kProject, 1001, &raw, QStringLiteral("1onModule(qint64,qint64)"));
    QObject context;
    int watched = 0;
    const int handle = m_watcher->subscribeModule(kProject, 1001, &context,
                                                  [&watched](qint64, qint64) { ++watched; });
    QVERIFY(handle > 0);
    QTest::qWait(300);  // the library's subscribe job has connected both
    const int rawBefore = raw.calls;

    APPLY(document({{"1001", item("switch", "night", "feature.mode")},
                    {"1002", item("banner", "Hey", "banner.text")},
                    {"1005", item("flag", "true", "feature.new")}}));
    QTRY_COMPARE_WITH_TIMEOUT(watched, 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(raw.calls, rawBefore + 1, 10000);

    // The watcher's subscription ends; the library's subscription of the module, and the
    // direct receiver on it, go on.
    m_watcher->unsubscribe(handle);
    APPLY(document({{"1001", item("switch", "day", "feature.mode")},
                    {"1002", item("banner", "Hey", "banner.text")},
                    {"1005", item("flag", "true", "feature.new")}}));
    QTRY_COMPARE_WITH_TIMEOUT(raw.calls, rawBefore + 2, 10000);
    QCOMPARE(watched, 1);
}

void TestKConfigWatcher::contextInAnotherThreadDestroyedWhileChangesArrive()
{
    // A project the library does not manage: only this test writes it, straight into the
    // store, and tells the host's readers as a write of this process would.
    constexpr qint64 project = 77;
    const auto put = [](const char* store, const QString& key, const QString& value) {
        runlib::kcc::WriteOptions options;
        options.store = QStringLiteral("kpx_%1_%2").arg(project).arg(QLatin1String(store));
        return runlib::kcc::flushWrite(key, value, {}, {}, options);
    };
    QVERIFY(put("data", QStringLiteral("7/md5"), QStringLiteral("md5-7")));
    QVERIFY(put("id_key", QStringLiteral("race.key"), QStringLiteral("7")));
    QVERIFY(khosttest::storeIdsList(project, {7}));
    int version = 0;
    const auto change = [&put, &version]() {
        ++version;
        const bool written = put("data", QStringLiteral("7/value"), QString::number(version));
        khost::KDataChangeNotifier::notify(project);
        return written;
    };
    QVERIFY(change());
    QCOMPARE(KConfigReader(project).valueOfKey(QStringLiteral("race.key")),
             Value(QStringLiteral("1")));

    QThread thread;
    thread.start();
    QObject destroyer;  // destroys contexts in their own thread
    destroyer.moveToThread(&thread);
    const auto stopThread = qScopeGuard([&thread]() {
        thread.quit();
        thread.wait(10000);
    });
    std::atomic<int> calls{0};
    std::atomic<int> callsInWrongThread{0};
    std::atomic<int> steadyLast{0};
    std::atomic<int> destroyed{0};
    const auto subscribe = [this, &thread, &calls, &callsInWrongThread](QObject* context,
                                                                        std::atomic<int>* last) {
        return m_watcher->subscribeKey(
            project, QStringLiteral("race.key"), context,
            [&thread, &calls, &callsInWrongThread, last](const Value&, const Value& now) {
                if (QThread::currentThread() != &thread) {
                    ++callsInWrongThread;
                }
                ++calls;
                if (last) {
                    *last = now.value_or(QString()).toInt();
                }
            });
    };
    const auto destroyInItsThread = [&destroyer, &destroyed](QObject* context, int pauseUs) {
        QMetaObject::invokeMethod(&destroyer, [context, pauseUs, &destroyed]() {
            QThread::usleep(static_cast<unsigned long>(pauseUs));
            delete context;
            ++destroyed;
        });
    };

    // A context that stays: every change reaches it, in its own thread.
    auto* steady = new QObject;
    steady->moveToThread(&thread);
    QVERIFY(subscribe(steady, &steadyLast) > 0);
    QVERIFY(change());
    QTRY_COMPARE_WITH_TIMEOUT(steadyLast.load(), version, 10000);

    // Contexts destroyed in their thread after a short, varying pause while this thread
    // keeps sending them calls. A call posted to a dying context is a use after free
    // (the sanitizer builds report it); none may run in another thread.
    int contexts = 0;
    QElapsedTimer clock;
    clock.start();
    for (int round = 0; round < 150 && clock.elapsed() < 5000; ++round) {
        auto* context = new QObject;
        context->moveToThread(&thread);
        QVERIFY(subscribe(context, nullptr) > 0);
        ++contexts;
        destroyInItsThread(context, (round % 8) * 150);
        for (int i = 0; i < 4; ++i) {
            QVERIFY(change());
            QCoreApplication::processEvents();
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(destroyed.load(), contexts, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(steadyLast.load(), version, 10000);

    // With every context gone the subscriptions end: a further change calls nothing.
    destroyInItsThread(steady, 0);
    QTRY_COMPARE_WITH_TIMEOUT(destroyed.load(), contexts + 1, 10000);
    QTest::qWait(200);  // the watcher learns of the last context's end
    const int before = calls.load();
    QVERIFY(change());
    QTest::qWait(300);
    QCOMPARE(calls.load(), before);
    QCOMPARE(callsInWrongThread.load(), 0);
}

void TestKConfigWatcher::itemsLeavingTheIdsListAreChanges()
{
    // A project the library does not manage, written as a sync writes it; the ids list
    // then changes as a new ids answer or a filter change would change it.
    constexpr qint64 project = 78;
    runlib::kcc::WriteOptions options;
    options.store = QStringLiteral("kpx_78_data");
    QVERIFY(
        runlib::kcc::flushWrite(QStringLiteral("8/md5"), QStringLiteral("m8"), {}, {}, options));
    QVERIFY(runlib::kcc::flushWrite(QStringLiteral("8/value"), QStringLiteral("eight"), {}, {},
                                    options));
    QVERIFY(runlib::kcc::flushWrite(QStringLiteral("config/ver"), QStringLiteral("1"), {}, {},
                                    options));
    options.store = QStringLiteral("kpx_78_id_key");
    QVERIFY(runlib::kcc::flushWrite(QStringLiteral("k8"), QStringLiteral("8"), {}, {}, options));
    QVERIFY(khosttest::storeIdsList(project, {8}));

    QObject context;
    int moduleCalls = 0;
    QList<KeyCall> keyCalls;
    QVERIFY(m_watcher->subscribeModule(project, 8, &context,
                                       [&moduleCalls](qint64, qint64) { ++moduleCalls; }) > 0);
    QVERIFY(m_watcher->subscribeKey(project, QStringLiteral("k8"), &context,
                                    [&keyCalls](const Value& o, const Value& n) {
                                        keyCalls.append({o, n});
                                    }) > 0);

    QVERIFY(khosttest::storeIdsList(project, {9}));
    QTRY_COMPARE_WITH_TIMEOUT(keyCalls.size(), 1, 10000);
    QCOMPARE(keyCalls.at(0).oldValue, Value(QStringLiteral("eight")));
    QCOMPARE(keyCalls.at(0).newValue, std::nullopt);
    QTRY_COMPARE_WITH_TIMEOUT(moduleCalls, 1, 10000);

    QVERIFY(khosttest::storeIdsList(project, {8, 9}));
    QTRY_COMPARE_WITH_TIMEOUT(keyCalls.size(), 2, 10000);
    QCOMPARE(keyCalls.at(1).oldValue, std::nullopt);
    QCOMPARE(keyCalls.at(1).newValue, Value(QStringLiteral("eight")));
    QTRY_COMPARE_WITH_TIMEOUT(moduleCalls, 2, 10000);

    // A new list that leaves the item on it is no change.
    QVERIFY(khosttest::storeIdsList(project, {8}));
    QTest::qWait(300);
    QCOMPARE(keyCalls.size(), 2);
    QCOMPARE(moduleCalls, 2);
}

KPELLIX_HOST_TEST_MAIN(TestKConfigWatcher)
#include "tst_kconfigwatcher.moc"
