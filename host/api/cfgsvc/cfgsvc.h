// Feature-configuration service of the host (host.json "functional").
#pragma once

#include <hostapi/khostexport.h>

#include <QString>
#include <QVariant>

namespace cfgsvc {

/// \brief Options of a feature-configuration read (none yet).
///
/// \code
/// const QVariant signing = cfgsvc::functionalConfig(QStringLiteral("Pellix/Signing"));
/// if (signing.isNull())
///     qInfo() << "the host sets no signing policy";
/// \endcode
struct KHOST_EXPORT FunctionalOptions
{
};

// The value of a feature-configuration key; an invalid (null) variant when absent.
KHOST_EXPORT QVariant functionalConfig(const QString& key,
                                       const FunctionalOptions& options = FunctionalOptions());

}  // namespace cfgsvc
