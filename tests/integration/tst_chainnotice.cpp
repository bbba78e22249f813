// The change a partial update tells the host's shared-data object, end to end against the
// real server: kind 2 with the changed item ids when the new version's ids differ from
// the ids the host held before the workflow, kind 1 when they are the same or the host
// holds none. The functions run in order on one host home and one server.
#include "kchainfixture.h"

#include "khosttestmain.h"
#include "khosttestruntime.h"
#include "localdata/asyncnotifier.h"

#include <applib/applib.h>
#include <applib/kifiltermanager.h>
#include <applib/kipellixshareddata.h>
#include <khost/hostruntime.h>
#include <runlib/kcc.h>

#include <QJsonDocument>
#include <QMutex>
#include <QtTest>

using namespace chaintest;

namespace {

// Module 1002 applies to the fixture's filters (channel beta), 1003 does not (lang en).
const QByteArray kFirst = R"({
  "modules": {
    "1001": {"attrs": "switch", "value": "on", "key": "feature.one"},
    "1002": {"attrs": "banner", "value": "Hello", "key": "banner.text",
             "target": {"attr": "channel", "eq": "beta"}},
    "1003": {"attrs": "limit", "value": "10", "target": {"attr": "lang", "in": ["de", "fr"]}}
  },
  "module_groups": {
    "2001": {"attrs": "group", "value": "[1001]", "key": "group.home"}
  },
  "i18n": {"title": {"en": "Hello"}}
})";

// Adds module 1004 (applies: the ids change), changes 1001 and group 2001.
const QByteArray kIdsChanged = R"({
  "modules": {
    "1001": {"attrs": "switch", "value": "off", "key": "feature.one"},
    "1002": {"attrs": "banner", "value": "Hello", "key": "banner.text",
             "target": {"attr": "channel", "eq": "beta"}},
    "1003": {"attrs": "limit", "value": "10", "target": {"attr": "lang", "in": ["de", "fr"]}},
    "1004": {"attrs": "new", "value": "1"}
  },
  "module_groups": {
    "2001": {"attrs": "group", "value": "[1001,1004]", "key": "group.home"}
  },
  "i18n": {"title": {"en": "Hello"}}
})";

// Changes the value of 1002 only: the same ids apply.
const QByteArray kSameIds = R"({
  "modules": {
    "1001": {"attrs": "switch", "value": "off", "key": "feature.one"},
    "1002": {"attrs": "banner", "value": "Welcome", "key": "banner.text",
             "target": {"attr": "channel", "eq": "beta"}},
    "1003": {"attrs": "limit", "value": "10", "target": {"attr": "lang", "in": ["de", "fr"]}},
    "1004": {"attrs": "new", "value": "1"}
  },
  "module_groups": {
    "2001": {"attrs": "group", "value": "[1001,1004]", "key": "group.home"}
  },
  "i18n": {"title": {"en": "Hello"}}
})";

// Removes 1004 again: the ids change.
const QByteArray kRemoved = R"({
  "modules": {
    "1001": {"attrs": "switch", "value": "off", "key": "feature.one"},
    "1002": {"attrs": "banner", "value": "Welcome", "key": "banner.text",
             "target": {"attr": "channel", "eq": "beta"}},
    "1003": {"attrs": "limit", "value": "10", "target": {"attr": "lang", "in": ["de", "fr"]}}
  },
  "module_groups": {
    "2001": {"attrs": "group", "value": "[1001]", "key": "group.home"}
  },
  "i18n": {"title": {"en": "Hello"}}
})";

// Swaps the keys of 1001 and 1002 and gives group 2001 the key 1001 had: the same ids.
const QByteArray kKeysMoved = R"({
  "modules": {
    "1001": {"attrs": "switch", "value": "off", "key": "banner.text"},
    "1002": {"attrs": "banner", "value": "Welcome", "key": "group.home",
             "target": {"attr": "channel", "eq": "beta"}},
    "1003": {"attrs": "limit", "value": "10", "target": {"attr": "lang", "in": ["de", "fr"]}}
  },
  "module_groups": {
    "2001": {"attrs": "group", "value": "[1001]", "key": "feature.one"}
  },
  "i18n": {"title": {"en": "Hello"}}
})";

// The change kind and ids the shared-data object held when each of the project's store
// writes completed (read on the store's thread, before the writer resets them).
class NoticeRecorder : public QObject
{
public:
    NoticeRecorder()
    {
        // Connected before any writer exists, so this runs before the writers' queued
        // handling of the same completion.
        connect(AsyncNotifier::instance(), &AsyncNotifier::asyncWriteFinished, this,
                &NoticeRecorder::onWriteFinished, Qt::DirectConnection);
    }

    QStringList take()
    {
        QMutexLocker locker(&m_mutex);
        QStringList out;
        out.swap(m_notices);
        return out;
    }

private:
    void onWriteFinished(KPellixProject project, bool, int)
    {
        if (project != kProject) {
            return;
        }
        const auto shared = applib::pellixSharedData(QString::number(kProject));
        const QString notice =
            shared ? QStringLiteral("%1:%2")
                         .arg(shared->changeKind())
                         .arg(khosttest::runtime().changedIds(kProject).join(QLatin1Char(',')))
                   : QStringLiteral("no shared data");
        QMutexLocker locker(&m_mutex);
        m_notices << notice;
    }

    QMutex m_mutex;
    QStringList m_notices;
};

}  // namespace

class TestChainNotice : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void fullDownloadTellsConfigChanged();
    void differenceTellsItsKind_data();
    void differenceTellsItsKind();

private:
    ChainFixture m_fixture;
    NoticeRecorder m_notices;
};

void TestChainNotice::initTestCase()
{
    QVERIFY(m_fixture.start(QList<QByteArray>{kFirst}, 1500));
}

void TestChainNotice::cleanupTestCase()
{
    m_fixture.stop();
}

void TestChainNotice::fullDownloadTellsConfigChanged()
{
    const RunResult run = m_fixture.run(KRequestWorkflow::StartupRequest);
    QVERIFY(run.finished);
    QCOMPARE(run.errors.size(), 0);
    QVERIFY2(run.trail.endsWith(QStringLiteral("FullConfigResolve#LocalDataUpdate#")),
             qPrintable(run.trail));
    // The ids cache write tells nothing; the full write tells kind 1.
    QCOMPARE(m_notices.take(), (QStringList{"0:", "1:"}));
}

void TestChainNotice::differenceTellsItsKind_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<bool>("dropHeldIds");
    QTest::addColumn<QString>("notice");  // kind:changed ids of the partial write

    // Changed ids: the section's added ids, then its modified ones; modules before groups.
    QTest::newRow("ids changed: added module") << kIdsChanged << false << "2:1004,1001,2001";
    QTest::newRow("same ids") << kSameIds << false << "1:";
    // A section that removes items names only the removed ids.
    QTest::newRow("ids changed: removed module") << kRemoved << false << "2:1004,2001";
    QTest::newRow("keys moved between items, same ids") << kKeysMoved << false << "1:";
    QTest::newRow("ids changed, host holds none") << kIdsChanged << true << "1:";
}

void TestChainNotice::differenceTellsItsKind()
{
    QFETCH(QByteArray, source);
    QFETCH(bool, dropHeldIds);
    QFETCH(QString, notice);
    if (dropHeldIds) {
        runlib::kcc::IStoreService* service = runlib::kcc::service();
        QVERIFY(service);
        runlib::kcc::WriteOp op;
        op.key = QStringLiteral("ids/") + ChainFixture::filterKey();
        op.kind = runlib::kcc::WriteOp::Delete;
        runlib::kcc::WriteOptions options;
        options.store = idsStore();
        QVERIFY(service->writeOne({op}, options));
        khosttest::runtime().waitForStoreWrites();
        QVERIFY(!ChainFixture::snapshot().value(idsStore()).contains(op.key));
    }
    const qint64 version = m_fixture.publish(source);
    QVERIFY(version > 0);
    m_notices.take();
    const RunResult run = m_fixture.run(KRequestWorkflow::ScheduledRequest);
    QVERIFY(run.finished);
    QCOMPARE(run.errors.size(), 0);
    QCOMPARE(run.trail, QStringLiteral("UpdateExplore#IdsUpdate#LocalDataUpdate#DiffConfigUpdate#"
                                       "DiffConfigResolve#LocalDataUpdate#"));
    QCOMPARE(m_notices.take(), (QStringList{"0:", notice}));
    // After the write the key index is the new version's, and the host holds its ids.
    const Expected expected =
        expectedFor(QJsonDocument::fromJson(source).object(), ChainFixture::filters());
    QCOMPARE(ChainFixture::snapshot().value(keyStore()), expected.keyIndex);
    QStringList held;
    QVERIFY(applib::filterManager()->cachedIds(kProject, held));
    QStringList answered;
    for (qint64 id : expected.ids)
        answered << QString::number(id);
    held.sort();
    answered.sort();
    QCOMPARE(held, answered);
}

KPELLIX_HOST_TEST_MAIN(TestChainNotice)
#include "tst_chainnotice.moc"
