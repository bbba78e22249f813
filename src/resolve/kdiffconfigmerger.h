// Diff merge: checks a diff config document against the project's stored data (read
// through KLocalDataReader) and turns it into the entries to put, the keys to delete,
// the key-index changes and the ids of the changed items. Writes nothing. Any thread;
// the caller holds the project's request lock so the store does not change meanwhile.
#pragma once

#include "resolve/kresolveresults.h"

class QJsonObject;

// `error` should come in as NoError. On return its code is NoError or a failure code; on
// failure the returned result holds only the project id and the verification block.
//
// Byte checks: the stored totals are cut to their low 32 bits and the diff's change
// fields are 32-bit, as the service defines them, but the sum stored + change is formed
// exactly (in 64 bits) and compared with the declared total. A sum that leaves the 32-bit
// range therefore fails the check instead of wrapping around onto the declared value.
DiffResolveResult mergeDiffConfig(const QJsonObject& document, qint64 projectId,
                                  ResolveError& error);
