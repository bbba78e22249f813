// Result records of config resolution: the parsed verification block, the outcome code
// with its message, and the entries a full resolve or a diff merge produces, already in
// the form the local store keeps them (keys and variant values of the data store, the
// key index store and the translations). Plain records, copied by value.
#pragma once

#include "resolve/kconfigdatamap.h"
#include "resolve/kkeyindex.h"

#include <QString>
#include <QStringList>
#include <QVariantHash>
#include <QtGlobal>

// Outcome codes of a resolution. IdKeyError reports a repeated item key; it does not
// stop resolution and its result is still stored.
enum class ResolveErrorCode : int
{
    NoError = 0,
    VerificationInfoPraseError = 1,
    ConfigVerifyFailed = 2,
    ConfigMergeFailed = 3,
    IdKeyError = 4,
};

// "NoError", "VerificationInfoPraseError", "ConfigVerifyFailed", "ConfigMergeFailed",
// "IdKeyError"; any other value gives "UnknownError".
QString resolveErrorText(int code);

struct ResolveError
{
    ResolveErrorCode code = ResolveErrorCode::NoError;
    QString message;

    // Whether resolution goes on (and its result may be stored): NoError or IdKeyError.
    bool passed() const
    {
        return code == ResolveErrorCode::NoError || code == ResolveErrorCode::IdKeyError;
    }
    void set(ResolveErrorCode newCode, const QString& newMessage)
    {
        code = newCode;
        message = newMessage;
    }
};

// The verification block of a config document.
struct VerificationInfo
{
    bool configOnlyTotal = false;  // "config_total_bytes" present and not 0
    qint32 moduleCount = 0;        // "m_count"
    qint32 moduleGroupCount = 0;   // "mg_count"
    qint32 totalBytes = 0;         // "config_total_bytes" when configOnlyTotal, else "total_bytes"
    qint32 i18nCount = 0;          // "i18n_count", default 0
    qint32 i18nTotalBytes = 0;     // "i18n_total_bytes", default 0
};

// Translations. Keys of `texts` are "<locale>/<placeholder>" (plus "i18n/count" and
// "i18n/len"), values the texts; keys of `index` are "i18n/<placeholder>", values the
// placeholder's locales as a QStringList. The removal lists are filled by a diff merge only.
struct ResolvedI18n
{
    QVariantHash texts;
    QVariantHash index;
    QStringList removedKeys;       // translation keys to delete from the data store
    QStringList removedIndexKeys;  // index keys to delete from the data store
};

// What a full document resolves to. `data` holds "<id>/attrs", "<id>/value", "<id>/md5"
// (QString values) and the counters "config/mcount", "config/mgcount", "config/len"
// (decimal texts); `keyIndex` maps item key -> item id.
struct FullResolveResult
{
    qint64 projectId = 0;
    VerificationInfo verification;
    KConfigDataMap data;
    KKeyIndex keyIndex;
    ResolvedI18n i18n;
};

// What a diff document merges to, with the same `data`/`keyIndex` forms as above.
struct DiffResolveResult
{
    qint64 projectId = 0;
    VerificationInfo verification;
    KConfigDataMap data;
    KKeyIndex keyIndex;
    // Ids added or modified, replaced by the removed ids when the section removes items.
    QStringList moduleIds;
    // "<id>/md5", "<id>/attrs", "<id>/value" of every removed module, in that order.
    QStringList moduleRemovedKeys;
    // Keys of removed modules, to delete from the key index.
    QStringList moduleRemovedIdKeys;
    QStringList groupIds;
    QStringList groupRemovedKeys;
    // Keys of removed module groups plus every replaced key of a modified item of either kind.
    QStringList groupRemovedIdKeys;
    ResolvedI18n i18n;
};

// Puts the counters the store keeps for a resolved document: "config/mcount",
// "config/mgcount" and "config/len" into `data`, "i18n/count" and "i18n/len" into the
// translations, each the decimal text of the declared value.
void putCounters(const VerificationInfo& info, KConfigDataMap& data, ResolvedI18n& i18n);
