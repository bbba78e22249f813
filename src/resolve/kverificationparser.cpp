/*
 * Checks the counts of a verification block one by one and builds the record only when none of
 * them failed. readCount() reports failures through the shared error object, which the parser
 * tests after each group of reads, so an error that already holds a failure code on entry also
 * yields a default record.
 */
#include "kverificationparser.h"

#include "base/knumberconv.h"

#include <QJsonObject>

namespace {

// Reads an optional or required count; a negative value is a malformed block.
bool readCount(const QJsonObject& block, const QString& key, bool required, qint32& out,
               ResolveError& error)
{
    // A missing optional key leaves `out` untouched, so the caller's initial 0 serves as the
    // default.
    const auto it = block.constFind(key);
    if (it == block.constEnd()) {
        if (required) {
            error.set(ResolveErrorCode::VerificationInfoPraseError,
                      QStringLiteral("verification can not find %1").arg(key));
        }
        return false;
    }
    out = kpellix::jsonToInt32(it.value());
    // The return value tells only whether the key was present: a negative count still returns
    // true, and the caller has to look at `error`.
    if (out < 0) {
        error.set(ResolveErrorCode::VerificationInfoPraseError,
                  QStringLiteral("%1 count: %2 error").arg(key).arg(out));
    }
    return true;
}

}  // namespace

VerificationInfo parseVerificationInfo(const QJsonObject& block, ResolveError& error)
{
    if (block.isEmpty()) {
        error.set(ResolveErrorCode::VerificationInfoPraseError,
                  QStringLiteral("verification info is empty"));
        return {};
    }
    qint32 moduleCount = 0;
    qint32 groupCount = 0;
    qint32 totalBytes = 0;
    // All three are read even after a failure so that the message names the last one.
    readCount(block, QStringLiteral("m_count"), true, moduleCount, error);
    readCount(block, QStringLiteral("mg_count"), true, groupCount, error);
    readCount(block, QStringLiteral("total_bytes"), true, totalBytes, error);
    if (!error.passed()) {
        return {};
    }
    qint32 configTotal = 0;
    const bool haveConfigTotal =
        readCount(block, QStringLiteral("config_total_bytes"), false, configTotal, error);
    if (!error.passed()) {
        return {};
    }
    qint32 i18nCount = 0;
    qint32 i18nTotal = 0;
    readCount(block, QStringLiteral("i18n_count"), false, i18nCount, error);
    readCount(block, QStringLiteral("i18n_total_bytes"), false, i18nTotal, error);
    if (!error.passed()) {
        return {};
    }
    VerificationInfo info;
    // A declared 0 counts as absent. With total_bytes 900 and config_total_bytes 700 the record
    // holds 700 and the flag is set; with config_total_bytes 0 it holds 900 and the flag is clear.
    info.configOnlyTotal = haveConfigTotal && configTotal != 0;
    info.moduleCount = moduleCount;
    info.moduleGroupCount = groupCount;
    info.totalBytes = info.configOnlyTotal ? configTotal : totalBytes;
    info.i18nCount = i18nCount;
    info.i18nTotalBytes = i18nTotal;
    return info;
}
