#include "cfgsvc.h"

#include <khost/hostruntime.h>

namespace cfgsvc {

QVariant functionalConfig(const QString& key, const FunctionalOptions&)
{
    if (!khost::HostRuntime::isOpen())
        return QVariant();
    const khost::HostConfig config = khost::HostRuntime::config();
    // The document bound of the library is kept with the network settings of host.json.
    if (key == QLatin1String("Pellix/MaxDocumentBytes"))
        return QVariant(config.maxDocumentBytes);
    return config.functional.value(key);
}

}  // namespace cfgsvc
