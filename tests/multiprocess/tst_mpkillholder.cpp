// The process holding a project's request lock is killed with SIGKILL while its download
// is held back by the server: the store keeps what it had, and another host process of
// the same home takes over the stale lock and completes the next cycle.
#include "kmultiprocessfixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QtTest>

#include <sys/types.h>
#include <csignal>

#include <memory>
#include <vector>

class tst_MpKillHolder : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();
    void killedHolderLeavesStoreAndAnotherCompletes();

private:
    QByteArray dump() const
    {
        return kmp::runHostTool(m_home->path(), {QStringLiteral("dump"), QStringLiteral("60")});
    }
    int linesEverywhere(const QString& needle, qint64 sinceMs = 0) const;
    QString transcript() const;

    std::unique_ptr<KServerProcess> m_server;
    std::unique_ptr<QTemporaryDir> m_home;
    std::vector<std::unique_ptr<KHostProcess>> m_hosts;
};

int tst_MpKillHolder::linesEverywhere(const QString& needle, qint64 sinceMs) const
{
    int n = 0;
    for (const auto& host : m_hosts) {
        n += host->count(needle, sinceMs);
    }
    return n;
}

QString tst_MpKillHolder::transcript() const
{
    QStringList parts;
    for (const auto& host : m_hosts) {
        parts.append(host->allText());
    }
    return parts.join(QLatin1Char('\n'));
}

void tst_MpKillHolder::cleanup()
{
    m_hosts.clear();  // each stops its process: SIGTERM, then SIGKILL
    m_server.reset();
    m_home.reset();
}

void tst_MpKillHolder::killedHolderLeavesStoreAndAnotherCompletes()
{
    m_server = std::make_unique<KServerProcess>();
    QVERIFY(kmp::startServer(*m_server));
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    QVERIFY(kmp::initHome(m_home->path(), m_server->baseUrl(), 2));

    for (const char* tag : {"A", "B", "C"}) {
        m_hosts.push_back(std::make_unique<KHostProcess>(m_home->path(), QString::fromLatin1(tag),
                                                         QStringList()));
        QVERIFY(m_hosts.back()->start());
    }
    QTRY_COMPARE_WITH_TIMEOUT(kmp::storedVersion(m_home->path()), QStringLiteral("1"), 20000);
    // A scheduled cycle after the start-up one: every host's timer is running.
    QTRY_VERIFY_WITH_TIMEOUT(
        linesEverywhere(QStringLiteral("ScheduledRequest workflow ended")) >= 1, 10000);
    const QByteArray beforePublish = dump();
    QVERIFY(!beforePublish.isEmpty());

    QCOMPARE(m_server->admin("POST", QStringLiteral("/admin/faults"),
                             R"({"endpoint":"diff","mode":"delay","delay_ms":12000,"count":1})"),
             200);
    const qint64 published = kmp::lineMark();
    const qint64 publishedAt = kmp::nowMs();
    QCOMPARE(kmp::publishSample(*m_server, 2), 2);

    // The host whose cycle found the new version holds the lock and downloads.
    KHostProcess* holder = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&]() {
            for (const auto& host : m_hosts) {
                if (host->count(QStringLiteral("probe: Update, remote version 2"), published) > 0) {
                    holder = host.get();
                }
            }
            return holder != nullptr;
        }(),
        10000);
    // Its sequence may have taken the lock a moment before the publish.
    const KHostLine probeLine =
        holder->linesWith(QStringLiteral("probe: Update, remote version 2"), published).first();
    const QList<KHostLine> lockLines = holder->linesWith(QStringLiteral("took the request lock"));
    QVERIFY(!lockLines.isEmpty() && lockLines.last().seq < probeLine.seq);
    // The fault is used up once the download request reached the server, which now
    // holds it back for twelve seconds: the two dumps and the kill below must fall inside
    // that window also on a slow sanitizer build (with four seconds, a loaded run once
    // saw the download stored between the dumps).
    QTRY_COMPARE_WITH_TIMEOUT(kmp::armedFaults(*m_server), 0, 5000);
    QCOMPARE(holder->count(QStringLiteral("downloaded"), published), 0);

    // Writes before the download (the ids cache answer for the new version) are part of
    // the holder's progress; what must not change from here on is anything at all.
    // The other hosts are held still from before the kill until the store has been
    // looked at: a dead holder's lock is stale at once, and one of them could otherwise
    // take it, download and store version 2 before the dump below reads what the kill
    // left (it did, under load).
    QList<qint64> frozen;
    for (const auto& host : m_hosts) {
        if (host.get() != holder && host->isRunning() && ::kill(pid_t(host->pid()), SIGSTOP) == 0)
            frozen.append(host->pid());
    }
    const auto thaw = qScopeGuard([&frozen] {
        for (qint64 pid : frozen)
            ::kill(pid_t(pid), SIGCONT);
    });
    QCOMPARE(frozen.size(), int(m_hosts.size()) - 1);
    const QByteArray beforeKill = dump();
    const qint64 killed = kmp::lineMark();
    const qint64 killedAt = kmp::nowMs();
    holder->killNow();
    QVERIFY(!holder->isRunning());
    const QByteArray afterKill = dump();
    for (qint64 pid : frozen)
        ::kill(pid_t(pid), SIGCONT);
    frozen.clear();
    QCOMPARE(afterKill, beforeKill);
    // The configuration data itself is still exactly the first version.
    const auto dataOf = [](const QByteArray& text) {
        return QJsonDocument::fromJson(text).object().value(QStringLiteral("data")).toObject();
    };
    QCOMPARE(dataOf(afterKill), dataOf(beforePublish));
    QCOMPARE(dataOf(afterKill).value(QStringLiteral("config/ver")).toString(), QStringLiteral("1"));
    const auto sectionsChanged = [&](const QByteArray& a, const QByteArray& b) {
        QStringList changed;
        for (const char* section : {"data", "ids", "id_key"}) {
            const QString key = QString::fromLatin1(section);
            if (QJsonDocument::fromJson(a).object().value(key) !=
                QJsonDocument::fromJson(b).object().value(key)) {
                changed.append(key);
            }
        }
        return changed.isEmpty() ? QStringLiteral("none") : changed.join(QLatin1Char(','));
    };
    qInfo(
        "holder %s killed %lld ms after the publish; sections written by it before the "
        "download: %s; changed by the kill: %s",
        qPrintable(holder->tag()), static_cast<long long>(killedAt - publishedAt),
        qPrintable(sectionsChanged(beforePublish, beforeKill)),
        qPrintable(sectionsChanged(beforeKill, afterKill)));

    // A remaining host takes the stale lock in its next cycle and stores version 2.
    QTRY_COMPARE_WITH_TIMEOUT(kmp::storedVersion(m_home->path()), QStringLiteral("2"), 20000);
    // Its progress lines may still be in the pipe when the store already shows it.
    QTRY_VERIFY_WITH_TIMEOUT(linesEverywhere(QStringLiteral("stored configuration"), killed) >= 1,
                             5000);
    KHostProcess* successor = nullptr;
    for (const auto& host : m_hosts) {
        if (host.get() != holder && host->count(QStringLiteral("downloaded"), killed) > 0) {
            QVERIFY2(successor == nullptr, qPrintable(transcript()));
            successor = host.get();
        }
    }
    QVERIFY2(successor, qPrintable(transcript()));
    QVERIFY(successor->linesWith(QStringLiteral("downloaded"), killed)
                .first()
                .text.endsWith(QStringLiteral("NoError")));
    QVERIFY(successor->count(QStringLiteral("took the request lock"), killed) >= 1);
    qInfo("host %s completed the next cycle %lld ms after the kill", qPrintable(successor->tag()),
          static_cast<long long>(
              successor->linesWith(QStringLiteral("downloaded"), killed).first().receivedMs -
              killedAt));
}

QTEST_GUILESS_MAIN(tst_MpKillHolder)
#include "tst_mpkillholder.moc"
