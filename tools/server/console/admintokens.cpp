/*
 * Turns a file of named secrets into SHA-256 digests held in memory, and finds the name that
 * belongs to a presented secret. load() and operatorFor() both go through digest(), so stored and
 * presented values compare as equal-length digests. ensureDefault() does not touch the entry list;
 * it only prepares a file that load() can read afterwards. The list has no lock, so load() must be
 * finished before other threads call operatorFor().
 */
#include "console/admintokens.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>

#include <fcntl.h>
#include <unistd.h>

namespace kserver {

namespace {

QByteArray digest(const QByteArray& token)
{
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256);
}

}  // namespace

bool AdminTokens::sameBytes(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    // Collects the differing bits of all positions: 0x41 against 0x43 leaves 0x02, and no later
    // byte can clear it.
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return diff == 0;
}

QByteArray AdminTokens::randomToken()
{
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator* source = QRandomGenerator::system();
    for (char& c : bytes)
        c = static_cast<char>(source->bounded(256));
    return bytes.toHex();
}

bool AdminTokens::load(const QString& path, QString& error)
{
    // The old list goes before the file is opened, so a failed reload does not keep the previous
    // operators.
    m_entries.clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read admin token file %1: %2").arg(path, file.errorString());
        return false;
    }
    QSet<QString> names;
    int lineNumber = 0;
    while (!file.atEnd()) {
        // Counted before blank and comment lines are skipped, so the number in an error is the one
        // an editor shows.
        ++lineNumber;
        const QByteArray line = file.readLine().trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // simplified() folds runs of spaces and tabs into one space; a token with a space inside
        // gives three fields and is refused.
        const QList<QByteArray> fields = line.simplified().split(' ');
        const QString where =
            QStringLiteral("admin token file %1 line %2").arg(path).arg(lineNumber);
        if (fields.size() != 2) {
            error = where + QStringLiteral(": expected \"name token\"");
            return false;
        }
        const QString name = QString::fromUtf8(fields.at(0));
        if (fields.at(1).size() < kMinTokenLength) {
            error =
                where +
                QStringLiteral(": the token is shorter than %1 characters").arg(kMinTokenLength);
            return false;
        }
        if (names.contains(name)) {
            error = where + QStringLiteral(": the name %1 is used twice").arg(name);
            return false;
        }
        names.insert(name);
        m_entries.append({name, digest(fields.at(1))});
    }
    if (m_entries.isEmpty()) {
        error = QStringLiteral("admin token file %1 holds no token").arg(path);
        return false;
    }
    return true;
}

bool AdminTokens::ensureDefault(const QString& path, bool& created, QString& error)
{
    created = false;
    if (QFileInfo::exists(path))
        return true;
    // O_EXCL: two servers starting on one folder never both write it.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // Another process created the file after the check above; its file is kept and `created`
        // stays false.
        if (errno == EEXIST)
            return true;
        error = QStringLiteral("cannot create admin token file %1: %2")
                    .arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    const QByteArray text = "admin " + randomToken() + '\n';
    const bool written = ::write(fd, text.constData(), static_cast<size_t>(text.size())) ==
                         static_cast<ssize_t>(text.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        error = QStringLiteral("cannot write admin token file %1").arg(path);
        // A partial file left behind would be taken as an existing one at the next start.
        QFile::remove(path);
        return false;
    }
    created = true;
    return true;
}

QString AdminTokens::operatorFor(const std::string& token) const
{
    if (token.empty())
        return QString();
    const QByteArray presented = digest(QByteArray::fromStdString(token));
    QString found;
    // Every entry is compared, whatever matched before.
    for (const auto& entry : m_entries) {
        // The comparison stands first so that && cannot skip it; with a token listed twice the
        // earlier name wins.
        if (sameBytes(entry.second, presented) && found.isEmpty())
            found = entry.first;
    }
    return found;
}

}  // namespace kserver
