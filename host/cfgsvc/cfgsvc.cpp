#include "cfgsvc.h"

#include <khost/hostruntime.h>

namespace cfgsvc {

QVariant functionalConfig(const QString& key, const FunctionalOptions&)
{
    if (!khost::HostRuntime::isOpen())
        return QVariant();
    return khost::HostRuntime::config().functional.value(key);
}

}  // namespace cfgsvc
