// Full config resolving: turns a full config document into every stored entry of the
// project (items, key index, translations, counters) after checking the document against
// its own verification block. Needs nothing from the local store. Any thread.
#pragma once

#include "resolve/kresolveresults.h"

class KJsonIndex;

// `error` should come in as NoError. On return its code is NoError, IdKeyError (a repeated
// key: the result is complete and is to be stored) or a failure code, in which case the
// returned result holds only the project id and the verification block (a failed resolve never
// yields partial entries that could be written). The document is an index of the accepted text; the
// result shares that text until its data map is emptied.
FullResolveResult resolveFullConfig(const KJsonIndex& document, qint64 projectId,
                                    ResolveError& error);
