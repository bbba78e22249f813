// Helpers of the resolve tests: a canonical text form of a result, so that one table
// column states every entry exactly, and the write of a full result into a project's
// stores in their stored layout.
#pragma once

#include "json/kjsonindex.h"
#include "localdata/kstorenames.h"
#include "resolve/kfullconfigresolver.h"
#include "resolve/kitemdigest.h"
#include "resolve/kresolveresults.h"

#include <khost/hostruntime.h>
#include <runlib/kcc.h>
#include "khosttestruntime.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

// A parsed document resolved as a sync resolves its download: the index of its compact
// text (the library takes only the index; parsing and writing back is the test's cost).
inline FullResolveResult resolveFullConfig(const QJsonObject& document, qint64 projectId,
                                           ResolveError& error)
{
    return resolveFullConfig(KJsonIndex(QJsonDocument(document).toJson(QJsonDocument::Compact)),
                             projectId, error);
}

namespace resolvetest {

inline QString variantText(const QVariant& value)
{
    if (value.userType() == QMetaType::QStringList) {
        return QLatin1Char('[') + value.toStringList().join(QLatin1Char(',')) + QLatin1Char(']');
    }
    return value.toString();
}

inline void describeHash(QStringList& out, const char* label, const QVariantHash& hash)
{
    QStringList lines;
    for (auto it = hash.constBegin(); it != hash.constEnd(); ++it) {
        lines << QStringLiteral("%1:%2=%3")
                     .arg(QLatin1String(label), it.key(), variantText(it.value()));
    }
    lines.sort();
    out << lines;
}

inline void describeList(QStringList& out, const char* label, const QStringList& list)
{
    if (!list.isEmpty()) {
        out << QStringLiteral("%1:%2").arg(QLatin1String(label), list.join(QLatin1Char(',')));
    }
}

// Maps sorted by key; lists in their order.
inline QStringList describe(const FullResolveResult& result)
{
    QStringList out;
    describeHash(out, "data", result.data.toHash());
    describeHash(out, "key", result.keyIndex.toHash());
    describeHash(out, "text", result.i18n.texts);
    describeHash(out, "index", result.i18n.index);
    return out;
}

inline QStringList describe(const DiffResolveResult& result)
{
    QStringList out;
    describeHash(out, "data", result.data.toHash());
    describeHash(out, "key", result.keyIndex.toHash());
    describeHash(out, "text", result.i18n.texts);
    describeHash(out, "index", result.i18n.index);
    describeList(out, "moduleIds", result.moduleIds);
    describeList(out, "moduleRemovedKeys", result.moduleRemovedKeys);
    describeList(out, "moduleRemovedIdKeys", result.moduleRemovedIdKeys);
    describeList(out, "groupIds", result.groupIds);
    describeList(out, "groupRemovedKeys", result.groupRemovedKeys);
    describeList(out, "groupRemovedIdKeys", result.groupRemovedIdKeys);
    describeList(out, "removedKeys", result.i18n.removedKeys);
    describeList(out, "removedIndexKeys", result.i18n.removedIndexKeys);
    return out;
}

// Replaces every token MD5(id,attrs,value) by the item digest of those texts, and every
// MD5UP(id,attrs,value) by the same digest in upper case.
inline QString expandDigests(QString text)
{
    static const QRegularExpression token(QStringLiteral("MD5(UP)?\\(([^,]*),([^,]*),([^)]*)\\)"));
    QRegularExpressionMatch match;
    while ((match = token.match(text)).hasMatch()) {
        QString digest = itemDigest(match.captured(2), match.captured(3), match.captured(4));
        if (!match.captured(1).isEmpty()) {
            digest = digest.toUpper();
        }
        text.replace(match.capturedStart(), match.capturedLength(), digest);
    }
    return text;
}

inline QStringList expandDigests(QStringList lines)
{
    for (QString& line : lines) {
        line = expandDigests(line);
    }
    return lines;
}

// Parses a document written in the tests with single quotes for readability, after
// expanding the digest tokens.
inline QJsonObject document(QString text)
{
    text = expandDigests(text);
    text.replace(QLatin1Char('\''), QLatin1Char('"'));
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        qFatal("test document does not parse: %s at %d: %s", qPrintable(error.errorString()),
               error.offset, qPrintable(text));
    }
    return doc.object();
}

inline QList<runlib::kcc::WriteOp> puts(const QVariantHash& hash)
{
    QList<runlib::kcc::WriteOp> ops;
    ops.reserve(hash.size());
    for (auto it = hash.constBegin(); it != hash.constEnd(); ++it) {
        runlib::kcc::WriteOp op;
        op.key = it.key();
        op.value = it.value();
        ops.append(op);
    }
    return ops;
}

// Replaces the project's data and key index stores by `result`, as a full update does,
// and waits until the write is committed. False when the write was refused or failed.
inline bool storeFullResult(const FullResolveResult& result)
{
    runlib::kcc::IStoreService* service = runlib::kcc::service();
    if (!service || dataStoreName(result.projectId).isEmpty()) {
        return false;
    }
    runlib::kcc::StoreWrite data;
    data.store = dataStoreName(result.projectId);
    data.ops = puts(result.data.toHash()) + puts(result.i18n.texts) + puts(result.i18n.index);
    runlib::kcc::StoreWrite keys;
    keys.store = keyIndexStoreName(result.projectId);
    keys.ops = puts(result.keyIndex.toHash());
    runlib::kcc::MultiWriteOptions options;
    options.overwrite = 1;
    bool ok = false;
    options.callback = [&ok](bool success, const QVariantMap&) { ok = success; };
    if (!service->write({data, keys}, options)) {
        return false;
    }
    khosttest::runtime().waitForStoreWrites();
    return ok;
}

}  // namespace resolvetest
