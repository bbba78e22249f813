// Feature-configuration service of the host (host.json "functional").
#pragma once

#include <QString>
#include <QVariant>

namespace cfgsvc {

struct FunctionalOptions
{
};

// The value of a feature-configuration key; an invalid (null) variant when absent.
QVariant functionalConfig(const QString& key, const FunctionalOptions& options = FunctionalOptions());

}  // namespace cfgsvc
