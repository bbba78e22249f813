// Reads of a large ids list answered from its stored text: the first reads of a list in
// the library's plain form look the id up in the text, the later ones in the parsed set,
// and both must answer exactly what the parse of the whole list answers (near misses,
// first and last ids, any order, every stored form), through the real store, also when
// another process replaces the list under an open reader.
#include "khosttestmain.h"
#include "khosttestruntime.h"
#include "kstoredids.h"

#include <khost/configuration/kconfigreader.h>
#include <khost/services/ktargetedids.h>
#include <localdata/kidsjson.h>
#include <runlib/kcc.h>

#include <QDateTime>
#include <QProcess>

#include <algorithm>

using khost::KConfigReader;
using khost::KTargetedIds;

Q_DECLARE_METATYPE(KTargetedIds::Remembered)

namespace {

bool put(qint64 project, const QString& store, const QString& key, const QVariant& value)
{
    runlib::kcc::WriteOptions options;
    options.store = QStringLiteral("kpx_%1_%2").arg(project).arg(store);
    return runlib::kcc::flushWrite(key, value, {}, {}, options);
}

// An item as the library stores it (value, attrs, digest), read by id.
bool putItem(qint64 project, qint64 id)
{
    const QString prefix = QString::number(id);
    return put(project, QStringLiteral("data"), prefix + QStringLiteral("/value"),
               QStringLiteral("v%1").arg(id)) &&
           put(project, QStringLiteral("data"), prefix + QStringLiteral("/attrs"),
               QStringLiteral("a")) &&
           put(project, QStringLiteral("data"), prefix + QStringLiteral("/md5"),
               QStringLiteral("md5-%1").arg(id)) &&
           put(project, QStringLiteral("data"), QStringLiteral("config/ver"), QStringLiteral("3"));
}

// Stores `list` as the list of the current filters with a later expiry than before.
bool storeList(qint64 project, const QVariant& list)
{
    static qint64 expiry = QDateTime::currentMSecsSinceEpoch() + 7ll * 24 * 3600 * 1000;
    const QString filterKey = khosttest::currentFilterKey(project);
    return put(project, QStringLiteral("ids"), QStringLiteral("ids/") + filterKey, list) &&
           put(project, QStringLiteral("ids"), QStringLiteral("expiration/") + filterKey,
               QString::number(++expiry));
}

// 3,000 ids of 9 digits (about 30 KB of text, enough to be answered from the text),
// none of them a probe, with probes inside them: "7000" starts the first, "3" ends one.
QList<qint64> filler()
{
    QList<qint64> ids;
    for (qint64 i = 0; i < 3000; ++i) {
        ids << 700000000 + 3 * i;
    }
    return ids;
}

// The ids the tests read: on or off the list by row.
const QList<qint64>& probes()
{
    static const QList<qint64> all{
        1,    3,        100,    1003,      1000,           10030,           10031,           31003,
        7000, 70000000, 100310, 700000001, 99999999999999, 999999999999999, 1000000000000000};
    return all;
}

QString nameOf(KTargetedIds::Remembered form)
{
    switch (form) {
        case KTargetedIds::Remembered::Nothing:
            return QStringLiteral("nothing");
        case KTargetedIds::Remembered::Text:
            return QStringLiteral("text");
        case KTargetedIds::Remembered::Set:
            return QStringLiteral("set");
    }
    return QString();
}

// Which probes a reader of the project answers, as "id,id,...", each read by a fresh
// reader; `form` gets how the list was remembered after the first of these reads.
QString visible(qint64 project, bool afresh, KTargetedIds::Remembered* form)
{
    QStringList found;
    for (qint64 id : probes()) {
        if (afresh) {
            KTargetedIds::invalidate(project);
        }
        KConfigReader::Status status = KConfigReader::Status::Absent;
        const std::optional<QString> value = KConfigReader(project).value(id, &status);
        if (form && id == probes().first()) {
            *form = KTargetedIds::remembered(project);
        }
        if (value && status == KConfigReader::Status::Found &&
            *value == QStringLiteral("v%1").arg(id)) {
            found << QString::number(id);
        } else if (status != KConfigReader::Status::NotTargeted) {
            return QStringLiteral("%1: status %2").arg(id).arg(int(status));
        }
    }
    return found.join(QLatin1Char(','));
}

}  // namespace

class TestTargetedText : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void textAndSetAgree_data();
    void textAndSetAgree();
    void aFewReadsThenTheSet();
    void anotherProcessReplacesTheList();
};

void TestTargetedText::initTestCase()
{
    for (qint64 project : {80, 81, 82}) {
        for (qint64 id : probes()) {
            QVERIFY(putItem(project, id));
        }
    }
}

void TestTargetedText::textAndSetAgree_data()
{
    QTest::addColumn<QVariant>("list");                   // the stored list value
    QTest::addColumn<QString>("visible");                 // the probes it makes visible
    QTest::addColumn<KTargetedIds::Remembered>("first");  // how the first read takes it
    using R = KTargetedIds::Remembered;
    const QByteArray fill = idsJsonArray(filler()).mid(1);  // "7...,7...]"
    const QByteArray nearMisses = idsJsonArray(filler() + QList<qint64>{1003, 100310});
    QTest::newRow("near misses") << QVariant(nearMisses) << "1003,100310" << R::Text;
    QTest::newRow("stored as text")
        << QVariant(QString::fromLatin1(nearMisses)) << "1003,100310" << R::Text;
    QTest::newRow("first and last")
        << QVariant(idsJsonArray(QList<qint64>{1} + filler() + QList<qint64>{999999999999999}))
        << "1,999999999999999" << R::Text;
    QList<qint64> unsorted = filler();
    std::reverse(unsorted.begin(), unsorted.end());
    unsorted.insert(1500, 1003);
    unsorted << 3;
    QTest::newRow("any order") << QVariant(idsJsonArray(unsorted)) << "3,1003" << R::Text;
    QTest::newRow("zero and duplicates")
        << QVariant(idsJsonArray(QList<qint64>{0, 1003} + filler() + QList<qint64>{1003, 1}))
        << "1,1003" << R::Text;
    QTest::newRow("every length")
        << QVariant(idsJsonArray(filler() + QList<qint64>{1, 100, 10031, 70000000, 99999999999999}))
        << "1,100,10031,70000000,99999999999999" << R::Text;
    // Not the plain form: parsed at once, with the same answers.
    QByteArray blanks = nearMisses;
    blanks.replace(',', ", ");
    QTest::newRow("blanks") << QVariant(" " + blanks + "\n") << "1003,100310" << R::Set;
    QTest::newRow("a negative id") << QVariant("[-5,1003," + fill) << "1003" << R::Set;
    QTest::newRow("16 digits")  // beyond the plain form; the JSON parser takes 10^15
        << QVariant("[1003,1000000000000000," + fill) << "1003,1000000000000000" << R::Set;
    QTest::newRow("beyond 2^53 as written")
        << QVariant(idsJsonArray(QList<qint64>{1003, (qint64(1) << 53) + 1} + filler())) << "1003"
        << R::Set;
    QTest::newRow("small") << QVariant(QByteArray("[1,1003]")) << "1,1003" << R::Set;
    QTest::newRow("empty") << QVariant(QByteArray("[]")) << "" << R::Set;
    // Not JSON: no list, and none of the project's to fall back on.
    QTest::newRow("leading zero") << QVariant("[01003," + fill) << "" << R::Set;
    QTest::newRow("trailing comma")
        << QVariant(nearMisses.left(nearMisses.size() - 1) + ",]") << "" << R::Set;
    QTest::newRow("two commas") << QVariant("[1003,," + fill) << "" << R::Set;
    QTest::newRow("garbage after") << QVariant(nearMisses + "x") << "" << R::Set;
    // Each fault, and the longest id, where the text is checked 64 bytes at a time: just
    // before, across and after the border of the first two blocks.
    for (int at : {48, 56, 62, 63, 64, 65}) {
        // "[" and `at` bytes of ids and commas, ending in a comma.
        QByteArray pad = "[";
        if (at % 2 != 0) {
            pad += "55,";
        }
        while (pad.size() < at + 1) {
            pad += "5,";
        }
        const QByteArray tail = ",1003," + fill;
        QTest::addRow("leading zero at %d", at) << QVariant(pad + "01003" + tail) << "" << R::Set;
        QTest::addRow("two commas at %d", at) << QVariant(pad + ",1003" + tail) << "" << R::Set;
        QTest::addRow("16 digits at %d", at)
            << QVariant(pad + "1234567890123456" + tail) << "1003" << R::Set;
        QTest::addRow("15 digits at %d", at)
            << QVariant(pad + "999999999999999" + tail) << "1003,999999999999999" << R::Text;
        QTest::addRow("blank at %d", at) << QVariant(pad + " 3" + tail) << "3,1003" << R::Set;
    }
    QTest::newRow("17 digits") << QVariant("[1003,12345678901234567," + fill) << "1003" << R::Set;
}

void TestTargetedText::textAndSetAgree()
{
    QFETCH(QVariant, list);
    QFETCH(QString, visible);
    QFETCH(KTargetedIds::Remembered, first);
    constexpr qint64 project = 80;
    QVERIFY(storeList(project, list));
    // Each probe the first read of the list, then each one read in the parsed set.
    KTargetedIds::Remembered form = KTargetedIds::Remembered::Nothing;
    QCOMPARE(::visible(project, true, &form), visible);
    QCOMPARE(nameOf(form), nameOf(first));
    KTargetedIds::current(project);
    QCOMPARE(nameOf(KTargetedIds::remembered(project)), QStringLiteral("set"));
    QCOMPARE(::visible(project, false, nullptr), visible);
    QCOMPARE(nameOf(KTargetedIds::remembered(project)), QStringLiteral("set"));
}

void TestTargetedText::aFewReadsThenTheSet()
{
    constexpr qint64 project = 81;
    QVERIFY(storeList(project, idsJsonArray(filler() + QList<qint64>{1003})));
    const KConfigReader reader(project);
    QStringList forms;
    for (int i = 0; i < 6; ++i) {
        // Two reads each: four reads of the text, then the fifth parses the set.
        QCOMPARE(reader.value(1003), QStringLiteral("v1003"));
        QCOMPARE(reader.value(10031), std::nullopt);
        forms << nameOf(KTargetedIds::remembered(project));
    }
    QCOMPARE(forms.join(QLatin1Char(',')), QStringLiteral("text,text,set,set,set,set"));
    // A new list: its text again.
    QVERIFY(storeList(project, idsJsonArray(filler() + QList<qint64>{10031})));
    QCOMPARE(reader.value(1003), std::nullopt);
    QCOMPARE(nameOf(KTargetedIds::remembered(project)), QStringLiteral("text"));
    QCOMPARE(reader.value(10031), QStringLiteral("v10031"));
}

void TestTargetedText::anotherProcessReplacesTheList()
{
    // A sync in another host process replaces the list under a reader of this one that
    // answered from the old list's text: the next read answers from the new one.
    constexpr qint64 project = 82;
    QVERIFY(storeList(project, idsJsonArray(filler() + QList<qint64>{1003})));
    const KConfigReader reader(project);
    QCOMPARE(reader.value(1003), QStringLiteral("v1003"));
    QCOMPARE(nameOf(KTargetedIds::remembered(project)), QStringLiteral("text"));

    const auto write = [](const QStringList& keysAndValues) {
        QProcess writer;
        writer.setProcessChannelMode(QProcess::ForwardedChannels);
        writer.start(QStringLiteral(KCC_PUT),
                     QStringList{khosttest::runtime().storeDir(),
                                 QStringLiteral("kpx_%1_ids").arg(project)} +
                         keysAndValues);
        return writer.waitForFinished(60000) && writer.exitStatus() == QProcess::NormalExit &&
               writer.exitCode() == 0;
    };
    const QString filterKey = khosttest::currentFilterKey(project);
    const QString idsKey = QStringLiteral("ids/") + filterKey;
    const QString bytes = QStringLiteral("bytes:");
    // A new list with a new expiry.
    QVERIFY(
        write({idsKey, bytes + QString::fromLatin1(idsJsonArray(filler() + QList<qint64>{10031})),
               QStringLiteral("expiration/") + filterKey,
               QString::number(QDateTime::currentMSecsSinceEpoch() + 9ll * 24 * 3600 * 1000)}));
    QCOMPARE(reader.value(1003), std::nullopt);
    QCOMPARE(reader.value(10031), QStringLiteral("v10031"));
    // A list of the same length with the same expiry and a new ids version.
    QVERIFY(
        write({idsKey, bytes + QString::fromLatin1(idsJsonArray(filler() + QList<qint64>{10030})),
               QStringLiteral("config/ver"), QStringLiteral("12")}));
    QCOMPARE(reader.value(10031), std::nullopt);
    QCOMPARE(reader.value(10030), QStringLiteral("v10030"));
    QCOMPARE(nameOf(KTargetedIds::remembered(project)), QStringLiteral("text"));
    // No list but an empty text in its place, with a new expiry: nothing applies.
    QVERIFY(
        write({idsKey, QString(), QStringLiteral("expiration/") + filterKey,
               QString::number(QDateTime::currentMSecsSinceEpoch() + 10ll * 24 * 3600 * 1000)}));
    QCOMPARE(reader.value(10030), std::nullopt);
}

KPELLIX_HOST_TEST_MAIN(TestTargetedText)
#include "tst_targetedtext.moc"
