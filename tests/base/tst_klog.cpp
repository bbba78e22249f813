// Credentials in URLs never reach a log line or an event field; the line forms.
#include "base/klog.h"

#include <QtTest>

class tst_KLog : public QObject
{
    Q_OBJECT
private slots:
    void redactsUserInformation_data();
    void redactsUserInformation();
    void formatsLines_data();
    void formatsLines();
};

void tst_KLog::redactsUserInformation_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("no URL") << QStringLiteral("mail me at a@b") << QStringLiteral("mail me at a@b");
    QTest::newRow("user and password")
        << QStringLiteral("download http://user:pass@cdn.example/p/60/1.json failed")
        << QStringLiteral("download http://***@cdn.example/p/60/1.json failed");
    QTest::newRow("user only") << QStringLiteral("https://token@h:8443/x")
                               << QStringLiteral("https://***@h:8443/x");
    QTest::newRow("empty user information")
        << QStringLiteral("http://@h/") << QStringLiteral("http://***@h/");
    QTest::newRow("two URLs") << QStringLiteral("from http://a:b@one/ to HTTPS://c:d@two/?q=1")
                              << QStringLiteral("from http://***@one/ to HTTPS://***@two/?q=1");
    QTest::newRow("at sign in the path")
        << QStringLiteral("http://host/a@b") << QStringLiteral("http://host/a@b");
    QTest::newRow("at sign in the query")
        << QStringLiteral("http://host?mail=a@b") << QStringLiteral("http://host?mail=a@b");
    QTest::newRow("escaped characters")
        << QStringLiteral("http://us%40er:p%3Ass@h/") << QStringLiteral("http://***@h/");
}

void tst_KLog::redactsUserInformation()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(kpellix::redactUrlCredentials(text), expected);
}

void tst_KLog::formatsLines_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("info");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QString>("projectInfo");
    QTest::addColumn<QString>("projectWarning");
    QTest::newRow("plain") << QStringLiteral("done") << QStringLiteral("Tag::run@12, done")
                           << QStringLiteral("Tag::run@12, error: done")
                           << QStringLiteral("Tag::run@12, projectId: -9000000000, done")
                           << QStringLiteral("Tag::run@12, error: projectId: -9000000000, done");
    // Placeholders in the text are the text's own, never filled in again.
    QTest::newRow("placeholders in the text")
        << QStringLiteral("value:%1 %2%3 %4 %99")
        << QStringLiteral("Tag::run@12, value:%1 %2%3 %4 %99")
        << QStringLiteral("Tag::run@12, error: value:%1 %2%3 %4 %99")
        << QStringLiteral("Tag::run@12, projectId: -9000000000, value:%1 %2%3 %4 %99")
        << QStringLiteral("Tag::run@12, error: projectId: -9000000000, value:%1 %2%3 %4 %99");
    QTest::newRow("empty text") << QString() << QStringLiteral("Tag::run@12, ")
                                << QStringLiteral("Tag::run@12, error: ")
                                << QStringLiteral("Tag::run@12, projectId: -9000000000, ")
                                << QStringLiteral("Tag::run@12, error: projectId: -9000000000, ");
}

void tst_KLog::formatsLines()
{
    QFETCH(QString, text);
    const qint64 project = -9000000000LL;
    QTEST(kpellix::formatInfo("Tag::run", 12, text), "info");
    QTEST(kpellix::formatWarning("Tag::run", 12, text), "warning");
    QTEST(kpellix::formatInfo("Tag::run", 12, project, text), "projectInfo");
    QTEST(kpellix::formatWarning("Tag::run", 12, project, text), "projectWarning");
}

QTEST_GUILESS_MAIN(tst_KLog)
#include "tst_klog.moc"
