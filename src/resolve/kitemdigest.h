// Item digest and byte measure of config items. The digest is what the configuration
// service writes into an item's "md5": the MD5 of the compact JSON text
// {"<id>":{"attrs":"<attrs>","value":"<value>"}}, as lower-case hex, characters 8..23.
#pragma once

#include <QByteArray>
#include <QString>

// 16 lower-case hexadecimal characters.
QString itemDigest(const QString& id, const QString& attrs, const QString& value);

// Digests compare without regard to letter case.
bool digestsEqual(const QString& a, const QString& b);

// Length in bytes of the UTF-8 form of `text`, exactly as QString::toUtf8() produces it
// (a lone surrogate becomes one replacement byte), without building that form.
qint64 utf8ByteLength(const QString& text);

// The exact bytes the digest is computed over (exposed for tests and benchmarks).
QByteArray itemDigestInput(const QString& id, const QString& attrs, const QString& value);
