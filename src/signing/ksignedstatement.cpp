/*
 * Reads the signed bytes of one statement into a KSignedStatement. parse() bounds the size,
 * decodes the JSON, picks the kind and then reads the members that kind needs through three small
 * helpers, stopping at the first that fails. It works on a local copy, so the caller's object
 * changes only on full success. Signature, project and age are judged elsewhere.
 */
#include "signing/ksignedstatement.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cmath>

namespace {

// Statements are small; anything larger is not one of ours.
constexpr int kMaxStatementBytes = 4096;

// Numbers sent as text keep all 64 bits, whereas a JSON number is a double and exact only up to
// 2^53. A missing member or a JSON number fails the string test.
bool decimal(const QJsonObject& o, const char* name, qint64& out)
{
    const QJsonValue v = o.value(QLatin1String(name));
    if (!v.isString())
        return false;
    bool ok = false;
    out = v.toString().toLongLong(&ok);
    return ok;
}

// A whole number of milliseconds or bytes in [0, 2^53].
bool wholeNumber(const QJsonObject& o, const char* name, qint64& out)
{
    const QJsonValue v = o.value(QLatin1String(name));
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    // The range test must precede the cast, since converting an out-of-range double to qint64 is
    // undefined. 12.5 fails the floor comparison, 12.0 passes.
    if (!std::isfinite(d) || d < 0 || d > 9007199254740992.0 || d != std::floor(d))
        return false;
    out = static_cast<qint64>(d);
    return true;
}

// Returns true for an absent member, so a caller that needs the digest must also test for empty. A
// JSON null is not absent and is refused.
bool hexDigest(const QJsonObject& o, const char* name, QByteArray& out)
{
    const QJsonValue v = o.value(QLatin1String(name));
    if (v.isUndefined())
        return true;  // absent: left empty
    const QByteArray text = v.toString().toLatin1();
    if (!v.isString() || text.size() != 64)
        return false;
    for (const char c : text) {
        // Upper-case digits are refused because digests are later compared byte for byte with the
        // lower-case output of toHex().
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    out = text;
    return true;
}

}  // namespace

bool KSignedStatement::parse(const QByteArray& bytes, KSignedStatement& out, QString& error)
{
    if (bytes.isEmpty() || bytes.size() > kMaxStatementBytes) {
        error = QStringLiteral("size");
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        error = QStringLiteral("not a JSON object");
        return false;
    }
    const QJsonObject o = doc.object();
    KSignedStatement s;
    const QString kind = o.value(QStringLiteral("kind")).toString();
    if (kind == QLatin1String("full"))
        s.kind = Full;
    else if (kind == QLatin1String("diff"))
        s.kind = Diff;
    else if (kind == QLatin1String("ids"))
        s.kind = Ids;
    else {
        error = QStringLiteral("kind");
        return false;
    }
    if (!decimal(o, "project", s.projectId)) {
        error = QStringLiteral("project");
        return false;
    }
    if (!decimal(o, "ver", s.version) || s.version <= 0) {
        error = QStringLiteral("ver");
        return false;
    }
    if (s.kind == Diff && (!decimal(o, "base", s.base) || s.base <= 0)) {
        error = QStringLiteral("base");
        return false;
    }
    if (!wholeNumber(o, "signed", s.signedAtMs)) {
        error = QStringLiteral("signed");
        return false;
    }
    // wholeNumber() refuses an absent member, so contains() is what makes this one optional. A
    // present but bad value still fails the statement.
    if (o.contains(QStringLiteral("expires")) && !wholeNumber(o, "expires", s.expiresAtMs)) {
        error = QStringLiteral("expires");
        return false;
    }
    if (s.kind == Ids) {
        if (!hexDigest(o, "filters", s.filters) || !hexDigest(o, "ids", s.ids) ||
            s.filters.isEmpty() || s.ids.isEmpty()) {
            error = QStringLiteral("ids digests");
            return false;
        }
    } else {
        if (!hexDigest(o, "sha256", s.sha256)) {
            error = QStringLiteral("sha256");
            return false;
        }
        if (o.contains(QStringLiteral("size")) && !wholeNumber(o, "size", s.size)) {
            error = QStringLiteral("size");
            return false;
        }
    }
    out = s;
    return true;
}
