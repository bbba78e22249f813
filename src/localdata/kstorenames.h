// Names of a project's three stores in the host configuration-center store. A project
// the library serves gets the prefix "kpx_<id>"; any other project gets no prefix and no
// store names at all (empty texts), so nothing can be read from or written to a store
// shared by unserved projects, nor to the default store that an empty name would mean.
//
// Whether the master switch is on is evaluated once per process, at the first call, and
// kept: a project the switch stops serving keeps its prefix until the process ends.
// Callable from any thread.
#pragma once

#include <QString>

// "kpx_<id>" for a served project, else empty.
QString storePrefix(qint64 projectId);
// prefix + "_data", prefix + "_ids", prefix + "_id_key"; empty for an unserved project.
QString dataStoreName(qint64 projectId);
QString idsStoreName(qint64 projectId);
QString keyIndexStoreName(qint64 projectId);
