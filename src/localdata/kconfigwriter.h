// Writes a project's local data and reports the store's completion through
// asyncWriteFinished. A write operation that answers false wrote nothing and will not
// be followed by the signal.
#pragma once

#include "localdata/klocaldatachanges.h"

#include <QObject>

class KConfigWriter : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual bool partialUpdate(const LocalDataChanges& changes, const QVariantMap& ids,
                               const ChangeNotice& notice) = 0;
    // Takes the changes over: their maps are emptied while the store's operations are
    // built from them.
    virtual bool overwriteAll(LocalDataChanges&& changes, const QVariantMap& ids,
                              const ChangeNotice& notice) = 0;
    virtual bool overwriteIdsOnly(const QVariantMap& ids, const ChangeNotice& notice) = 0;
    virtual bool updateIdsCache(const QVariantMap& cache) = 0;

signals:
    void asyncWriteFinished(bool ok, int error);
};
