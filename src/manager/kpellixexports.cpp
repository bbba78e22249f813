// The two entry points of libkpellix.so, exported with undecorated names.
#define KPELLIX_BUILDING_LIBRARY 1
#include "manager/kpellixmanagerimpl.h"

extern "C" {

KPELLIX_EXPORT KPellixManager* createPellixManager()
{
    return createPellixManagerInstance();
}

KPELLIX_EXPORT void deletePellixManager()
{
    deletePellixManagerInstance();
}
}
