// Data collection of the host: one JSON line per event in <home>/events.jsonl.
#pragma once

#include <hostapi/khostexport.h>

#include <QMap>
#include <QString>

namespace applib {

// Sampling class of an event; the host decides what it means.
enum KDcProbability : int
{
    KDcProbability_0 = 0,
    KDcProbability_1 = 1,
    KDcProbability_100 = 100,
    KDcProbability_1000 = 1000,
};

/// \brief Data collection of the host: each event becomes one JSON line of the host
/// home's events.jsonl.
///
/// \code
/// applib::KDcInfoC* dc = applib::KCoreApplication::instance()->getDcInfo();
/// const QMap<QString, QString> fields{{QStringLiteral("mode"), QStringLiteral("cli")}};
/// dc->postGeneralEvent(QStringLiteral("myhost_started"), fields, 0, 0, applib::KDcProbability_1);
/// \endcode
class KHOST_EXPORT KDcInfoC
{
public:
    virtual ~KDcInfoC() = default;
    virtual void postGeneralEvent(const QString& event, const QMap<QString, QString>& fields,
                                  uint reserved0, uint reserved1, KDcProbability probability) = 0;
};

}  // namespace applib
