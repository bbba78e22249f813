/*
 * Creates, stores, loads and uses Ed25519 signing keys. Everything derives from a 32-byte secret:
 * publicOf computes the public key from it, and keyIdOf makes the id from the public key. generate
 * writes both halves as small JSON files named after the id, and load reads the private one and
 * derives the rest again. Both fill a local key and assign `out` only when every step has
 * succeeded. sign then uses the two halves held in memory.
 */
#include "signingkey.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <crypto++/osrng.h>
#include <crypto++/xed25519.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kserver {

namespace {

// These texts are written into the key files, and load compares the private one. Changing it would
// make existing key files unreadable, and the difference between the two keeps a public file from
// loading as a signing key.
const QString kPrivateKind = QStringLiteral("kpellix-ed25519-private");
const QString kPublicKind = QStringLiteral("kpellix-ed25519-public");

// Writes a new file with `mode`; never replaces an existing one, never follows a link.
bool writeNew(const QString& path, const QByteArray& data, mode_t mode, QString& error)
{
    // The mode is passed at creation, so a private file is not open to others even for the moment
    // before fchmod.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        error = QStringLiteral("cannot create %1: %2")
                    .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // The umask may have taken bits away, never added any; make the mode exact.
    ::fchmod(fd, mode);
    qint64 done = 0;
    while (done < data.size()) {
        // write may take fewer bytes than asked, so the loop goes on from `done`. On failure the
        // partial file is removed; left behind, it would block the next try, since O_EXCL refuses
        // an existing name.
        const ssize_t n =
            ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (n <= 0) {
            ::close(fd);
            ::unlink(QFile::encodeName(path).constData());
            error = QStringLiteral("cannot write %1").arg(path);
            return false;
        }
        done += n;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}

// `secret` must hold 32 bytes, because the signer reads that many from a bare pointer. generate
// makes exactly 32, and load checks the size first.
QByteArray publicOf(const QByteArray& secret)
{
    CryptoPP::ed25519Signer signer(reinterpret_cast<const CryptoPP::byte*>(secret.constData()));
    // GetPrivateKey returns a general interface, and the cast reaches the Ed25519 type that
    // exposes the public bytes. They are copied out because the signer ends with this function.
    const auto& key = static_cast<const CryptoPP::ed25519PrivateKey&>(signer.GetPrivateKey());
    return QByteArray(reinterpret_cast<const char*>(key.GetPublicKeyBytePtr()), 32);
}

}  // namespace

// The first 8 bytes of the SHA-256 hash in hex, so an id has 16 characters. It depends on the
// public key alone, so anyone holding that key can compute it.
QString SigningKey::keyIdOf(const QByteArray& publicKey)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(publicKey, QCryptographicHash::Sha256).left(8).toHex());
}

bool SigningKey::generate(const QString& dir, SigningKey& out, QString& privatePath,
                          QString& publicPath, QString& error)
{
    // An existing folder counts as success.
    if (!QDir().mkpath(dir)) {
        error = QStringLiteral("cannot create %1").arg(dir);
        return false;
    }
    SigningKey key;
    try {
        CryptoPP::AutoSeededRandomPool rng;
        QByteArray secret(32, '\0');
        rng.GenerateBlock(reinterpret_cast<CryptoPP::byte*>(secret.data()), 32);
        key.m_secret = secret;
        key.m_public = publicOf(secret);
    } catch (const CryptoPP::Exception& e) {
        error = QStringLiteral("key generation failed: %1").arg(QString::fromStdString(e.what()));
        return false;
    }
    key.m_id = keyIdOf(key.m_public);
    // Both paths are set before anything is written, so they are filled in even when writing
    // fails.
    privatePath = QDir(dir).filePath(key.m_id + QStringLiteral(".key"));
    publicPath = QDir(dir).filePath(key.m_id + QStringLiteral(".pub"));
    const QByteArray privateText =
        QJsonDocument(
            QJsonObject{{QStringLiteral("kind"), kPrivateKind},
                        {QStringLiteral("id"), key.m_id},
                        {QStringLiteral("secret"), QString::fromLatin1(key.m_secret.toBase64())}})
            .toJson(QJsonDocument::Compact) +
        '\n';
    const QByteArray publicText =
        QJsonDocument(
            QJsonObject{{QStringLiteral("kind"), kPublicKind},
                        {QStringLiteral("id"), key.m_id},
                        {QStringLiteral("public"), QString::fromLatin1(key.m_public.toBase64())}})
            .toJson(QJsonDocument::Compact) +
        '\n';
    // 0600 is also what load demands of a private key file.
    if (!writeNew(privatePath, privateText, 0600, error))
        return false;
    if (!writeNew(publicPath, publicText, 0644, error)) {
        // Leaves no private key without its public half when the second file cannot be written.
        QFile::remove(privatePath);
        return false;
    }
    out = key;
    return true;
}

bool SigningKey::load(const QString& path, SigningKey& out, QString& error)
{
    struct stat info
    {
    };
    // stat follows links, so for a linked key the mode of the target counts.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        error = QStringLiteral("cannot read signing key %1").arg(path);
        return false;
    }
    // As ssh does with its keys: a private key others can read is no longer private.
    if ((info.st_mode & 077) != 0) {
        // The mask 077 covers all group and other bits: 0640 leaves 040 and is refused, 0600
        // leaves 0 and passes.
        error =
            QStringLiteral("signing key %1 is readable by other users (chmod 600 it)").arg(path);
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read signing key %1").arg(path);
        return false;
    }
    // Reads at most 4096 bytes, so a wrong, huge file is not pulled into memory. Text that is not
    // a JSON object gives an empty one, which fails the check of its kind below.
    const QJsonObject object = QJsonDocument::fromJson(file.read(4096)).object();
    // With this option a bad character gives an empty array instead of being skipped, and the size
    // check then refuses it.
    const QByteArray secret =
        QByteArray::fromBase64(object.value(QStringLiteral("secret")).toString().toLatin1(),
                               QByteArray::AbortOnBase64DecodingErrors);
    if (object.value(QStringLiteral("kind")).toString() != kPrivateKind || secret.size() != 32) {
        error = QStringLiteral("%1 is not a kpellix-server signing key").arg(path);
        return false;
    }
    SigningKey key;
    key.m_secret = secret;
    try {
        key.m_public = publicOf(secret);
    } catch (const CryptoPP::Exception&) {
        error = QStringLiteral("%1 is not a kpellix-server signing key").arg(path);
        return false;
    }
    key.m_id = keyIdOf(key.m_public);
    // The id is computed afresh and compared with the stored one, which finds a file whose secret
    // or id was changed on its own.
    if (object.value(QStringLiteral("id")).toString() != key.m_id) {
        error = QStringLiteral("%1: the key id does not belong to the key").arg(path);
        return false;
    }
    out = key;
    return true;
}

QByteArray SigningKey::sign(const QByteArray& message) const
{
    // An empty array stands for an invalid key and for a failure in Crypto++ alike, so callers
    // must test for it before using the signature.
    if (!isValid())
        return QByteArray();
    try {
        // Given both halves, public first, the signer need not derive the public key for each
        // message.
        CryptoPP::ed25519Signer signer(
            reinterpret_cast<const CryptoPP::byte*>(m_public.constData()),
            reinterpret_cast<const CryptoPP::byte*>(m_secret.constData()));
        QByteArray signature(static_cast<int>(signer.MaxSignatureLength()), '\0');
        // Ed25519 signatures are deterministic and draw no random numbers, so NullRNG is enough,
        // and the same key and message give the same signature.
        const size_t length = signer.SignMessage(
            CryptoPP::NullRNG(), reinterpret_cast<const CryptoPP::byte*>(message.constData()),
            static_cast<size_t>(message.size()),
            reinterpret_cast<CryptoPP::byte*>(signature.data()));
        // The buffer was made for the largest possible signature; this cuts it to the length
        // really written.
        signature.resize(static_cast<int>(length));
        return signature;
    } catch (const CryptoPP::Exception&) {
        return QByteArray();
    }
}

}  // namespace kserver
