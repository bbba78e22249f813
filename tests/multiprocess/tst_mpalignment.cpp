// Three host processes on one home with a 2 s request interval: per due time one process
// takes the request lock and makes the request sequence, publishes the next request time
// in the notify record, and the others align their timers to it.
//
// A "cycle" is one due time that the hosts' timers actually waited for: a next request
// time published in the notify record and not replaced by a later record before it came
// due. Every probe and every lock attempt is assigned to the latest such due time at or
// before it (allowing the 5 % a coarse timer may fire early).
#include "kmultiprocessfixture.h"

#include <QtTest>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr int kIntervalSeconds = 2;
constexpr int kCycles = 10;
// A coarse timer may fire up to 5 % early. An attempt is logged after QLockFile::tryLock
// returned, and a successful one syncs the new lock file to disk first (fdatasync), which
// on a busy disk takes a good part of a second: the "locked" line comes that much after
// the moment the lock was taken, and after the refusals it caused.
constexpr qint64 kEarlyMs = 150;
constexpr qint64 kLateMs = 1000;
constexpr qint64 kLockLogDelayMs = 1000;
// The "unlocked" line follows the release at once (no sync), but a process descheduled in
// between writes it late: it may follow another's "locked" line by that much although
// the lock was free.
constexpr qint64 kLogSkewMs = 20;
// The sequence of a due time has ended this long after it (a late lock line included),
// before the next due time comes.
constexpr qint64 kSettleMs = 1500;

struct Sequence
{
    qint64 pid = 0;
    qint64 locked = 0;
    qint64 unlocked = 0;
};

struct Attempt
{
    qint64 pid = 0;
    qint64 time = 0;
    bool gotLock = false;
};

struct Publish
{
    qint64 pid = 0;
    qint64 written = 0;
    qint64 due = 0;
};

struct Wake
{
    qint64 pid = 0;
    qint64 time = 0;         // "request time updated"
    qint64 intervalMs = -1;  // the timer interval set right after it
};

struct Timeline
{
    std::vector<Sequence> sequences;
    std::vector<Attempt> attempts;
    std::vector<Publish> publishes;
    std::vector<Wake> wakes;
};

Timeline readTimeline(const QString& home, const QList<qint64>& pids)
{
    static const QRegularExpression locked(
        QStringLiteral("^KPellixSemaphoare::tryLock@\\d+, kpx_request_semaphore_60 locked$"));
    static const QRegularExpression failed(
        QStringLiteral("^KPellixSemaphoare::tryLock@\\d+, kpx_request_semaphore_60 lock failed$"));
    static const QRegularExpression unlocked(
        QStringLiteral("^KPellixSemaphoare::unlock@\\d+, kpx_request_semaphore_60 unlocked$"));
    static const QRegularExpression next(
        QStringLiteral("^KProject::handleRequestWorkflow(?:Outcome|Error)@\\d+, projectId: 60, "
                       "next request time: (\\d+)$"));
    static const QRegularExpression interval(QStringLiteral(
        "^KProject::resetRequestInterval@\\d+, projectId: 60, request interval: (\\d+) ms$"));
    static const QRegularExpression woken(QStringLiteral(
        "^KProject::onRequestTimeUpdated@\\d+, projectId: 60, request time updated$"));
    Timeline timeline;
    std::map<qint64, Sequence> open;
    std::map<qint64, size_t> pendingWake;
    for (const KLibLogLine& line : kmp::readLibraryLog(home)) {
        if (!pids.contains(line.pid)) {
            continue;
        }
        if (locked.match(line.message).hasMatch()) {
            timeline.attempts.push_back({line.pid, line.timeMs, true});
            open[line.pid] = {line.pid, line.timeMs, 0};
        } else if (failed.match(line.message).hasMatch()) {
            timeline.attempts.push_back({line.pid, line.timeMs, false});
        } else if (unlocked.match(line.message).hasMatch()) {
            // Only a holder logs the release, once per workflow.
            auto it = open.find(line.pid);
            if (it != open.end()) {
                it->second.unlocked = line.timeMs;
                timeline.sequences.push_back(it->second);
                open.erase(it);
            }
        } else if (const QRegularExpressionMatch m = next.match(line.message); m.hasMatch()) {
            timeline.publishes.push_back({line.pid, line.timeMs, m.captured(1).toLongLong()});
        } else if (woken.match(line.message).hasMatch()) {
            pendingWake[line.pid] = timeline.wakes.size();
            timeline.wakes.push_back({line.pid, line.timeMs, -1});
        } else if (const QRegularExpressionMatch m = interval.match(line.message); m.hasMatch()) {
            auto it = pendingWake.find(line.pid);
            if (it != pendingWake.end()) {
                timeline.wakes[it->second].intervalMs = m.captured(1).toLongLong();
                pendingWake.erase(it);
            }
        }
    }
    return timeline;
}

// Due times that were waited for: not replaced by a later record before they came due.
std::vector<Publish> effectiveDueTimes(const std::vector<Publish>& publishes)
{
    std::vector<Publish> effective;
    for (size_t i = 0; i < publishes.size(); ++i) {
        bool replaced = false;
        for (size_t j = i + 1; j < publishes.size(); ++j) {
            if (publishes[j].written < publishes[i].due - kEarlyMs) {
                replaced = true;
            }
        }
        if (!replaced) {
            effective.push_back(publishes[i]);
        }
    }
    return effective;
}

// Index of the cycle a moment belongs to, or -1 before the first one.
int cycleOf(const std::vector<Publish>& cycles, qint64 time)
{
    int found = -1;
    for (size_t i = 0; i < cycles.size(); ++i) {
        if (cycles[i].due <= time + kEarlyMs) {
            found = static_cast<int>(i);
        }
    }
    return found;
}

}  // namespace

class tst_MpAlignment : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();
    void oneSequencePerCycleAndAlignedTimers();

private:
    std::unique_ptr<KServerProcess> m_server;
    std::unique_ptr<QTemporaryDir> m_home;
    std::vector<std::unique_ptr<KHostProcess>> m_hosts;
};

void tst_MpAlignment::cleanup()
{
    m_hosts.clear();
    m_server.reset();
    m_home.reset();
}

void tst_MpAlignment::oneSequencePerCycleAndAlignedTimers()
{
    m_server = std::make_unique<KServerProcess>();
    QVERIFY(kmp::startServer(*m_server));
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    // For a look at the shared log after a failure.
    m_home->setAutoRemove(!qEnvironmentVariableIsSet("KPELLIX_KEEP_HOME"));
    QVERIFY(kmp::initHome(m_home->path(), m_server->baseUrl(), kIntervalSeconds));
    QList<qint64> pids;
    for (const char* tag : {"A", "B", "C"}) {
        m_hosts.push_back(std::make_unique<KHostProcess>(m_home->path(), QString::fromLatin1(tag),
                                                         QStringList()));
        QVERIFY(m_hosts.back()->start());
        pids.append(m_hosts.back()->pid());
    }
    const QString home = m_home->path();

    // The observed window starts half a cycle after the first scheduled sequence
    // published its record, when nothing is due.
    qint64 windowStart = 0;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&]() {
            int scheduled = 0;
            for (const auto& host : m_hosts) {
                scheduled += host->count(QStringLiteral("ScheduledRequest workflow ended"));
            }
            const Timeline t = readTimeline(home, pids);
            if (scheduled == 0 || t.publishes.empty()) {
                return false;
            }
            windowStart = t.publishes.back().written + 500;
            return true;
        }(),
        20000);
    QTRY_VERIFY(kmp::nowMs() >= windowStart);

    // Until ten due times after the start have come and their sequences had time to end.
    static_assert(kSettleMs + kEarlyMs < kIntervalSeconds * 1000,
                  "the window would take in the next cycle");
    std::vector<Publish> cycles;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&]() {
            cycles.clear();
            const qint64 settled = kmp::nowMs() - kSettleMs;
            for (const Publish& p : effectiveDueTimes(readTimeline(home, pids).publishes)) {
                if (p.due > windowStart && p.due <= settled) {
                    cycles.push_back(p);
                }
            }
            return cycles.size() >= static_cast<size_t>(kCycles);
        }(),
        kCycles * kIntervalSeconds * 1000 + 15000);
    const qint64 windowEnd = cycles.back().due + kSettleMs;

    const Timeline t = readTimeline(home, pids);
    const std::vector<Publish> all = effectiveDueTimes(t.publishes);
    std::vector<Publish> counted;  // the due times of the window, in order
    for (const Publish& p : all) {
        if (p.due > windowStart && p.due <= cycles.back().due) {
            counted.push_back(p);
        }
    }
    QCOMPARE(counted.size(), cycles.size());

    // Probes the server saw in the window, per cycle.
    std::vector<int> probesPerCycle(counted.size(), 0);
    int probes = 0;
    for (qint64 time : kmp::requestTimes(*m_server, QStringLiteral("GET"),
                                         QStringLiteral("/api/v4/project/60/ver"))) {
        if (time <= windowStart || time > windowEnd) {
            continue;
        }
        const int cycle = cycleOf(counted, time);
        QVERIFY2(cycle >= 0, "a probe came before any due time of the window");
        ++probesPerCycle[cycle];
        ++probes;
    }

    // Sequences (lock held) in the window, never two at once across the processes.
    std::vector<Sequence> sequences;
    for (const Sequence& s : t.sequences) {
        if (s.locked > windowStart && s.locked <= windowEnd) {
            sequences.push_back(s);
        }
    }
    std::sort(sequences.begin(), sequences.end(),
              [](const Sequence& a, const Sequence& b) { return a.locked < b.locked; });
    for (size_t i = 1; i < sequences.size(); ++i) {
        QVERIFY2(
            sequences[i].locked >= sequences[i - 1].unlocked - kLogSkewMs,
            qPrintable(QStringLiteral("pid %1 took the lock at %2 while pid %3 held it until %4")
                           .arg(sequences[i].pid)
                           .arg(sequences[i].locked)
                           .arg(sequences[i - 1].pid)
                           .arg(sequences[i - 1].unlocked)));
    }
    // The NoUpdate sequence makes exactly one probe.
    QCOMPARE(probes, static_cast<int>(sequences.size()));

    // Per cycle: no host tried more than once, and the granted attempts are the
    // sequences of the cycle. (A host whose coarse timer fires a little early may finish
    // before the others' timers fire; they are then realigned and do not try at all.)
    int secondSequences = 0;
    int refused = 0;
    int tried = 0;
    for (size_t c = 0; c < counted.size(); ++c) {
        const qint64 due = counted[c].due;
        int granted = 0;
        for (qint64 pid : pids) {
            int tries = 0;
            for (const Attempt& a : t.attempts) {
                if (a.pid == pid && a.time >= due - kEarlyMs && a.time <= due + kLateMs) {
                    ++tries;
                    granted += a.gotLock ? 1 : 0;
                }
            }
            QVERIFY2(tries <= 1,
                     qPrintable(QStringLiteral("pid %1 tried %2 times around due time %3")
                                    .arg(pid)
                                    .arg(tries)
                                    .arg(due)));
            tried += tries;
        }
        QVERIFY2(probesPerCycle[c] >= 1,
                 qPrintable(QStringLiteral("no probe for due time %1").arg(due)));
        if (probesPerCycle[c] != granted) {
            // What the hosts did around this due time, for the failure below.
            for (const Attempt& a : t.attempts) {
                if (a.time >= due - 3000 && a.time <= due + 3000) {
                    qInfo("due %lld: pid %lld %s at %+lld ms", static_cast<long long>(due),
                          static_cast<long long>(a.pid), a.gotLock ? "locked" : "refused",
                          static_cast<long long>(a.time - due));
                }
            }
            for (const Publish& p : t.publishes) {
                if (p.written >= due - 3000 && p.written <= due + 3000) {
                    qInfo("due %lld: pid %lld published due %+lld ms at %+lld ms",
                          static_cast<long long>(due), static_cast<long long>(p.pid),
                          static_cast<long long>(p.due - due),
                          static_cast<long long>(p.written - due));
                }
            }
        }
        QCOMPARE(probesPerCycle[c], granted);
        secondSequences += probesPerCycle[c] - 1;
    }
    for (const Attempt& a : t.attempts) {
        if (a.time <= windowStart || a.time > windowEnd) {
            continue;
        }
        bool running = false;
        for (const Sequence& s : t.sequences) {
            if (s.pid != a.pid && a.time >= s.locked - kLockLogDelayMs &&
                a.time <= s.unlocked + kLogSkewMs) {
                running = true;
            }
        }
        if (!a.gotLock) {
            ++refused;
            QVERIFY2(running,
                     qPrintable(QStringLiteral(
                                    "pid %1 was refused the lock at %2 with no sequence running")
                                    .arg(a.pid)
                                    .arg(a.time)));
        }
    }

    // The hosts that did not publish a due time were woken by its record before it came
    // due and set their timers for exactly that time.
    qint64 worstAlignMs = 0;
    for (const Publish& p : counted) {
        for (qint64 pid : pids) {
            if (pid == p.pid) {
                continue;
            }
            // A later wake before the due time may come from the next record already
            // (a timer that fired a little early); the one that read this record counts.
            qint64 best = -1;
            for (const Wake& wake : t.wakes) {
                if (wake.pid == pid && wake.time >= p.written && wake.time <= p.due &&
                    wake.intervalMs >= 0) {
                    const qint64 off = qAbs(wake.time + wake.intervalMs - p.due);
                    best = best < 0 ? off : qMin(best, off);
                }
            }
            // Both times are whole milliseconds taken a moment apart.
            const bool aligned = best >= 0 && best <= 5;
            worstAlignMs = qMax(worstAlignMs, best);
            QVERIFY2(aligned,
                     qPrintable(QStringLiteral("pid %1 did not align to due time %2 of pid %3")
                                    .arg(pid)
                                    .arg(p.due)
                                    .arg(p.pid)));
        }
    }
    int alignedLines = 0;
    for (const auto& host : m_hosts) {
        for (const KHostLine& line :
             host->linesWith(QStringLiteral("woken: timer aligned with the next request time"))) {
            alignedLines += line.receivedMs > windowStart && line.receivedMs <= windowEnd ? 1 : 0;
        }
    }
    QVERIFY(alignedLines >= static_cast<int>(counted.size()) * (pids.size() - 1));

    // The record as the status command reads it names the last published time.
    const QByteArray status =
        kmp::runHostTool(home, {QStringLiteral("status"), QStringLiteral("--json")});
    const QJsonValue shown = QJsonDocument::fromJson(status)
                                 .object()
                                 .value(QStringLiteral("projects"))
                                 .toArray()
                                 .at(0)
                                 .toObject()
                                 .value(QStringLiteral("notify"))
                                 .toObject()
                                 .value(QStringLiteral("nextRequestTime"))
                                 .toObject()
                                 .value(QStringLiteral("ms"));
    QVERIFY2(static_cast<qint64>(shown.toDouble()) == t.publishes.back().due, status.constData());

    // Bound: one sequence per cycle, plus one for each late timer that fired after the
    // first sequence had ended (granted attempts are checked above to find no sequence
    // running); never more sequences in a cycle than there are processes.
    for (int n : probesPerCycle) {
        QVERIFY(n <= pids.size());
    }
    // A second sequence needs a timer that fires after the first sequence (a few ms) has
    // ended, which the aligned timers make rare (none in 30 cycles measured here); two
    // leave room for a loaded machine. Hosts that each ran their own sequence would make
    // two or three per cycle, twenty or more over the window.
    QVERIFY2(probes <= static_cast<int>(counted.size()) + 2, qPrintable(QString::number(probes)));
    QStringList perCycle;
    for (int n : probesPerCycle) {
        perCycle.append(QString::number(n));
    }
    qInfo(
        "%d cycles in %lld ms: %d probes (%.2f per cycle; per cycle %s), %d second sequences, "
        "%d lock attempts (%d refused), %d 'timer aligned' lines, timers set within %lld ms "
        "of the published time",
        static_cast<int>(counted.size()), static_cast<long long>(windowEnd - windowStart), probes,
        double(probes) / counted.size(), qPrintable(perCycle.join(QLatin1Char(' '))),
        secondSequences, tried, refused, alignedLines, static_cast<long long>(worstAlignMs));
}

QTEST_GUILESS_MAIN(tst_MpAlignment)
#include "tst_mpalignment.moc"
