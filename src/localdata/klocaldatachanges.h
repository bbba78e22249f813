// The inputs of a local data write: what to put and delete in the data and key index
// stores, and the change the host's shared-data object is told about.
#pragma once

#include "resolve/kconfigdatamap.h"
#include "resolve/kkeyindex.h"

#include <QStringList>

struct LocalDataChanges
{
    KConfigDataMap dataPuts;
    KKeyIndex keyIndexPuts;
    QStringList dataDeletes;
    QStringList keyIndexDeletes;
};

struct ChangeNotice
{
    enum Kind
    {
        None = 0,
        ConfigChanged = 1,
        IdsChanged = 2
    };
    int kind = ConfigChanged;
    // The changed item ids that go with IdsChanged.
    QStringList ids;
};
