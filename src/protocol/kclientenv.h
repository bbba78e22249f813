// Builders of the client identity sent with every request: the common header map and
// the common (query) attribute maps. Run on pool threads, several at once.
#pragma once

#include <QVariantMap>

// "Client-Type", "Client-Chann", "Client-Ver", and "Env-Mode" only where the host
// supports the test-environment feature.
QVariantMap commonHeaders();
// "ver" (decimal, signed), "skv", "client_type".
QVariantMap commonAttributes(qint64 version);
// The common attributes plus "with_i18n" as the unsigned number 1 or 0.
QVariantMap probeAttributes(qint64 version);
