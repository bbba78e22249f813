// The operators allowed on the admin listener: a token file of "name token" lines (blank
// lines and lines starting with '#' are skipped). A presented token is compared with every
// entry in constant time, so neither timing nor the order of the file tells how much of
// it matched. Tokens are never logged or printed. Loaded before serving; read-only after,
// so any thread may ask.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <string>

namespace kserver {

class AdminTokens
{
public:
    // Shortest token accepted from a file: anything shorter can be guessed.
    static constexpr int kMinTokenLength = 16;

    // False with `error` (file and line, never the token) for a missing or unreadable
    // file, a malformed line, a short token, a name used twice or a file without entries.
    bool load(const QString& path, QString& error);
    // The token file the server makes for itself when none is given: `path` is created
    // with one entry "admin <random token>", readable by its owner only; an existing file
    // is kept as it is. `created` tells which happened.
    static bool ensureDefault(const QString& path, bool& created, QString& error);

    // The operator name of a presented token; empty when it matches no entry.
    QString operatorFor(const std::string& token) const;
    int size() const { return m_entries.size(); }

    // Equal-length digests compared without an early exit.
    static bool sameBytes(const QByteArray& a, const QByteArray& b);
    // 32 random bytes from the system's source, as 64 hex digits.
    static QByteArray randomToken();

private:
    QList<QPair<QString, QByteArray>> m_entries;  // name, SHA-256 of the token
};

}  // namespace kserver
