// Parser of push messages: every rejection with its exact text, the accepted-id rule and
// the batch form. The served projects come from the master switch in a real store.

#include "khosttestmain.h"

#include "message/kpellixmessage.h"
#include "message/kpellixmsgparser.h"

#include <khost/hostruntime.h>
#include <kpellix/kpellixrawmessage.h>
#include <runlib/kcc.h>

#include <QProcess>
#include <QtTest>

namespace {

KPellixRawMessage makeRaw(const QByteArray& action, const QByteArray& body)
{
    KPellixRawMessage raw;
    if (!action.isNull()) {
        raw.attributes["action"] = action.toStdString();
    }
    raw.data = body;
    return raw;
}

const char* kChildModeEnv = "KPX_PARSER_CHILD";

}  // namespace

class TestKPellixMsgParser : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void parse_data();
    void parse();
    void idRecordedOnlyAfterFullAcceptance();
    void batchKeepsLastPerProjectInAscendingOrder();
    void emptyServedListRejectsEveryProject();
};

void TestKPellixMsgParser::initTestCase()
{
    // The served projects are read once per process, so the switch is in place before
    // the first message is parsed.
    QVERIFY(runlib::kcc::flushWrite(QStringLiteral("zavazezaz/common/vane_switch"),
                                    QStringLiteral("{\"kpellix\":[60,128]}")));
}

void TestKPellixMsgParser::parse_data()
{
    QTest::addColumn<QByteArray>("action");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("op");
    QTest::addColumn<qint64>("projectId");
    QTest::addColumn<qint64>("version");

    const QByteArray cmd("pellix_cmd");
    QTest::newRow("accepted") << cmd << QByteArray(R"({"op":2,"id":7,"data":{"pid":60,"ver":5}})")
                              << 0 << QString() << 2 << qint64(60) << qint64(5);
    QTest::newRow("empty body") << cmd << QByteArray() << 1 << QStringLiteral("data is empty") << 0
                                << qint64(0) << qint64(0);
    QTest::newRow("no action") << QByteArray() << QByteArray(R"({"op":2})") << 2
                               << QStringLiteral("action not found") << 0 << qint64(0) << qint64(0);
    QTest::newRow("action in capitals")
        << QByteArray("PELLIX_CMD") << QByteArray(R"({"op":2})") << 3
        << QStringLiteral("action value invalid.value:PELLIX_CMD") << 0 << qint64(0) << qint64(0);
    QTest::newRow("body {}") << cmd << QByteArray("{}") << 1
                             << QStringLiteral("data json conversion failure") << 0 << qint64(0)
                             << qint64(0);
    QTest::newRow("body array") << cmd << QByteArray("[1,2]") << 1
                                << QStringLiteral("data json conversion failure") << 0 << qint64(0)
                                << qint64(0);
    QTest::newRow("body not json")
        << cmd << QByteArray("op=2") << 1 << QStringLiteral("data json conversion failure") << 0
        << qint64(0) << qint64(0);
    QTest::newRow("no op") << cmd << QByteArray(R"({"id":1})") << 2 << QStringLiteral("op not find")
                           << 0 << qint64(0) << qint64(0);
    QTest::newRow("op 3") << cmd << QByteArray(R"({"op":3,"id":1})") << 3
                          << QStringLiteral("option invalid.option number:3") << 0 << qint64(0)
                          << qint64(0);
    QTest::newRow("op as string reads 0")
        << cmd << QByteArray(R"({"op":"2","id":1})") << 3
        << QStringLiteral("option invalid.option number:0") << 0 << qint64(0) << qint64(0);
    QTest::newRow("op 2.9 truncates to 2")
        << cmd << QByteArray(R"({"op":2.9,"id":8,"data":{"pid":128,"ver":1}})") << 0 << QString()
        << 2 << qint64(128) << qint64(1);
    QTest::newRow("no id") << cmd << QByteArray(R"({"op":2})") << 2 << QStringLiteral("id not find")
                           << 2 << qint64(0) << qint64(0);
    QTest::newRow("no data") << cmd << QByteArray(R"({"op":2,"id":9})") << 2
                             << QStringLiteral("forced update option. data not find") << 2
                             << qint64(0) << qint64(0);
    QTest::newRow("data empty object")
        << cmd << QByteArray(R"({"op":2,"id":9,"data":{}})") << 1
        << QStringLiteral("forced update option.  data json conversion failure") << 2 << qint64(0)
        << qint64(0);
    QTest::newRow("data not an object")
        << cmd << QByteArray(R"({"op":2,"id":9,"data":[60]})") << 1
        << QStringLiteral("forced update option.  data json conversion failure") << 2 << qint64(0)
        << qint64(0);
    QTest::newRow("no pid") << cmd << QByteArray(R"({"op":2,"id":9,"data":{"ver":3}})") << 2
                            << QStringLiteral("forced update option. pid not find") << 2
                            << qint64(0) << qint64(0);
    QTest::newRow("pid not served")
        << cmd << QByteArray(R"({"op":2,"id":9,"data":{"pid":61,"ver":3}})") << 3
        << QStringLiteral("forced update option. project id invalid.id:61") << 2 << qint64(0)
        << qint64(0);
    QTest::newRow("pid as string reads 0")
        << cmd << QByteArray(R"({"op":2,"id":9,"data":{"pid":"60","ver":3}})") << 3
        << QStringLiteral("forced update option. project id invalid.id:0") << 2 << qint64(0)
        << qint64(0);
    QTest::newRow("no ver") << cmd << QByteArray(R"({"op":2,"id":9,"data":{"pid":60}})") << 2
                            << QStringLiteral("forced update option. ver not find") << 2
                            << qint64(60) << qint64(0);
    QTest::newRow("ver 0") << cmd << QByteArray(R"({"op":2,"id":9,"data":{"pid":60,"ver":0}})") << 3
                           << QStringLiteral("forced update option. version invalid.version:0") << 2
                           << qint64(60) << qint64(0);
    QTest::newRow("ver negative") << cmd
                                  << QByteArray(R"({"op":2,"id":9,"data":{"pid":60,"ver":-4}})")
                                  << 3
                                  << QStringLiteral(
                                         "forced update option. version invalid.version:-4")
                                  << 2 << qint64(60) << qint64(0);
    QTest::newRow("ver huge saturates")
        << cmd << QByteArray(R"({"op":2,"id":10,"data":{"pid":60,"ver":1e300}})") << 0 << QString()
        << 2 << qint64(60) << std::numeric_limits<qint64>::max();
}

void TestKPellixMsgParser::parse()
{
    QFETCH(QByteArray, action);
    QFETCH(QByteArray, body);
    QFETCH(int, code);
    QFETCH(QString, message);
    QFETCH(int, op);
    QFETCH(qint64, projectId);
    QFETCH(qint64, version);

    QSet<qint64> ids;
    const KPellixMessage result = KPellixMsgParser::parseRawMessage(makeRaw(action, body), ids);
    QCOMPARE(result.errorCode, code);
    QCOMPARE(result.errorMsg, message);
    QCOMPARE(result.op, op);
    QCOMPARE(result.projectId, projectId);
    QCOMPARE(result.version, version);
    // Only a fully accepted message records its id.
    QCOMPARE(ids.size(), code == 0 ? 1 : 0);
}

void TestKPellixMsgParser::idRecordedOnlyAfterFullAcceptance()
{
    QSet<qint64> ids;
    const QByteArray cmd("pellix_cmd");
    // Rejected for its version: the id stays free and the corrected message is accepted.
    KPellixMessage first = KPellixMsgParser::parseRawMessage(
        makeRaw(cmd, R"({"op":2,"id":21,"data":{"pid":60,"ver":0}})"), ids);
    QCOMPARE(first.errorCode, 3);
    QVERIFY(ids.isEmpty());
    KPellixMessage second = KPellixMsgParser::parseRawMessage(
        makeRaw(cmd, R"({"op":2,"id":21,"data":{"pid":60,"ver":2}})"), ids);
    QCOMPARE(second.errorCode, 0);
    QCOMPARE(ids, QSet<qint64>({21}));
    KPellixMessage third = KPellixMsgParser::parseRawMessage(
        makeRaw(cmd, R"({"op":2,"id":21,"data":{"pid":60,"ver":3}})"), ids);
    QCOMPARE(third.errorCode, 4);
    QCOMPARE(third.errorMsg, QStringLiteral("id:21 duplicated"));
    QCOMPARE(third.op, 2);
}

void TestKPellixMsgParser::batchKeepsLastPerProjectInAscendingOrder()
{
    QSet<qint64> ids;
    const QByteArray cmd("pellix_cmd");
    const QList<KPellixRawMessage> batch = {
        makeRaw(cmd, R"({"op":2,"id":31,"data":{"pid":128,"ver":4}})"),
        makeRaw(cmd, R"({"op":2,"id":32,"data":{"pid":60,"ver":1}})"),
        makeRaw(cmd, R"({"op":5,"id":33})"),
        makeRaw(cmd, R"({"op":2,"id":34,"data":{"pid":60,"ver":9}})"),
    };
    const QList<KPellixMessage> result = KPellixMsgParser::parseRawMessage(batch, ids);
    QCOMPARE(result.size(), 2);
    QCOMPARE(result.at(0).projectId, qint64(60));
    QCOMPARE(result.at(0).version, qint64(9));
    QCOMPARE(result.at(1).projectId, qint64(128));
    QCOMPARE(result.at(1).version, qint64(4));
    QCOMPARE(ids, QSet<qint64>({31, 32, 34}));
}

void TestKPellixMsgParser::emptyServedListRejectsEveryProject()
{
    // The served projects are fixed once per process, so this runs in a child process on a
    // host home whose switch lists no project of this library.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildModeEnv), home.path());
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    const QByteArray out = child.readAllStandardOutput();
    QVERIFY2(out.contains("code=3 msg=forced update option. project id invalid.id:60"),
             out.constData());
}

static int runChild(const QString& home, int argc, char** argv)
{
    applib::KCoreApplication app(argc, argv, home);
    runlib::kcc::flushWrite(QStringLiteral("zavazezaz/common/vane_switch"),
                            QStringLiteral("{\"kpellix\":[],\"korlix\":[60,128]}"));
    QSet<qint64> ids;
    const KPellixMessage result = KPellixMsgParser::parseRawMessage(
        makeRaw("pellix_cmd", R"({"op":2,"id":1,"data":{"pid":60,"ver":5}})"), ids);
    printf("code=%d msg=%s\n", result.errorCode, qPrintable(result.errorMsg));
    fflush(stdout);
    return 0;
}

int main(int argc, char** argv)
{
    const QString childHome = qEnvironmentVariable(kChildModeEnv);
    if (!childHome.isEmpty()) {
        return runChild(childHome, argc, argv);
    }
    QTemporaryDir home;
    applib::KCoreApplication app(argc, argv, home.path());
    TestKPellixMsgParser tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_kpellixmsgparser.moc"
