// Signed configuration end to end, with real parts: kpellix-server keygen makes the keys,
// kpellix-server export writes signed trees that real nginx serves over TLS (the CDN
// form), ids requests go through nginx to a kpellix-server that signs its answers, and
// the real kpellix-host syncs host homes with a key ring in host.json. Each attack
// changes the served tree as a CDN edge or proxy could (with a matching ETag) and must
// end with the data and key index stores byte-identical (mdb_dump) and a refusal named
// in the download event and in one log line.
#include "kmultiprocessfixture.h"
#include "knginxprocess.h"
#include "servertestsupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <crypto++/xed25519.h>

namespace {

// Runs the real server, nginx and host programs through signed syncs and checks what ends up in
// the stores, logs and events of the host homes. initTestCase makes three keys, exports signed and
// unsigned trees and starts nginx in front of two ids services; serve() then points one link at
// the tree a test needs. The slots depend on their order:
// signedFullThenSignedDifferenceStoredExactly fills m_h1 and m_h2, and later tests start from
// copies of these homes. The ids folder and m_idsLatest are shared as well and only move up, so
// rows that need an older ids version have to run first.
struct Key
{
    QString id;
    QString publicKey;  // base64
    // Path of the file keygen wrote. The secret itself is not kept here; it is read from the file
    // when needed.
    QString privateFile;
};

// A file that cannot be opened reads as empty, so the polling conditions can ask for logs and
// events the host has not written yet.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncating matters when a shorter text replaces a longer one, as no tail of the old file may
// remain.
bool writeAll(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// cp -a keeps modes, times and links. The target must not exist yet: cp would otherwise place the
// copy inside that folder and not at its path.
bool copyTree(const QString& from, const QString& to)
{
    QProcess cp;
    cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), from, to});
    return cp.waitForFinished(20000) && cp.exitCode() == 0;
}

// A statement signed by the test itself with a key file of the service (the forged
// statements an attacker with the key could make, or a faulty signer would).
QJsonObject signedEnvelope(const Key& key, const QByteArray& statement)
{
    const QJsonObject file = QJsonDocument::fromJson(readAll(key.privateFile)).object();
    const QByteArray secret =
        QByteArray::fromBase64(file.value(QStringLiteral("secret")).toString().toLatin1());
    // The signer reads 32 bytes from this pointer, so the key file must be readable and its secret
    // must decode to that length.
    CryptoPP::ed25519Signer signer(reinterpret_cast<const CryptoPP::byte*>(secret.constData()));
    QByteArray signature(64, '\0');
    signer.SignMessage(
        CryptoPP::NullRNG(), reinterpret_cast<const CryptoPP::byte*>(statement.constData()),
        static_cast<size_t>(statement.size()), reinterpret_cast<CryptoPP::byte*>(signature.data()));
    return QJsonObject{{QStringLiteral("key"), key.id},
                       {QStringLiteral("statement"), QString::fromLatin1(statement.toBase64())},
                       {QStringLiteral("signature"), QString::fromLatin1(signature.toBase64())}};
}

}  // namespace

class TestSignedSync : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void keygenWritesPrivateKeyForOwnerOnly();
    void signedFullThenSignedDifferenceStoredExactly();
    void accepted_data();
    void accepted();
    void attacks_data();
    void attacks();
    void unsignedIdsAnswerRefused();
    void cleanupTestCase();

private:
    // Ways in which tamper() alters a copied tree. None is for rows where the tree as exported,
    // the key ring or the stored version already leads to the refusal.
    enum Tamper
    {
        None,
        ForgedPayload,
        OtherProject,
        OtherVersion,
        OtherBase,
        TruncatedSignature,
        NoDigest
    };

    bool server(const QStringList& args, QByteArray* out = nullptr);
    bool keygen(const QString& name, Key& key);
    bool exportTree(const QString& data, const QString& name, const QStringList& extra);
    bool exportAll();
    bool serve(const QString& tree);
    bool addIdsVersion(int version);
    QString makeHome(const QString& name, const QString& from, const QJsonObject& ring,
                     qint64 project = 60);
    // One startup cycle of kpellix-host on `home`: runs until `done` holds, then stops.
    bool runHost(const QString& home, const std::function<bool()>& done, QString* output);
    QList<QJsonObject> downloadEvents(const QString& home) const;
    QByteArray storeDump(const QString& home, qint64 project = 60) const;
    QJsonObject ring(const QList<Key>& keys, bool required = true, int maxAgeSeconds = 0) const;
    bool replacePayload(const QString& tree, const QString& path, const QByteArray& body);
    bool tamper(const QString& tree, Tamper kind);
    QString treePath(const QString& name) const
    {
        return m_work.filePath(QStringLiteral("trees/") + name);
    }

    // Holds the keys, data, trees and homes. It is declared before the process members, so it is
    // destroyed after them and their files exist as long as they do.
    QTemporaryDir m_work;
    // m_a signs the usual trees and m_b plays the new key of a rotation. m_c signs one tree but is
    // never put into a ring, which makes it the unknown key.
    Key m_a, m_b, m_c;
    // Both services read the same data folder. This one signs with keys A and B; the other has no
    // key and is reached for project 62.
    servertest::ServerProcess m_signedIds;
    servertest::ServerProcess m_unsignedIds;
    KNginxProcess m_nginx;
    QString m_h1, m_h2;  // homes holding version 1 and version 2, signed by key A
    // Highest version present in the ids folder. addIdsVersion() raises it and nothing lowers it.
    int m_idsLatest = 0;
};

// For commands that end by themselves, such as keygen and export: success means a normal exit with
// code 0 within 30 seconds. The long-running services use ServerProcess instead.
bool TestSignedSync::server(const QStringList& args, QByteArray* out)
{
    QProcess process;
    process.start(servertest::serverBinary(), args);
    const bool ok = process.waitForFinished(30000) &&
                    process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    // The output is handed over on failure too, because the test of the refused key file reads the
    // message of a failed export.
    if (out)
        *out = process.readAllStandardOutput() + process.readAllStandardError();
    return ok;
}

bool TestSignedSync::keygen(const QString& name, Key& key)
{
    const QString dir = m_work.filePath(QStringLiteral("keys/") + name);
    QByteArray out;
    if (!server({QStringLiteral("keygen"), QStringLiteral("--out"), dir}, &out))
        return false;
    // The id is not known beforehand. The single .pub file in the new folder supplies it, and the
    // private file is then found under the id with the ending .key.
    const QStringList pubs = QDir(dir).entryList({QStringLiteral("*.pub")});
    if (pubs.size() != 1)
        return false;
    const QJsonObject pub =
        QJsonDocument::fromJson(readAll(dir + QLatin1Char('/') + pubs.first())).object();
    key.id = pub.value(QStringLiteral("id")).toString();
    key.publicKey = pub.value(QStringLiteral("public")).toString();
    key.privateFile = dir + QLatin1Char('/') + key.id + QStringLiteral(".key");
    // What keygen prints is public: the private key's text appears nowhere in it.
    const QByteArray secret = QJsonDocument::fromJson(readAll(key.privateFile))
                                  .object()
                                  .value(QStringLiteral("secret"))
                                  .toString()
                                  .toLatin1();
    // An empty secret is turned down first: it would mean that the private file was not read, and
    // searching the output for it would prove nothing.
    return !key.id.isEmpty() && !secret.isEmpty() && !out.contains(secret) &&
           out.contains(key.publicKey.toLatin1());
}

bool TestSignedSync::exportTree(const QString& data, const QString& name, const QStringList& extra)
{
    // The first export happens before nginx runs and gets a base without a port.
    const QString base =
        m_nginx.isRunning() ? m_nginx.baseUrl() : QStringLiteral("https://127.0.0.1");
    return server(QStringList{QStringLiteral("export"), QStringLiteral("--data"),
                              m_work.filePath(QStringLiteral("data/") + data),
                              QStringLiteral("--out"), treePath(name), QStringLiteral("--base-url"),
                              base} +
                  extra);
}

bool TestSignedSync::exportAll()
{
    const QString a = m_a.privateFile, b = m_b.privateFile, c = m_c.privateFile;
    const QString key = QStringLiteral("--signing-key");
    // t2expired is signed two days ago and valid for 86400 seconds, so it ran out about a day ago.
    // t2old is two hours old, twice the 3600 seconds its row allows, and is exported without a
    // validity.
    const QString twoDaysAgo =
        QString::number(QDateTime::currentMSecsSinceEpoch() - 2 * 86400000ll);
    const QString twoHoursAgo =
        QString::number(QDateTime::currentMSecsSinceEpoch() - 2 * 3600000ll);
    // The exports from d2 differ only in their keys and signing options, so a refusal of one of
    // them comes from its signing and not from its data. For t2ab the option --signing-key is
    // given twice, once for each key.
    return exportTree(QStringLiteral("d1"), QStringLiteral("t1"), {key, a}) &&
           exportTree(QStringLiteral("d2"), QStringLiteral("t2"), {key, a}) &&
           exportTree(QStringLiteral("d3"), QStringLiteral("t3"), {key, a}) &&
           exportTree(QStringLiteral("d2forged"), QStringLiteral("t2forged"), {}) &&
           exportTree(QStringLiteral("d2"), QStringLiteral("t2b"), {key, b}) &&
           exportTree(QStringLiteral("d2"), QStringLiteral("t2ab"), {key, a, key, b}) &&
           exportTree(QStringLiteral("d2"), QStringLiteral("t2c"), {key, c}) &&
           exportTree(QStringLiteral("d2"), QStringLiteral("t2unsigned"), {}) &&
           exportTree(QStringLiteral("d2"), QStringLiteral("t2expired"),
                      {key, a, QStringLiteral("--signing-time"), twoDaysAgo,
                       QStringLiteral("--signature-validity"), QStringLiteral("86400")}) &&
           exportTree(QStringLiteral("d2"), QStringLiteral("t2old"),
                      {key, a, QStringLiteral("--signing-time"), twoHoursAgo});
}

// nginx serves the tree at trees/current; switching trees is a link and a reload.
bool TestSignedSync::serve(const QString& tree)
{
    const QString current = treePath(QStringLiteral("current"));
    // QFile::link() does not replace an existing name, so the old link has to go first. This
    // removes the link and not the tree behind it; the result is ignored because the first call
    // finds no link.
    QFile::remove(current);
    if (!QFile::link(tree, current))
        return false;
    // nginx reads the nginx-server.conf of the tree when it loads its configuration, so a new link
    // target needs a reload. Before the start there is nothing to reload.
    return !m_nginx.isRunning() || m_nginx.reload();
}

bool TestSignedSync::addIdsVersion(int version)
{
    // Adds each missing version in turn, so going from 1 to 3 copies 2 and 3. The counter moves
    // once all three projects have the file. A call for a version already present copies nothing
    // but still waits for the services below.
    for (; m_idsLatest < version; ++m_idsLatest) {
        // All three projects get the sample files of project 60, so they differ in their number
        // and not in their contents.
        for (const char* project : {"60", "61", "62"}) {
            const QString target = m_work.filePath(QStringLiteral("data/ids/%1/%2.json")
                                                       .arg(QLatin1String(project))
                                                       .arg(m_idsLatest + 1));
            if (!QDir().mkpath(QFileInfo(target).absolutePath()) ||
                !QFile::copy(
                    servertest::sampleDir() + QStringLiteral("/60/%1.json").arg(m_idsLatest + 1),
                    target))
                return false;
        }
    }
    // The instances find new versions at their next rescan; an ids answer of the version
    // before would be older than what a home stores, and no update.
    for (servertest::ServerProcess* server : {&m_signedIds, &m_unsignedIds}) {
        // An instance without a port has not been started, as in the first call from
        // initTestCase(), which fills the folder before either service runs.
        if (server->port() <= 0)
            continue;
        // A reply without a numeric ver reads as 0, which is below m_idsLatest, so it counts as
        // not current and is asked again for up to 10 seconds.
        const bool current = QTest::qWaitFor(
            [&] {
                const servertest::Reply reply = servertest::get(
                    server->port(), servertest::probePath(60, 0), servertest::clientHeaders());
                return reply.json()
                           .value(QStringLiteral("data"))
                           .toObject()
                           .value(QStringLiteral("ver"))
                           .toInt() >= m_idsLatest;
            },
            10000);
        if (!current)
            return false;
    }
    return true;
}

// Builds the signing section of host.json. A maxAgeSeconds of 0 leaves the member out. The result
// is never an empty object, even without keys, and makeHome() relies on that: there an empty
// object means no signing section at all.
QJsonObject TestSignedSync::ring(const QList<Key>& keys, bool required, int maxAgeSeconds) const
{
    QJsonObject ids;
    for (const Key& key : keys)
        ids.insert(key.id, key.publicKey);
    QJsonObject ring{{QStringLiteral("keys"), ids}, {QStringLiteral("required"), required}};
    if (maxAgeSeconds > 0)
        ring.insert(QStringLiteral("maxAgeSeconds"), maxAgeSeconds);
    return ring;
}

// Returns the path of a prepared home, or an empty string when a step fails. With from given it
// copies a home that already holds a version, otherwise it initialises a new one. project is used
// only for a new home; a copy keeps the project of its source.
QString TestSignedSync::makeHome(const QString& name, const QString& from, const QJsonObject& ring,
                                 qint64 project)
{
    const QString home = m_work.filePath(QStringLiteral("homes/") + name);
    QDir().mkpath(m_work.filePath(QStringLiteral("homes")));
    if (!from.isEmpty()) {
        if (!copyTree(from, home))
            return QString();
        // The copied log and events belong to the earlier run. Left in place, they would be taken
        // for results of the next one, and a wait for a first event would end at once.
        QFile::remove(home + QStringLiteral("/logs/kpellix.log"));
        QFile::remove(home + QStringLiteral("/events.jsonl"));
    } else {
        bool ok = false;
        // A long interval: the start-up request is the only one of a run.
        kmp::runHostTool(home,
                         {QStringLiteral("init"), QStringLiteral("--server"), m_nginx.baseUrl(),
                          QStringLiteral("--project"), QString::number(project),
                          QStringLiteral("--interval"), QStringLiteral("600")},
                         &ok);
        if (!ok)
            return QString();
    }
    const QString path = home + QStringLiteral("/host.json");
    QJsonObject config = QJsonDocument::fromJson(readAll(path)).object();
    QJsonObject network = config.value(QStringLiteral("network")).toObject();
    // The host needs this file to verify the certificate nginx presents.
    network.insert(QStringLiteral("caFile"), m_nginx.caFile());
    config.insert(QStringLiteral("network"), network);
    // A copy brings the signing section of its source along, so an empty ring has to remove it.
    // The plain home, copied from m_h1, would otherwise keep the ring with key A.
    if (ring.isEmpty())
        config.remove(QStringLiteral("signing"));
    else
        config.insert(QStringLiteral("signing"), ring);
    return writeAll(path, QJsonDocument(config).toJson()) ? home : QString();
}

bool TestSignedSync::runHost(const QString& home, const std::function<bool()>& done,
                             QString* output)
{
    KHostProcess host(home, QStringLiteral("h"), {});
    if (!host.start())
        return false;
    // Polls while the event loop runs, as QTRY_* does.
    const bool settled = QTest::qWaitFor([&] { return done() || !host.isRunning(); }, 30000);
    // The wait also ends when the host exits by itself, so the condition is asked once more: an
    // exit before it held is a failure, while one after it held is not.
    const bool ok = settled && done();
    // The host is stopped before its files are read here and before the caller looks at the
    // stores, so neither changes during the reading.
    host.stop();
    // What a failing row prints: the host's own lines, then the library's log and the
    // events of the home.
    if (output)
        *output = host.allText() + QStringLiteral("\n--- kpellix.log\n") +
                  QString::fromUtf8(readAll(home + QStringLiteral("/logs/kpellix.log"))) +
                  QStringLiteral("--- events.jsonl\n") +
                  QString::fromUtf8(readAll(home + QStringLiteral("/events.jsonl")));
    return ok;
}

QList<QJsonObject> TestSignedSync::downloadEvents(const QString& home) const
{
    QList<QJsonObject> events;
    // Each line of the file is one JSON object. The empty piece after the last newline, or a line
    // still being written, parses to an empty object without a name and is skipped, so this can be
    // called while the host runs.
    for (const QByteArray& line : readAll(home + QStringLiteral("/events.jsonl")).split('\n')) {
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (event.value(QStringLiteral("name")).toString() ==
            QLatin1String("kpellix_configdownload"))
            events.append(event.value(QStringLiteral("fields")).toObject());
    }
    return events;
}

QByteArray TestSignedSync::storeDump(const QString& home, qint64 project) const
{
    QByteArray dump;
    // The names are built from the project and the suffix, for project 60 kpx_60_data and
    // kpx_60_id_key. Both dumps are joined, so one comparison covers the two databases.
    for (const QString& suffix : {QStringLiteral("_data"), QStringLiteral("_id_key")}) {
        QProcess process;
        process.start(QStringLiteral("mdb_dump"),
                      {QStringLiteral("-s"), QStringLiteral("kpx_%1%2").arg(project).arg(suffix),
                       home + QStringLiteral("/kcc")});
        // Failure gives an empty array and not a partial dump. Two failed dumps would therefore
        // compare equal, so callers must see that one of them is not empty.
        if (!process.waitForFinished(20000) || process.exitCode() != 0)
            return QByteArray();
        dump += process.readAllStandardOutput();
    }
    return dump;
}

bool TestSignedSync::replacePayload(const QString& tree, const QString& path,
                                    const QByteArray& body)
{
    if (!writeAll(tree + path, body))
        return false;
    // The edge sends an ETag that matches what it sends.
    const QString confPath = tree + QStringLiteral("/nginx-server.conf");
    QString conf = QString::fromUtf8(readAll(confPath));
    // The first group runs from the exact location of this path to the opening quote of its ETag,
    // the second is the old digest of 32 hex digits. The lazy part stops at the nearest ETag, so
    // later locations are left alone. The path is escaped because its characters are meant
    // literally.
    const QRegularExpression etag(
        QStringLiteral("(location = %1 \\{[\\s\\S]*?ETag \"\\\\\")([0-9a-f]{32})")
            .arg(QRegularExpression::escape(path)));
    // Without a matching location the ETag would stay that of the old payload, so the call fails
    // instead of going on.
    if (!etag.match(conf).hasMatch())
        return false;
    // The new digest may begin with a digit directly after \1. Qt still reads this as group 1,
    // because the expression has just two groups and no group with a two-digit number exists.
    conf.replace(etag, QStringLiteral("\\1") +
                           QString::fromLatin1(
                               QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex()));
    // nginx sees the new value at the next reload, so the tree has to be altered before serve() is
    // called on it.
    return writeAll(confPath, conf.toUtf8());
}

// Changes answers and payloads of a copied tree so that they fit together except for the one
// property the row is about. That leaves the statement check as the part that has to object.
bool TestSignedSync::tamper(const QString& tree, Tamper kind)
{
    // Answers are files named after the version the home holds: ver/1 is for a home at version 1
    // and offers it the newest version of the tree.
    const QString answerOf1 = tree + QStringLiteral("/api/v4/project/60/ver/1");
    const QString answerOf2 = tree + QStringLiteral("/api/v4/project/60/ver/2");
    auto statementsOf = [](const QString& file) {
        return QJsonDocument::fromJson(readAll(file))
            .object()
            .value(QStringLiteral("data"))
            .toObject()
            .value(QStringLiteral("statements"))
            .toArray();
    };
    auto setStatements = [](const QString& file, const QJsonArray& statements) {
        QJsonObject answer = QJsonDocument::fromJson(readAll(file)).object();
        // Qt's JSON objects are values, so data is a copy; it has to be inserted into answer again
        // for the change to reach the file.
        QJsonObject data = answer.value(QStringLiteral("data")).toObject();
        data.insert(QStringLiteral("statements"), statements);
        answer.insert(QStringLiteral("data"), data);
        return writeAll(file, QJsonDocument(answer).toJson(QJsonDocument::Compact));
    };
    switch (kind) {
        case None:
            return true;
        // The answer keeps the statement signed for the payload of t2, so key, project, version
        // and base still fit and the digest is what differs.
        case ForgedPayload:
            // Another document, encrypted with the key every client binary holds.
            return replacePayload(tree, QStringLiteral("/download/60/diff/1/2"),
                                  readAll(treePath(QStringLiteral("t2forged")) +
                                          QStringLiteral("/download/60/diff/1/2")));
        // Statement and payload of project 61 are a matching signed pair, and that project was
        // filled from the same sample files. Only the project named in the statement shows that it
        // does not belong here.
        case OtherProject:
            return setStatements(answerOf1,
                                 statementsOf(treePath(QStringLiteral("t2")) +
                                              QStringLiteral("/api/v4/project/61/ver/1"))) &&
                   replacePayload(tree, QStringLiteral("/download/60/diff/1/2"),
                                  readAll(treePath(QStringLiteral("t2")) +
                                          QStringLiteral("/download/61/diff/1/2")));
        // The difference from 1 to 3 of t3 is put under the path from 1 to 2, together with its
        // own valid statement. The answer still offers version 2, so the 3 in the statement does
        // not fit.
        case OtherVersion:
            return setStatements(answerOf1,
                                 statementsOf(treePath(QStringLiteral("t3")) +
                                              QStringLiteral("/api/v4/project/60/ver/1"))) &&
                   replacePayload(tree, QStringLiteral("/download/60/diff/1/2"),
                                  readAll(treePath(QStringLiteral("t3")) +
                                          QStringLiteral("/download/60/diff/1/3")));
        // Both pieces come from the same tree, so project and version agree, and the base 1
        // against the stored 2 is left as the only difference.
        case OtherBase:
            // Version 3 offered to a desktop at 2 as the difference made for desktops at 1.
            return setStatements(answerOf2, statementsOf(answerOf1)) &&
                   replacePayload(tree, QStringLiteral("/download/60/diff/2/3"),
                                  readAll(tree + QStringLiteral("/download/60/diff/1/3")));
        case TruncatedSignature: {
            QJsonArray statements = statementsOf(answerOf1);
            // Every statement of the answer is cut, as a single intact one would be enough to
            // pass.
            for (int i = 0; i < statements.size(); ++i) {
                QJsonObject envelope = statements.at(i).toObject();
                const QByteArray signature = QByteArray::fromBase64(
                    envelope.value(QStringLiteral("signature")).toString().toLatin1());
                // Drops the last 8 of the 64 signature bytes before encoding again, so the base64
                // is well formed and the signature is too short.
                envelope.insert(
                    QStringLiteral("signature"),
                    QString::fromLatin1(signature.left(signature.size() - 8).toBase64()));
                statements.replace(i, envelope);
            }
            return setStatements(answerOf1, statements);
        }
        // The statement is signed with the real key A, and its project, version, base and size are
        // those of the genuine difference. Leaving out sha256 is thus the only reason to refuse
        // it.
        case NoDigest: {
            const QByteArray body = readAll(tree + QStringLiteral("/download/60/diff/1/2"));
            const QByteArray statement =
                QJsonDocument(
                    QJsonObject{{QStringLiteral("base"), QStringLiteral("1")},
                                {QStringLiteral("expires"), 0},
                                {QStringLiteral("kind"), QStringLiteral("diff")},
                                {QStringLiteral("project"), QStringLiteral("60")},
                                {QStringLiteral("signed"),
                                 static_cast<double>(QDateTime::currentMSecsSinceEpoch())},
                                {QStringLiteral("size"), body.size()},
                                {QStringLiteral("ver"), QStringLiteral("2")}})
                    .toJson(QJsonDocument::Compact);
            return setStatements(answerOf1, QJsonArray{signedEnvelope(m_a, statement)});
        }
    }
    // Reached when kind is none of the enumerators. attacks() casts a plain int, so a wrong number
    // in a row makes that row fail.
    return false;
}

void TestSignedSync::initTestCase()
{
    // A skip in initTestCase() keeps Qt Test from running the other test slots as well.
    if (KNginxProcess::binary().isEmpty())
        QSKIP("nginx is not installed (scripts/install-deps.sh installs nginx-light)");
    QVERIFY(keygen(QStringLiteral("a"), m_a));
    QVERIFY(keygen(QStringLiteral("b"), m_b));
    QVERIFY(keygen(QStringLiteral("c"), m_c));
    QVERIFY(m_a.id != m_b.id && m_b.id != m_c.id);

    // d1: 60@1; d2: 60, 61 and 62 @1,2; d3: 60@1,2,3; d2forged: 60@1 and a version 2
    // with other contents.
    struct Folder
    {
        const char* name;
        QList<int> projects;
        QList<int> versions;  // sample file of each version
    };
    // versions names sample files, and the position gives the version they are stored as. {1, 3}
    // stores sample 1 as version 1 and sample 3 as version 2, which is how d2forged gets a
    // different version 2 from d2.
    const QList<Folder> folders = {{"d1", {60}, {1}},
                                   {"d2", {60, 61, 62}, {1, 2}},
                                   {"d3", {60}, {1, 2, 3}},
                                   {"d2forged", {60}, {1, 3}}};
    for (const Folder& folder : folders) {
        for (int project : folder.projects) {
            for (int i = 0; i < folder.versions.size(); ++i) {
                const QString target = m_work.filePath(QStringLiteral("data/%1/%2/%3.json")
                                                           .arg(QLatin1String(folder.name))
                                                           .arg(project)
                                                           .arg(i + 1));
                QVERIFY(QDir().mkpath(QFileInfo(target).absolutePath()));
                QVERIFY(QFile::copy(servertest::sampleDir() +
                                        QStringLiteral("/60/%1.json").arg(folder.versions.at(i)),
                                    target));
            }
        }
    }
    QVERIFY(addIdsVersion(1));
    const QString idsData = m_work.filePath(QStringLiteral("data/ids"));
    // Every request of the test and its hosts comes from 127.0.0.1, and waiting for a
    // rescan polls the instances: the per-address rate limit (not what this test is about)
    // would answer a host's ids request 429 after a quick series of polls.
    const QStringList unlimited{QStringLiteral("--rate-capacity"), QStringLiteral("100000")};
    // This service signs with both keys, so its ids answers pass with a ring of A, of B or of
    // both. Rows about the key of a payload therefore get past the ids request and reach the
    // download.
    QVERIFY(m_signedIds.start(idsData, QStringList{QStringLiteral("--signing-key"), m_a.privateFile,
                                                   QStringLiteral("--signing-key"), m_b.privateFile,
                                                   QStringLiteral("--log"),
                                                   m_work.filePath(QStringLiteral("signed.log"))} +
                                           unlimited));
    QVERIFY(m_unsignedIds.start(
        idsData,
        QStringList{QStringLiteral("--log"), m_work.filePath(QStringLiteral("unsigned.log"))} +
            unlimited));

    // The tree exists before nginx starts (it reads the payload locations); the URLs are
    // written again once its port is known.
    QVERIFY(exportTree(QStringLiteral("d1"), QStringLiteral("t1"), {}));
    QVERIFY(serve(treePath(QStringLiteral("t1"))));
    const QString current = treePath(QStringLiteral("current"));
    // nginx is given the link and not a tree, both here and in the include below, so serve() can
    // switch trees without a change to these settings.
    m_nginx.setStaticRoot(current);
    // nginx takes the first regular expression location that matches, in the order of its
    // configuration. The pattern for project 62 has to come before the general one, which matches
    // 62 too and would send it to the signing service.
    m_nginx.addProxyLocation(QStringLiteral("~ ^/api/v4/project/62/ids$"), {m_unsignedIds.port()});
    m_nginx.addProxyLocation(QStringLiteral("~ ^/api/v4/project/[0-9]+/ids$"),
                             {m_signedIds.port()});
    m_nginx.addServerSnippet(QStringLiteral("include %1/nginx-server.conf;").arg(current));
    QVERIFY2(m_nginx.start(), qPrintable(m_nginx.errorText()));
    // Writes t1 a second time, now signed with key A; the export before the start used no key.
    QVERIFY(exportAll());
}

void TestSignedSync::keygenWritesPrivateKeyForOwnerOnly()
{
    const QFileInfo privateKey(m_a.privateFile);
    // Masks out read and write for the owner and expects nothing to remain, so any bit for group,
    // others or execution fails. Qt has separate flags for the owner and the current user, which
    // are the same person here, so both pairs are masked.
    QCOMPARE(privateKey.permissions() &
                 ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
             QFileDevice::Permissions());
    // A key file others can read is refused, and the export fails with it.
    const QString copy = m_work.filePath(QStringLiteral("keys/readable.key"));
    QVERIFY(QFile::copy(m_a.privateFile, copy));
    // A single added bit, reading by others, is what turns the accepted key file into a refused
    // one.
    QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    QByteArray out;
    QVERIFY(!server({QStringLiteral("export"), QStringLiteral("--data"),
                     m_work.filePath(QStringLiteral("data/d1")), QStringLiteral("--out"),
                     m_work.filePath(QStringLiteral("trees/refused")), QStringLiteral("--base-url"),
                     QStringLiteral("https://x"), QStringLiteral("--signing-key"), copy},
                    &out));
    // The message is checked too, because the export could also fail for an unrelated reason.
    QVERIFY2(out.contains("readable by other users"), out.constData());
}

void TestSignedSync::signedFullThenSignedDifferenceStoredExactly()
{
    // Full version 1, signed.
    QVERIFY(serve(treePath(QStringLiteral("t1"))));
    // The empty source makes a new home with nothing stored, so there is no base for a difference
    // and the first sync brings the full document.
    m_h1 = makeHome(QStringLiteral("h1"), QString(), ring({m_a}));
    QVERIFY(!m_h1.isEmpty());
    QString output;
    QVERIFY2(runHost(
                 m_h1, [&] { return kmp::storedVersion(m_h1) == QLatin1String("1"); }, &output),
             qPrintable(output));

    // Then the difference to version 2, signed.
    QVERIFY(addIdsVersion(2));
    QVERIFY(serve(treePath(QStringLiteral("t2"))));
    // Works on a copy, so m_h1 stays at version 1 for the later tests that start from it.
    m_h2 = makeHome(QStringLiteral("h2"), m_h1, ring({m_a}));
    QVERIFY2(runHost(
                 m_h2, [&] { return kmp::storedVersion(m_h2) == QLatin1String("2"); }, &output),
             qPrintable(output));
    const QList<QJsonObject> events = downloadEvents(m_h2);
    // makeHome() removed the events copied from the first sync, so the one event found belongs to
    // this run.
    QCOMPARE(events.size(), 1);
    QCOMPARE(events.first().value(QStringLiteral("download_method")).toString(),
             QStringLiteral("Diff"));
    QCOMPARE(events.first().value(QStringLiteral("error")).toString(), QStringLiteral("NoError"));

    // Exactly what a home without any key ring stores from the same data unsigned.
    QVERIFY(serve(treePath(QStringLiteral("t2unsigned"))));
    const QString plain = makeHome(QStringLiteral("plain"), m_h1, QJsonObject());
    QVERIFY2(runHost(
                 plain, [&] { return kmp::storedVersion(plain) == QLatin1String("2"); }, &output),
             qPrintable(output));
    const QByteArray signedDump = storeDump(m_h2);
    QVERIFY(!signedDump.isEmpty());
    QCOMPARE(signedDump, storeDump(plain));
}

void TestSignedSync::accepted_data()
{
    QTest::addColumn<QString>("tree");
    QTest::addColumn<QString>("keys");  // letters of the ring's keys
    QTest::addColumn<bool>("required");
    QTest::addColumn<qint64>("project");
    QTest::addColumn<QString>("warning");

    QTest::newRow("rotation: tree signed by the new key, both in the ring")
        << "t2b"
        << "ab" << true << qint64(60) << QString();
    // The tree carries a statement by A, which this ring does not know, and one by B. The unknown
    // one must not spoil the other.
    QTest::newRow("rotation: tree signed by both keys, only the new one in the ring")
        << "t2ab"
        << "b" << true << qint64(60) << QString();
    // Project 62 is used because its ids service has no key either: both the ids answer and the
    // payload arrive without a statement and have to pass.
    QTest::newRow("unsigned service, signatures not required")
        << "t2unsigned"
        << "a" << false << qint64(62) << QStringLiteral("unsigned payload accepted");
}

void TestSignedSync::accepted()
{
    QFETCH(QString, tree);
    QFETCH(QString, keys);
    QFETCH(bool, required);
    QFETCH(qint64, project);
    QFETCH(QString, warning);
    // m_h1 is empty when the slot that fills it failed or was not run, and the row then stops
    // here.
    QVERIFY(!m_h1.isEmpty());
    QList<Key> ringKeys;
    for (const QChar letter : keys)
        ringKeys.append(letter == QLatin1Char('a') ? m_a : m_b);
    QVERIFY(serve(treePath(tree)));
    // Makes a folder name from the row's name: each run of characters other than a to z and digits
    // becomes one dash.
    const QString name =
        QStringLiteral("accepted-%1")
            .arg(QTest::currentDataTag())
            .replace(QRegularExpression(QStringLiteral("[^a-z0-9]+")), QStringLiteral("-"));
    // Project 60 from version 1 (a difference); project 62 from nothing (a full document).
    const QString home = project == 60
                             ? makeHome(name, m_h1, ring(ringKeys, required))
                             : makeHome(name, QString(), ring(ringKeys, required), project);
    QVERIFY(!home.isEmpty());
    QString output;
    // Reads the version from a dump of the row's own project, since one row uses 62 and the lookup
    // has to be told which project is meant.
    const auto stored = [&] {
        const QJsonObject dump =
            QJsonDocument::fromJson(
                kmp::runHostTool(home, {QStringLiteral("dump"), QString::number(project)}))
                .object();
        return dump.value(QStringLiteral("data"))
                   .toObject()
                   .value(QStringLiteral("config/ver"))
                   .toString() == QLatin1String("2");
    };
    QVERIFY2(runHost(home, stored, &output), qPrintable(output));
    const QByteArray log = readAll(home + QStringLiteral("/logs/kpellix.log"));
    // Reaching version 2 is not enough. A refusal logged on the way, of an ids answer or of a
    // payload, fails the row as well.
    QVERIFY2(!log.contains("refused"), log.constData());
    if (!warning.isEmpty())
        QVERIFY2(log.contains(warning.toUtf8()), log.constData());
}

void TestSignedSync::attacks_data()
{
    QTest::addColumn<QString>("tree");
    // Holds a Tamper value as int, a type Qt Test can store in a column without registration;
    // attacks() casts it back.
    QTest::addColumn<int>("tamper");
    QTest::addColumn<int>("storedVersion");  // the home the attack meets: version 1 or 2
    QTest::addColumn<QString>("keys");
    QTest::addColumn<bool>("required");
    QTest::addColumn<int>("maxAgeSeconds");
    // Rows with a home at version 1 use 2 and rows with a home at version 2 use 3, so the ids
    // service is one version ahead of the home.
    QTest::addColumn<int>("idsVersion");  // latest version of the ids service
    QTest::addColumn<QString>("refusal");

    // Rows run in order; the ids service only ever gains versions.
    QTest::newRow("payload changed after signing, ETag recomputed")
        << "t2" << int(ForgedPayload) << 1 << "a" << true << 0 << 2 << "digest mismatch";
    QTest::newRow("statement of another project")
        << "t2" << int(OtherProject) << 1 << "a" << true << 0 << 2 << "wrong project";
    QTest::newRow("statement of another version")
        << "t2" << int(OtherVersion) << 1 << "a" << true << 0 << 2 << "wrong version";
    QTest::newRow("expired statement")
        << "t2expired" << int(None) << 1 << "a" << true << 0 << 2 << "expired";
    QTest::newRow("statement older than the ring's maximum age")
        << "t2old" << int(None) << 1 << "a" << true << 3600 << 2 << "too old";
    QTest::newRow("unknown key id")
        << "t2c" << int(None) << 1 << "a" << true << 0 << 2 << "unknown key";
    // Ends like the row before, but from the other side: the tree is the usual one signed by A,
    // and the ring is what no longer holds that key.
    QTest::newRow("old key removed from the ring")
        << "t2" << int(None) << 1 << "b" << true << 0 << 2 << "unknown key";
    QTest::newRow("truncated signature")
        << "t2" << int(TruncatedSignature) << 1 << "a" << true << 0 << 2 << "bad signature";
    QTest::newRow("truncated signature, signatures not required")
        << "t2" << int(TruncatedSignature) << 1 << "a" << false << 0 << 2 << "bad signature";
    QTest::newRow("statement without payload digest")
        << "t2" << int(NoDigest) << 1 << "a" << true << 0 << 2 << "no payload digest";
    QTest::newRow("unsigned service, signatures required")
        << "t2unsigned" << int(None) << 1 << "a" << true << 0 << 2 << "no statement";
    QTest::newRow("difference statement used for another base")
        << "t3" << int(OtherBase) << 2 << "a" << true << 0 << 3 << "wrong base";
    QTest::newRow("older signed version replayed")
        << "t1" << int(None) << 2 << "a" << true << 0 << 3 << "rollback";
}

void TestSignedSync::attacks()
{
    QFETCH(QString, tree);
    QFETCH(int, tamper);
    QFETCH(int, storedVersion);
    QFETCH(QString, keys);
    QFETCH(bool, required);
    QFETCH(int, maxAgeSeconds);
    QFETCH(int, idsVersion);
    QFETCH(QString, refusal);
    QVERIFY(!m_h1.isEmpty() && !m_h2.isEmpty());
    // Comes before the host starts and waits until both ids services answer with this version, so
    // the run does not depend on when they rescan.
    QVERIFY(addIdsVersion(idsVersion));

    const QString name =
        QStringLiteral("attack-%1")
            .arg(QTest::currentDataTag())
            .replace(QRegularExpression(QStringLiteral("[^a-z0-9]+")), QStringLiteral("-"));
    // Each row alters its own copy. The exported trees serve several rows and are also the source
    // of the statements and payloads that tamper() borrows.
    const QString attacked = treePath(name);
    QVERIFY(copyTree(treePath(tree), attacked));
    // The fetched variable tamper hides the member function of the same name, so this-> is needed
    // to call it.
    QVERIFY(this->tamper(attacked, static_cast<Tamper>(tamper)));
    QVERIFY2(serve(attacked), qPrintable(m_nginx.errorText()));

    QList<Key> ringKeys;
    for (const QChar letter : keys)
        ringKeys.append(letter == QLatin1Char('a') ? m_a : m_b);
    const QString home =
        makeHome(name, storedVersion == 1 ? m_h1 : m_h2, ring(ringKeys, required, maxAgeSeconds));
    QVERIFY(!home.isEmpty());
    // This dump is the reference for the comparison after the run. It must not be empty, because a
    // failed dump is empty too and the comparison could then succeed without having read anything.
    const QByteArray before = storeDump(home);
    QVERIFY(!before.isEmpty());

    QString output;
    const QString logFile = home + QStringLiteral("/logs/kpellix.log");
    // An older version offered again is no update already at the probe (versions only
    // grow), before any statement is read: nothing is downloaded at all.
    const bool refusedAtProbe = refusal == QLatin1String("rollback");
    QVERIFY2(runHost(
                 home,
                 [&] {
                     // With nothing downloaded no event will come, so the log text is the sign to
                     // wait for; waiting for an event would use up the 30 seconds and fail.
                     return refusedAtProbe
                                ? readAll(logFile).contains("not newer than the stored version")
                                : !downloadEvents(home).isEmpty();
                 },
                 &output),
             qPrintable(output));
    if (refusedAtProbe) {
        QVERIFY(downloadEvents(home).isEmpty());
        QCOMPARE(storeDump(home), before);
        QCOMPARE(kmp::storedVersion(home), QString::number(storedVersion));
        return;
    }
    const QList<QJsonObject> events = downloadEvents(home);
    QCOMPARE(events.size(), 1);
    // The error is BodyCorrupted for all the reasons tried here; the detail checked next is what
    // tells them apart.
    QCOMPARE(events.first().value(QStringLiteral("error")).toString(),
             QStringLiteral("BodyCorrupted"));
    const QString detail = events.first().value(QStringLiteral("error_detail")).toString();
    QVERIFY2(detail.startsWith(QStringLiteral("signature check failed: ") + refusal),
             qPrintable(detail));

    // One log line names the refusal; the stores are as they were.
    const QList<QByteArray> lines = readAll(home + QStringLiteral("/logs/kpellix.log")).split('\n');
    // Counts matching lines instead of searching the log once, so a refusal reported twice fails
    // as well as one not reported.
    int refusals = 0;
    for (const QByteArray& line : lines)
        refusals +=
            line.contains("payload refused, signature check failed: " + refusal.toUtf8()) ? 1 : 0;
    QCOMPARE(refusals, 1);
    QCOMPARE(storeDump(home), before);
    QCOMPARE(kmp::storedVersion(home), QString::number(storedVersion));
}

void TestSignedSync::unsignedIdsAnswerRefused()
{
    // Project 62's ids requests reach the instance without a key; the payloads are signed.
    QVERIFY(serve(treePath(QStringLiteral("t2"))));
    const QString home = makeHome(QStringLiteral("unsigned-ids"), QString(), ring({m_a}), 62);
    QVERIFY(!home.isEmpty());
    // Reads the events as downloadEvents() does, but picks those of the ids request. It is a
    // lambda over the home so that it can serve both as the condition to wait for and as the
    // result.
    const auto idsEvents = [&] {
        QList<QJsonObject> events;
        for (const QByteArray& line : readAll(home + QStringLiteral("/events.jsonl")).split('\n')) {
            const QJsonObject event = QJsonDocument::fromJson(line).object();
            if (event.value(QStringLiteral("name")).toString() == QLatin1String("kpellix_ids"))
                events.append(event.value(QStringLiteral("fields")).toObject());
        }
        return events;
    };
    QString output;
    QVERIFY2(runHost(
                 home, [&] { return !idsEvents().isEmpty(); }, &output),
             qPrintable(output));
    const QJsonObject event = idsEvents().first();
    QCOMPARE(event.value(QStringLiteral("error")).toString(), QStringLiteral("BodyCorrupted"));
    QCOMPARE(event.value(QStringLiteral("error_detail")).toString(),
             QStringLiteral("signature check failed: no statement"));
    // The payloads of this tree are signed by A and would pass, so the absence of a download shows
    // that the refused ids answer ended the sync before it got that far.
    QVERIFY(downloadEvents(home).isEmpty());
    QVERIFY(readAll(home + QStringLiteral("/logs/kpellix.log"))
                .contains("ids answer refused, signature check failed: no statement"));
    const QJsonObject dump = QJsonDocument::fromJson(kmp::runHostTool(home, {QStringLiteral("dump"),
                                                                             QStringLiteral("62")}))
                                 .object();
    // Neither the ids of the refused answer nor any part of the document may have been stored.
    QVERIFY(dump.value(QStringLiteral("ids")).toObject().isEmpty());
    QVERIFY(dump.value(QStringLiteral("data")).toObject().isEmpty());
}

void TestSignedSync::cleanupTestCase()
{
    // nginx goes first because it forwards to the two services. Qt Test calls this slot after a
    // skip in initTestCase() too, when none of the three has been started.
    m_nginx.stop();
    m_unsignedIds.stop();
    m_signedIds.stop();
}

QTEST_GUILESS_MAIN(TestSignedSync)
#include "tst_signedsync.moc"
