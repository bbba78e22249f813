// The statement check as a unit: statements signed here with Ed25519 keys made for the
// test, checked against expectations of a full and a difference download and an ids
// answer; every refusal in the order the check runs, and the choice among several
// statements.
#include "signing/ksignedstatement.h"
#include "signing/ksigningpolicy.h"
#include "signing/kstatementcheck.h"

#include <runlib/ksigningsettings.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <crypto++/osrng.h>
#include <crypto++/xed25519.h>

namespace {

// Signs statements with fresh Ed25519 keys and compares the refusal texts of the check, the parser
// and the policy reader with what is expected. statement() builds the JSON bytes, envelope() signs
// and wraps them, and policy() supplies a ring with two of the three keys. The data rows derive
// from a statement that passes, altered so that one given check is the one to refuse it.
// initTestCase has to run first because the rows are signed with the keys it makes. The
// expectations take their current time from this constant and not from the clock, so results do
// not depend on when the test runs.
constexpr qint64 kNow = 1799000000000;

// secret holds the 32 bytes the signer is built from and publicKey the raw 32 bytes derived from
// them. id is free text that links an envelope to a ring entry; it is not computed from the key.
struct TestKey
{
    QByteArray secret;
    QByteArray publicKey;
    QString id;
};

TestKey makeKey(const QString& id)
{
    CryptoPP::AutoSeededRandomPool rng;
    TestKey key;
    key.secret.resize(32);
    rng.GenerateBlock(reinterpret_cast<CryptoPP::byte*>(key.secret.data()), 32);
    // The signer derives the public key from the random secret, so the two always belong together.
    // The cast below is needed to reach the raw public bytes, which the general key interface does
    // not offer.
    CryptoPP::ed25519Signer signer(reinterpret_cast<const CryptoPP::byte*>(key.secret.constData()));
    const auto& priv = static_cast<const CryptoPP::ed25519PrivateKey&>(signer.GetPrivateKey());
    key.publicKey = QByteArray(reinterpret_cast<const char*>(priv.GetPublicKeyBytePtr()), 32);
    key.id = id;
    return key;
}

// Signs exactly the bytes given and carries the same bytes in base64, so a signature can be
// verified without rebuilding the JSON. The statement need not be JSON at all, which the signed
// garbage row uses.
QJsonObject envelope(const TestKey& key, const QByteArray& statement)
{
    CryptoPP::ed25519Signer signer(reinterpret_cast<const CryptoPP::byte*>(key.secret.constData()));
    QByteArray signature(64, '\0');
    // Ed25519 signing is deterministic and draws no randomness, hence NullRNG. The buffer must
    // have the full 64 bytes of a signature before the call writes into it.
    signer.SignMessage(
        CryptoPP::NullRNG(), reinterpret_cast<const CryptoPP::byte*>(statement.constData()),
        static_cast<size_t>(statement.size()), reinterpret_cast<CryptoPP::byte*>(signature.data()));
    return QJsonObject{{QStringLiteral("key"), key.id},
                       {QStringLiteral("statement"), QString::fromLatin1(statement.toBase64())},
                       {QStringLiteral("signature"), QString::fromLatin1(signature.toBase64())}};
}

// The digest and size in statement() and the body of the expectations all come from this constant,
// so they agree unless a row overrides a member.
const QByteArray kBody = QByteArrayLiteral("encrypted payload bytes, any length");

// A statement of the difference 1 -> 2 of project 60 for kBody, with `changes` applied
// (a null value removes a member).
QByteArray statement(const QJsonObject& changes = QJsonObject())
{
    // project, ver and base are decimal strings, while size and the times are numbers; the parser
    // refuses a project given as a number. signed lies 60000 ms before kNow, the boundary the
    // maximum age rows work with. An expires of 0 passes in the good row, so it means no expiry.
    QJsonObject s{
        {QStringLiteral("kind"), QStringLiteral("diff")},
        {QStringLiteral("project"), QStringLiteral("60")},
        {QStringLiteral("ver"), QStringLiteral("2")},
        {QStringLiteral("base"), QStringLiteral("1")},
        {QStringLiteral("sha256"), QString::fromLatin1(KStatementCheck::sha256Hex(kBody))},
        {QStringLiteral("size"), kBody.size()},
        {QStringLiteral("signed"), static_cast<double>(kNow - 60000)},
        {QStringLiteral("expires"), 0}};
    // A change replaces the default of the same name, for example ver "3" instead of "2". Since
    // null means removal here, this helper cannot produce a member whose value is null.
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.value().isNull())
            s.remove(it.key());
        else
            s.insert(it.key(), it.value());
    }
    return QJsonDocument(s).toJson(QJsonDocument::Compact);
}

}  // namespace

class TestKStatementCheck : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void difference_data();
    void difference();
    void fullDownloadTakesTheFullStatement();
    void idsAnswer();
    void policyFromSettings();
    void parseRefuses_data();
    void parseRefuses();

private:
    // The defaults are the strict form: a statement is required. A maximum age of 0 sets no limit,
    // as the good row shows with a statement that is a minute old.
    KSigningPolicy policy(bool required = true, qint64 maxAgeMs = 0) const;
    // m_other never enters the ring that policy() builds, so its signatures are valid but its id
    // is unknown.
    TestKey m_a, m_b, m_other;
};

void TestKStatementCheck::initTestCase()
{
    // Qt Test calls this once before the data functions of the other slots, so the rows can
    // already sign with these keys.
    m_a = makeKey(QStringLiteral("aaaa000000000001"));
    m_b = makeKey(QStringLiteral("bbbb000000000002"));
    m_other = makeKey(QStringLiteral("cccc000000000003"));
}

KSigningPolicy TestKStatementCheck::policy(bool required, qint64 maxAgeMs) const
{
    KSigningPolicy p;
    p.enabled = true;
    p.required = required;
    p.maxAgeMs = maxAgeMs;
    // The ring maps an id to the raw 32 bytes, not to base64; KSigningPolicy::fromSettings()
    // decodes the text form into the same shape.
    p.keys.insert(m_a.id, m_a.publicKey);
    p.keys.insert(m_b.id, m_b.publicKey);
    return p;
}

void TestKStatementCheck::difference_data()
{
    QTest::addColumn<QJsonArray>("envelopes");
    QTest::addColumn<bool>("required");
    QTest::addColumn<qint64>("maxAgeMs");
    QTest::addColumn<qint64>("stored");
    QTest::addColumn<QString>("refusal");  // empty: accepted

    const auto one = [](const QJsonObject& e) { return QJsonArray{e}; };
    QTest::newRow("good") << one(envelope(m_a, statement())) << true << qint64(0) << qint64(1)
                          << QString();
    QTest::newRow("good, second key of the ring")
        << one(envelope(m_b, statement())) << true << qint64(0) << qint64(1) << QString();
    QTest::newRow("nothing, required")
        << QJsonArray() << true << qint64(0) << qint64(1) << "no statement";
    QTest::newRow("nothing, not required")
        << QJsonArray() << false << qint64(0) << qint64(1) << QString();
    QTest::newRow("key not in the ring")
        << one(envelope(m_other, statement())) << true << qint64(0) << qint64(1) << "unknown key";
    // The envelope names m_b while m_a made the signature. Both ids are in the ring, so the key
    // lookup succeeds and the verification itself has to fail.
    QJsonObject forged = envelope(m_a, statement());
    forged.insert(QStringLiteral("key"), m_b.id);
    QTest::newRow("signature of another ring key")
        << one(forged) << true << qint64(0) << qint64(1) << "bad signature";
    // Cuts the decoded signature from 64 to 63 bytes and encodes it again, so the base64 stays
    // well formed and only the length is wrong.
    QJsonObject truncated = envelope(m_a, statement());
    truncated.insert(
        QStringLiteral("signature"),
        QString::fromLatin1(QByteArray::fromBase64(
                                truncated.value(QStringLiteral("signature")).toString().toLatin1())
                                .left(63)
                                .toBase64()));
    QTest::newRow("truncated signature")
        << one(truncated) << true << qint64(0) << qint64(1) << "bad signature";
    // When signatures are not required an empty list passes, but a statement that is present still
    // has to verify.
    QTest::newRow("truncated signature, not required")
        << one(truncated) << false << qint64(0) << qint64(1) << "bad signature";
    // ver goes from 2 to 3 while the signature still covers the earlier bytes. The refusal is bad
    // signature and not wrong version, so the signature has to be verified before the members are
    // compared.
    QJsonObject edited = envelope(m_a, statement());
    edited.insert(
        QStringLiteral("statement"),
        QString::fromLatin1(statement({{QStringLiteral("ver"), QStringLiteral("3")}}).toBase64()));
    QTest::newRow("statement edited after signing")
        << one(edited) << true << qint64(0) << qint64(1) << "bad signature";
    // The signature over these bytes is valid, so the check gets past it and stops at parsing.
    QTest::newRow("signed garbage") << one(envelope(m_a, "not json")) << true << qint64(0)
                                    << qint64(1) << "malformed statement";
    QTest::newRow("another project")
        << one(envelope(m_a, statement({{QStringLiteral("project"), QStringLiteral("61")}})))
        << true << qint64(0) << qint64(1) << "wrong project";
    QTest::newRow("another version")
        << one(envelope(m_a, statement({{QStringLiteral("ver"), QStringLiteral("3")}}))) << true
        << qint64(0) << qint64(1) << "wrong version";
    // base is removed together with the change of kind, which gives a well-formed statement of a
    // full document that is refused for its kind alone.
    QTest::newRow("full statement for a difference")
        << one(envelope(m_a, statement({{QStringLiteral("kind"), QStringLiteral("full")},
                                        {QStringLiteral("base"), QJsonValue::Null}})))
        << true << qint64(0) << qint64(1) << "wrong kind";
    QTest::newRow("another base") << one(envelope(m_a, statement({{QStringLiteral("base"),
                                                                   QStringLiteral("5")}})))
                                  << true << qint64(0) << qint64(1) << "wrong base";
    // A missing sha256 gets through the parser and is refused by the check; a malformed one
    // already fails in the parser, as the digest rows of parseRefuses_data() show.
    QTest::newRow("no payload digest")
        << one(envelope(m_a, statement({{QStringLiteral("sha256"), QJsonValue::Null}}))) << true
        << qint64(0) << qint64(1) << "no payload digest";
    // Sixty-four zeros have the form of a digest, so parsing succeeds and the comparison with the
    // digest of the body is what fails.
    QTest::newRow("other digest") << one(envelope(m_a,
                                                  statement({{QStringLiteral("sha256"),
                                                              QString(64, QLatin1Char('0'))}})))
                                  << true << qint64(0) << qint64(1) << "digest mismatch";
    QTest::newRow("other size") << one(envelope(m_a, statement({{QStringLiteral("size"),
                                                                 kBody.size() + 1}})))
                                << true << qint64(0) << qint64(1) << "size mismatch";
    // The stored version is the base too: a base of 2 with version 2.
    QTest::newRow("version not newer than the stored one")
        << one(envelope(m_a, statement({{QStringLiteral("base"), QStringLiteral("2")}}))) << true
        << qint64(0) << qint64(2) << "rollback";
    // kNow - 1 is one millisecond before the time of the expectation, so the statement has just
    // run out; the next row expires a second after it.
    QTest::newRow("past its expiry")
        << one(envelope(m_a,
                        statement({{QStringLiteral("expires"), static_cast<double>(kNow - 1)}})))
        << true << qint64(0) << qint64(1) << "expired";
    QTest::newRow("before its expiry")
        << one(envelope(m_a,
                        statement({{QStringLiteral("expires"), static_cast<double>(kNow + 1000)}})))
        << true << qint64(0) << qint64(1) << QString();
    // The statement is 60000 ms old: a limit of 59999 refuses it and the limit of 60000 in the
    // next row accepts it, so the limit is inclusive.
    QTest::newRow("older than the maximum age")
        << one(envelope(m_a, statement())) << true << qint64(59999) << qint64(1) << "too old";
    QTest::newRow("within the maximum age")
        << one(envelope(m_a, statement())) << true << qint64(60000) << qint64(1) << QString();
    // Several statements: the one that passes is taken, else the furthest refusal shown.
    QTest::newRow("old key unknown, new key good")
        << QJsonArray{envelope(m_other, statement()), envelope(m_b, statement())} << true
        << qint64(0) << qint64(1) << QString();
    // The full statement stops at its kind and the difference at its base, so the base counts as
    // the later check and its refusal is the one reported.
    QTest::newRow("full and wrong-base difference")
        << QJsonArray{envelope(m_a, statement({{QStringLiteral("kind"), QStringLiteral("full")},
                                               {QStringLiteral("base"), QJsonValue::Null}})),
                      envelope(m_a, statement({{QStringLiteral("base"), QStringLiteral("7")}}))}
        << true << qint64(0) << qint64(1) << "wrong base";
}

void TestKStatementCheck::difference()
{
    QFETCH(QJsonArray, envelopes);
    QFETCH(bool, required);
    QFETCH(qint64, maxAgeMs);
    QFETCH(qint64, stored);
    QFETCH(QString, refusal);
    KStatementExpectation e;
    e.kind = KSignedStatement::Diff;
    e.projectId = 60;
    e.version = 2;
    // One column fills both base and storedVersion. In the rollback row both are 2, so the base
    // agrees with the statement and the comparison of version 2 with the stored 2 is what refuses.
    e.base = stored;
    e.storedVersion = stored;
    e.nowMs = kNow;
    e.body = kBody;
    const KStatementVerdict verdict =
        KStatementCheck::check(policy(required, maxAgeMs), e, envelopes);
    QCOMPARE(verdict.check, refusal);
    QCOMPARE(verdict.accepted, refusal.isEmpty());
    // unsignedAccepted marks acceptance without any verification: no envelopes and no refusal.
    // With an envelope present it must stay false even when the verdict is good.
    QCOMPARE(verdict.unsignedAccepted, envelopes.isEmpty() && refusal.isEmpty());
}

void TestKStatementCheck::fullDownloadTakesTheFullStatement()
{
    // This statement has neither base nor expires. It is accepted below, so leaving expires out
    // works as well as the 0 that statement() writes.
    const QByteArray full =
        QJsonDocument(QJsonObject{{QStringLiteral("kind"), QStringLiteral("full")},
                                  {QStringLiteral("project"), QStringLiteral("60")},
                                  {QStringLiteral("ver"), QStringLiteral("2")},
                                  {QStringLiteral("sha256"),
                                   QString::fromLatin1(KStatementCheck::sha256Hex(kBody))},
                                  {QStringLiteral("size"), kBody.size()},
                                  {QStringLiteral("signed"), static_cast<double>(kNow)}})
            .toJson(QJsonDocument::Compact);
    KStatementExpectation e;
    e.kind = KSignedStatement::Full;
    e.projectId = 60;
    e.version = 2;
    e.nowMs = kNow;
    e.body = kBody;
    // No stored version: nothing to roll back to.
    const QJsonArray both{envelope(m_a, statement()), envelope(m_a, full)};
    // The difference statement comes first and does not fit, so the check has to go on to the
    // second one before it can accept.
    KStatementVerdict verdict = KStatementCheck::check(policy(), e, both);
    QVERIFY(verdict.accepted);
    QCOMPARE(verdict.keyId, m_a.id);
    // The difference statement alone does not do for the full document.
    verdict = KStatementCheck::check(policy(), e, QJsonArray{envelope(m_a, statement())});
    QCOMPARE(verdict.check, QStringLiteral("wrong kind"));
}

void TestKStatementCheck::idsAnswer()
{
    // The repeated 7 and an id beyond 32 bits put duplicates and large values into the digest.
    const QList<qint64> ids{101, 7, 7, 900000000000};
    const QByteArray filters = KStatementCheck::sha256Hex(R"({"lang":"en"})");
    const QByteArray s =
        QJsonDocument(QJsonObject{{QStringLiteral("kind"), QStringLiteral("ids")},
                                  {QStringLiteral("project"), QStringLiteral("60")},
                                  {QStringLiteral("ver"), QStringLiteral("3")},
                                  {QStringLiteral("filters"), QString::fromLatin1(filters)},
                                  {QStringLiteral("ids"),
                                   QString::fromLatin1(KStatementCheck::idsDigest(ids))},
                                  {QStringLiteral("signed"), static_cast<double>(kNow)}})
            .toJson(QJsonDocument::Compact);
    // An ids answer has no payload body here: the digests of the filters and of the ids take the
    // place of sha256 and size.
    KStatementExpectation e;
    e.kind = KSignedStatement::Ids;
    e.projectId = 60;
    e.version = 3;
    e.storedVersion = 3;  // the same ids version again is an answer, not a rollback
    e.nowMs = kNow;
    e.filtersDigest = filters;
    e.idsDigest = KStatementCheck::idsDigest(ids);
    QVERIFY(KStatementCheck::check(policy(), e, QJsonArray{envelope(m_a, s)}).accepted);
    e.idsDigest = KStatementCheck::idsDigest({101, 7});
    QCOMPARE(KStatementCheck::check(policy(), e, QJsonArray{envelope(m_a, s)}).check,
             QStringLiteral("digest mismatch"));
    // The matching digest is put back first, so that the stored version 4 against the statement's
    // 3 is the only reason left to refuse.
    e.idsDigest = KStatementCheck::idsDigest(ids);
    e.storedVersion = 4;
    QCOMPARE(KStatementCheck::check(policy(), e, QJsonArray{envelope(m_a, s)}).check,
             QStringLiteral("rollback"));
}

void TestKStatementCheck::policyFromSettings()
{
    QVERIFY(!KSigningPolicy::fromSettings(runlib::SigningSettings()).enabled);
    runlib::SigningSettings settings;
    settings.enabled = true;
    settings.maxAgeMs = 90000;
    settings.problems = QStringList{QStringLiteral("maxAgeSeconds")};
    // Only the first entry gives a 32-byte key. AAAA is valid base64 but decodes to 3 bytes, and
    // the last text has characters outside the base64 alphabet.
    settings.keys = {{m_a.id, QString::fromLatin1(m_a.publicKey.toBase64())},
                     {QStringLiteral("short"), QStringLiteral("AAAA")},
                     {QStringLiteral("text"), QStringLiteral("not base64!")}};
    KSigningPolicy p = KSigningPolicy::fromSettings(settings);
    QVERIFY(p.enabled);
    QVERIFY(p.required);  // unless said otherwise
    QCOMPARE(p.maxAgeMs, qint64(90000));
    // Unusable keys are left out and reported in problems; the policy stays enabled with the key
    // that remains.
    QCOMPARE(p.keys.size(), 1);
    QCOMPARE(p.keys.value(m_a.id), m_a.publicKey);
    // The host's problems first, then the keys that are none.
    QCOMPARE(p.problems, (QStringList{QStringLiteral("maxAgeSeconds"), QStringLiteral("key short"),
                                      QStringLiteral("key text")}));
    settings.required = false;
    QVERIFY(!KSigningPolicy::fromSettings(settings).required);
    // A ring the host did not turn on checks nothing, whatever it holds.
    settings.enabled = false;
    QVERIFY(!KSigningPolicy::fromSettings(settings).enabled);
}

void TestKStatementCheck::parseRefuses_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // The text parse() leaves in error. In the first two rows size is the length of the whole
    // input, in the last row it is the member of that name.
    QTest::addColumn<QString>("member");
    QTest::newRow("empty") << QByteArray() << "size";
    QTest::newRow("too large") << QByteArray(5000, ' ') << "size";
    QTest::newRow("array") << QByteArray("[]") << "not a JSON object";
    QTest::newRow("unknown kind") << statement({{QStringLiteral("kind"), QStringLiteral("delta")}})
                                  << "kind";
    QTest::newRow("project as a number")
        << statement({{QStringLiteral("project"), 60}}) << "project";
    QTest::newRow("version zero") << statement({{QStringLiteral("ver"), QStringLiteral("0")}})
                                  << "ver";
    QTest::newRow("difference without base")
        << statement({{QStringLiteral("base"), QJsonValue::Null}}) << "base";
    // signed is mandatory, unlike expires, which a statement may leave out.
    QTest::newRow("signing time missing")
        << statement({{QStringLiteral("signed"), QJsonValue::Null}}) << "signed";
    QTest::newRow("signing time fractional")
        << statement({{QStringLiteral("signed"), 1.5}}) << "signed";
    QTest::newRow("expiry negative") << statement({{QStringLiteral("expires"), -1}}) << "expires";
    // The length of 64 is right, so the capitals are what is refused: a digest has to be in
    // lowercase hex.
    QTest::newRow("digest in capitals")
        << statement({{QStringLiteral("sha256"), QString(64, QLatin1Char('A'))}}) << "sha256";
    QTest::newRow("digest short") << statement({{QStringLiteral("sha256"), QStringLiteral("abc")}})
                                  << "sha256";
    // 1e300 is a finite whole number far beyond qint64, and converting such a double to an integer
    // is undefined in C++, so the range has to be tested on the double.
    QTest::newRow("size huge") << statement({{QStringLiteral("size"), 1e300}}) << "size";
}

void TestKStatementCheck::parseRefuses()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, member);
    KSignedStatement s;
    QString error;
    QVERIFY(!KSignedStatement::parse(bytes, s, error));
    QCOMPARE(error, member);
}

QTEST_GUILESS_MAIN(TestKStatementCheck)
#include "tst_kstatementcheck.moc"
