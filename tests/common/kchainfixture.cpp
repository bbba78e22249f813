#include "kchainfixture.h"

#include "project/knetworkmoduleloader.h"
#include "protocol/inetworkmanager.h"
#include "protocol/krequests.h"
#include "update/kidsupdatetask.h"
#include "update/kprobetask.h"
#include "update/kprobewithcondictionalidsupdatetask.h"
#include "workflow/krequestcontext.h"

#include <applib/applib.h>
#include <applib/kifiltermanager.h>
#include <khost/hostruntime.h>
#include <runlib/kcc.h>
#include "khosttestruntime.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

namespace chaintest {

namespace {

// Attrs and value of a source item: texts stay as they are, objects and arrays become
// their compact JSON text (as the server sends them).
QString itemText(const QJsonValue& value)
{
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    return value.toString();
}

QString scalarText(const QVariant& value)
{
    return value.toString();
}

bool numberOf(const QVariant& value, double& out)
{
    bool ok = false;
    out = value.toString().toDouble(&ok);
    return ok;
}

}  // namespace

ChainFixture::~ChainFixture()
{
    stop();
}

bool ChainFixture::start(int firstVersions, int timeoutMs)
{
    QList<QByteArray> versions;
    for (int v = 1; v <= firstVersions; ++v)
        versions << sampleSource(v);
    return start(versions, timeoutMs);
}

bool ChainFixture::start(const QList<QByteArray>& versions, int timeoutMs,
                         const QStringList& serverArgs)
{
    if (!m_server.addVersions(kProject, versions) ||
        !m_server.start(
            true, QStringList{QStringLiteral("--rescan-ms"), QStringLiteral("100")} + serverArgs))
        return false;

    // The URL templates and the master switch are read once per process: everything the
    // library reads at first use is in place before the first workflow is built.
    khost::HostConfig config = khosttest::runtime().config();
    config.timeoutMs = timeoutMs;
    config.connectTimeoutMs = timeoutMs;
    khosttest::runtime().setConfig(config);
    khosttest::runtime().setDomainUrl(QStringLiteral("office_config_cdn"), baseUrl());
    khosttest::runtime().setDomainUrl(QStringLiteral("office_config_api"), baseUrl());
    khosttest::runtime().setPluginDir(qEnvironmentVariable("KPELLIX_LIB_DIR"));
    khosttest::runtime().setFilters(kProject, filters());
    const QByteArray vane = R"({"kpellix":[60]})";
    return runlib::kcc::flushWrite(QStringLiteral("zavazezaz/common/vane_switch"),
                                   QString::fromUtf8(vane));
}

void ChainFixture::stop()
{
    m_server.stop();
}

QString ChainFixture::baseUrl() const
{
    return m_server.baseUrl();
}

QString ChainFixture::dataDir() const
{
    return m_server.dataDir();
}

int ChainFixture::adminPost(const QString& path, const QByteArray& body, QByteArray* reply)
{
    return m_server.adminPost(path, body, reply);
}

int ChainFixture::adminDelete(const QString& path)
{
    return m_server.adminDelete(path);
}

qint64 ChainFixture::publish(const QByteArray& source)
{
    return m_server.publish(source, kProject);
}

bool ChainFixture::armFault(const QJsonObject& fault)
{
    return adminPost(QStringLiteral("/admin/faults"),
                     QJsonDocument(fault).toJson(QJsonDocument::Compact)) == 200;
}

bool ChainFixture::clearFaults()
{
    return adminDelete(QStringLiteral("/admin/faults")) == 200;
}

RunResult ChainFixture::run(KRequestWorkflow::RequestType type, bool idsOnly)
{
    RunResult result;
    auto context = QSharedPointer<KRequestContext>::create();
    context->projectId = kProject;
    QSharedPointer<INetworkManager> network = createSharedNetworkManager();
    QSharedPointer<KPellixTask> first;
    if (idsOnly)
        first = QSharedPointer<KIdsUpdateTask>::create(context, network,
                                                       IdsRequestReason::MessageDriven);
    else if (type == KRequestWorkflow::FilterChange)
        first = QSharedPointer<KProbeTask>::create(context, network);
    else
        first = QSharedPointer<KProbeWithCondictionalIdsUpdateTask>::create(context, network);
    auto workflow = QSharedPointer<KRequestWorkflow>::create(type, first, context);
    workflow->setOutcomeCallback(
        [&result](const RequestWorkflowOutcome& outcome) { result.outcomes << outcome; });
    workflow->setErrorCallback(
        [&result](const RequestWorkflowError& error) { result.errors << error; });
    QSignalSpy finished(workflow.data(), &KPellixWorkflow::finished);
    // A local event loop that ends on finished() (or after 20 s): QTest::qWaitFor would
    // add up to 10 ms of sleep to every hand-over to the main thread.
    QEventLoop loop;
    QObject::connect(workflow.data(), &KPellixWorkflow::finished, &loop, &QEventLoop::quit,
                     Qt::QueuedConnection);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    QElapsedTimer timer;
    timer.start();
    workflow->start();
    if (finished.isEmpty())
        loop.exec();
    result.runMs = timer.nsecsElapsed() / 1e6;
    // Exactly one end, also after the events still queued have run.
    QCoreApplication::processEvents();
    result.finished = finished.count() == 1;
    result.trail = workflow->trail();
    result.context = context;
    return result;
}

QStringList ChainFixture::serverLog() const
{
    return m_server.requestLog();
}

QList<QJsonObject> ChainFixture::events(const QString& name)
{
    QList<QJsonObject> out;
    QFile file(khosttest::runtime().eventsFile());
    if (!file.open(QIODevice::ReadOnly))
        return out;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& line : lines) {
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (event.isEmpty())
            continue;
        if (name.isEmpty() || event.value(QStringLiteral("name")).toString() == name)
            out << event;
    }
    return out;
}

StoreSnapshot ChainFixture::snapshot()
{
    khosttest::runtime().waitForStoreWrites();
    StoreSnapshot out;
    for (const QString& store : {dataStore(), idsStore(), keyStore()}) {
        QVariantMap entries;
        khosttest::runtime().readStore(store, entries);
        out.insert(store, entries);
    }
    return out;
}

QVariantMap ChainFixture::filters()
{
    return QVariantMap{{QStringLiteral("lang"), QStringLiteral("en")},
                       {QStringLiteral("channel"), QStringLiteral("beta")},
                       {QStringLiteral("version"), 5}};
}

QByteArray sampleSource(int version)
{
    return KServerProcess::sampleSource(version, kProject);
}

QString itemDigest(const QString& id, const QString& attrs, const QString& value)
{
    const QJsonObject item{{QStringLiteral("attrs"), attrs}, {QStringLiteral("value"), value}};
    const QByteArray json = QJsonDocument(QJsonObject{{id, item}}).toJson(QJsonDocument::Compact);
    return QString::fromLatin1(QCryptographicHash::hash(json, QCryptographicHash::Md5).toHex())
        .mid(8, 16);
}

bool ruleHolds(const QJsonObject& rule, const QVariantMap& filters)
{
    if (rule.contains(QStringLiteral("all"))) {
        for (const QJsonValue& r : rule.value(QStringLiteral("all")).toArray())
            if (!ruleHolds(r.toObject(), filters))
                return false;
        return true;
    }
    if (rule.contains(QStringLiteral("any"))) {
        for (const QJsonValue& r : rule.value(QStringLiteral("any")).toArray())
            if (ruleHolds(r.toObject(), filters))
                return true;
        return false;
    }
    if (rule.contains(QStringLiteral("not")))
        return !ruleHolds(rule.value(QStringLiteral("not")).toObject(), filters);
    const QString attr = rule.value(QStringLiteral("attr")).toString();
    const bool present = filters.contains(attr);
    const QVariant value = filters.value(attr);
    auto text = [](const QJsonValue& v) { return v.toVariant().toString(); };
    if (rule.contains(QStringLiteral("eq")))
        return present && scalarText(value) == text(rule.value(QStringLiteral("eq")));
    if (rule.contains(QStringLiteral("ne")))
        return !present || scalarText(value) != text(rule.value(QStringLiteral("ne")));
    if (rule.contains(QStringLiteral("in")) || rule.contains(QStringLiteral("not_in"))) {
        const bool in = rule.contains(QStringLiteral("in"));
        bool found = false;
        for (const QJsonValue& v :
             rule.value(in ? QStringLiteral("in") : QStringLiteral("not_in")).toArray())
            found = found || (present && scalarText(value) == text(v));
        return in ? found : !found;
    }
    if (rule.contains(QStringLiteral("exists")))
        return present == rule.value(QStringLiteral("exists")).toBool();
    if (rule.contains(QStringLiteral("prefix")))
        return present &&
               scalarText(value).startsWith(rule.value(QStringLiteral("prefix")).toString());
    for (const QString& op : {QStringLiteral("gt"), QStringLiteral("gte"), QStringLiteral("lt"),
                              QStringLiteral("lte")}) {
        if (!rule.contains(op))
            continue;
        double a = 0;
        double b = 0;
        if (!present || !numberOf(value, a) || !numberOf(rule.value(op).toVariant(), b))
            return false;
        if (op == QLatin1String("gt"))
            return a > b;
        if (op == QLatin1String("gte"))
            return a >= b;
        if (op == QLatin1String("lt"))
            return a < b;
        return a <= b;
    }
    return false;
}

Expected expectedFor(const QJsonObject& source, const QVariantMap& filters)
{
    Expected out;
    qint64 length = 0;
    for (const QString& section : {QStringLiteral("modules"), QStringLiteral("module_groups")}) {
        const QJsonObject items = source.value(section).toObject();
        for (auto it = items.begin(); it != items.end(); ++it) {
            const QJsonObject item = it.value().toObject();
            const QString attrs = itemText(item.value(QStringLiteral("attrs")));
            const QString value = itemText(item.value(QStringLiteral("value")));
            out.data.insert(it.key() + QStringLiteral("/attrs"), attrs);
            out.data.insert(it.key() + QStringLiteral("/value"), value);
            out.data.insert(it.key() + QStringLiteral("/md5"), itemDigest(it.key(), attrs, value));
            length += attrs.toUtf8().size() + value.toUtf8().size();
            if (item.contains(QStringLiteral("key"))) {
                const QString key = item.value(QStringLiteral("key")).toString();
                length += key.toUtf8().size();
                out.keyIndex.insert(key, it.key());
            }
            if (!item.contains(QStringLiteral("target")) ||
                ruleHolds(item.value(QStringLiteral("target")).toObject(), filters))
                out.ids << it.key().toLongLong();
        }
    }
    std::sort(out.ids.begin(), out.ids.end());
    out.data.insert(QStringLiteral("config/mcount"),
                    QString::number(source.value(QStringLiteral("modules")).toObject().size()));
    out.data.insert(
        QStringLiteral("config/mgcount"),
        QString::number(source.value(QStringLiteral("module_groups")).toObject().size()));
    out.data.insert(QStringLiteral("config/len"), QString::number(length));
    int translations = 0;
    const QJsonObject i18n = source.value(QStringLiteral("i18n")).toObject();
    for (auto it = i18n.begin(); it != i18n.end(); ++it) {
        const QJsonObject locales = it.value().toObject();
        QStringList names;
        for (auto l = locales.begin(); l != locales.end(); ++l) {
            out.data.insert(l.key() + QLatin1Char('/') + it.key(), l.value().toString());
            names << l.key();
            ++translations;
        }
        out.data.insert(QStringLiteral("i18n/") + it.key(), names);
    }
    out.data.insert(QStringLiteral("i18n/count"), QString::number(translations));
    return out;
}

// Compares the three stores with what the source file of `version` says.
void verifyStores(int sampleVersion, qint64 storedVersion)
{
    const Expected expected = expectedFor(
        QJsonDocument::fromJson(sampleSource(sampleVersion)).object(), ChainFixture::filters());
    const StoreSnapshot stores = ChainFixture::snapshot();

    QVariantMap data = stores.value(dataStore());
    QCOMPARE(data.take(QStringLiteral("config/ver")).toString(), QString::number(storedVersion));
    QCOMPARE(data.take(QStringLiteral("app/ver")).toString(), QStringLiteral("2.0.0"));
    bool ok = false;
    QVERIFY(data.take(QStringLiteral("i18n/len")).toString().toLongLong(&ok) > 0 && ok);
    QCOMPARE(QStringList(data.keys()), QStringList(expected.data.keys()));
    for (auto it = expected.data.begin(); it != expected.data.end(); ++it) {
        if (it.value().userType() == QMetaType::QStringList) {
            QStringList actual = data.value(it.key()).toStringList();
            actual.sort();
            QStringList wanted = it.value().toStringList();
            wanted.sort();
            QCOMPARE(actual, wanted);
        } else {
            // Digests compare without regard to letter case; everything else exactly.
            const Qt::CaseSensitivity cs =
                it.key().endsWith(QLatin1String("/md5")) ? Qt::CaseInsensitive : Qt::CaseSensitive;
            QVERIFY2(data.value(it.key()).toString().compare(it.value().toString(), cs) == 0,
                     qPrintable(it.key() + QStringLiteral(": ") + data.value(it.key()).toString() +
                                QStringLiteral(" != ") + it.value().toString()));
        }
    }

    const QVariantMap keys = stores.value(keyStore());
    QCOMPARE(QStringList(keys.keys()), QStringList(expected.keyIndex.keys()));
    for (auto it = expected.keyIndex.begin(); it != expected.keyIndex.end(); ++it)
        QCOMPARE(keys.value(it.key()).toString(), it.value().toString());

    const QVariantMap ids = stores.value(idsStore());
    QCOMPARE(ids.value(QStringLiteral("config/ver")).toString(), QString::number(storedVersion));
    QCOMPARE(ids.value(QStringLiteral("app/ver")).toString(), QStringLiteral("2.0.0"));
    const QJsonArray list =
        QJsonDocument::fromJson(
            ids.value(QStringLiteral("ids/") + ChainFixture::filterKey()).toByteArray())
            .array();
    QList<qint64> stored;
    for (const QJsonValue& id : list)
        stored << static_cast<qint64>(id.toDouble());
    std::sort(stored.begin(), stored.end());
    QCOMPARE(stored, expected.ids);
}

QString ChainFixture::filterKey()
{
    return applib::filterManager()->filterMd5(filters());
}

QString dataStore()
{
    return QStringLiteral("kpx_60_data");
}
QString idsStore()
{
    return QStringLiteral("kpx_60_ids");
}
QString keyStore()
{
    return QStringLiteral("kpx_60_id_key");
}

}  // namespace chaintest
