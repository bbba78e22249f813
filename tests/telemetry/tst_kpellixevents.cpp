// The sampling class of the usage events. The setting is read once per process, so every
// row posts its event from a child process on a host home of its own; the events file of
// that home shows the class in the event's fields and the one handed to the host.
#include "telemetry/kpellixevents.h"

#include <applib/kcoreapplication.h>
#include <khost/hostruntime.h>
#include <runlib/kcc.h>
#include "khosttestruntime.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Host home of the child; the child posts one request workflow event there.
const char* kChildEnv = "KPX_EVENTS_CHILD_HOME";
const QString kProbaKey = QStringLiteral("zavazezaz/plugins/kpellix/request_event_kdc_proba");

int runChild(const QString& home, int argc, char** argv)
{
    applib::KCoreApplication app(argc, argv, home);
    postRequestWorkflowEvent({{QStringLiteral("workflow_id"), QStringLiteral("7")}});
    return 0;
}

}  // namespace

class TestKPellixEvents : public QObject
{
    Q_OBJECT
private slots:
    void samplingClass_data();
    void samplingClass();
};

void TestKPellixEvents::samplingClass_data()
{
    QTest::addColumn<QVariant>("setting");  // invalid: no setting
    QTest::addColumn<int>("expected");
    QTest::newRow("0") << QVariant(0) << 0;
    QTest::newRow("50") << QVariant(50) << 1;
    QTest::newRow("100") << QVariant(100) << 100;
    QTest::newRow("1000") << QVariant(1000) << 1000;
    QTest::newRow("none") << QVariant() << 1;
}

void TestKPellixEvents::samplingClass()
{
    QFETCH(QVariant, setting);
    QFETCH(int, expected);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QVERIFY(khosttest::runtime().open(home.path()));
    if (setting.isValid()) {
        QVERIFY(runlib::kcc::flushWrite(kProbaKey, setting));
    }
    khosttest::runtime().close();

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildEnv), home.path());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForFinished(30000));
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             child.readAll().constData());

    QFile events(home.path() + QStringLiteral("/events.jsonl"));
    QVERIFY(events.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = events.readAll().trimmed().split('\n');
    QCOMPARE(lines.size(), 1);
    const QJsonObject event = QJsonDocument::fromJson(lines.first()).object();
    QCOMPARE(event.value(QStringLiteral("name")).toString(),
             QStringLiteral("kpellix_requestworkflowevent"));
    QCOMPARE(event.value(QStringLiteral("probability")).toInt(-1), expected);
    const QJsonObject fields = event.value(QStringLiteral("fields")).toObject();
    QCOMPARE(fields.value(QStringLiteral("probability")).toString(), QString::number(expected));
    QCOMPARE(fields.value(QStringLiteral("workflow_id")).toString(), QStringLiteral("7"));
}

int main(int argc, char** argv)
{
    const QString childHome = qEnvironmentVariable(kChildEnv);
    if (!childHome.isEmpty()) {
        return runChild(childHome, argc, argv);
    }
    QCoreApplication app(argc, argv);
    TestKPellixEvents tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_kpellixevents.moc"
