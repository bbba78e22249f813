// The notify record one project's processes share: when the next request is due, the
// stored configuration data version and when the item ids were last updated.
#pragma once

#include <QMetaType>
#include <QString>

struct KNotifyData
{
    qint64 nextRequestTime = 0;  // ms since the Unix epoch
    qint64 configDataVersion = 0;
    qint64 idsUpdateTime = 0;  // ms since the Unix epoch

    bool operator==(const KNotifyData& other) const
    {
        return nextRequestTime == other.nextRequestTime &&
               configDataVersion == other.configDataVersion && idsUpdateTime == other.idsUpdateTime;
    }
    bool operator!=(const KNotifyData& other) const { return !(*this == other); }

    // The stored text: compact JSON with the three members as numbers.
    QString toText() const;
    // Tolerant reading of the stored text: unparsable text gives zeros, a missing or
    // non-numeric member gives 0, numbers are truncated with saturation.
    static KNotifyData fromText(const QString& text);

    // Registers the meta type under the name "KNotifyData" (once per process).
    static void registerMetaType();
};

Q_DECLARE_METATYPE(KNotifyData)
