/*
 * Looks up a feature value through the registered host services; the options argument is ignored.
 */
#include "cfgsvc.h"

#include <hostapi/khostregistry.h>

namespace cfgsvc {

QVariant functionalConfig(const QString& key, const FunctionalOptions&)
{
    const auto services = hostapi::KHostRegistry::services();
    return services ? services->functionalConfig(key) : QVariant();
}

}  // namespace cfgsvc
