// Free functions of the host application library.
#pragma once

#include <hostapi/khostexport.h>

#include <QSharedPointer>
#include <QString>

namespace applib {

class KIFilterManager;
class KIPellixSharedData;
class KOrlixData;

// The host filter manager; null when no host runtime is open.
KHOST_EXPORT QSharedPointer<KIFilterManager> filterManager();
// The project's shared-data object (project id as decimal text); null for a text that
// is not a project id or when no host runtime is open.
KHOST_EXPORT QSharedPointer<KIPellixSharedData> pellixSharedData(const QString& projectId);
// Drops the host's cached configuration data of the project.
KHOST_EXPORT void clearKPellixDataCache(qint64 projectId);
// Data identity: both null, or both present with equal md5 and value.
KHOST_EXPORT bool isEqualPellixDataImpl(const QSharedPointer<KOrlixData>& a,
                                        const QSharedPointer<KOrlixData>& b);

}  // namespace applib
