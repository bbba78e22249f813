// The rules that make a KJsonIndex read an object as QJsonObject does: the order of its
// members (QJsonObject keeps them sorted by key, comparing a key kept as UTF-8 and one
// kept as UTF-16 in different ways) and which member of a repeated key it keeps. Where
// those rules are not one total order, or a key is repeated, Qt's own parse of the object
// decides. Stateless; thread-safe like the index it reads.
#pragma once

#include "json/kjsonindex.h"

#include <QLatin1String>
#include <QVector>

class QJsonValue;

class KJsonQtOrder
{
public:
    // The members of `object` (given in the order of the text) in QJsonObject's order,
    // of a repeated key only the member QJsonObject keeps.
    static QVector<KJsonIndex::Member> sorted(const KJsonIndex& index, int object,
                                              const QVector<KJsonIndex::Member>& inTextOrder);
    // Of `named` (the members of `object` that read as `key`), the value token that
    // QJsonObject::value(key) answers, -1 when it answers none. For an object where a
    // plain search would not do: a repeated key, or keys Qt orders inconsistently.
    static int lookUp(const KJsonIndex& index, int object, QLatin1String key,
                      const QVector<KJsonIndex::Member>& named);
    // Whether Qt's key order is not one total order for this String token: a key without
    // escapes holding a NUL byte, or an escaped one holding a unit from U+D800.
    static bool keyIsIntransitive(const KJsonIndex& index, int key);
    // Qt's comparison of two String tokens used as keys: <0, 0 or >0.
    static int compareKeys(const KJsonIndex& index, int a, int b);

private:
    static QVector<KJsonIndex::Member> fromQtParse(const KJsonIndex& index, int object,
                                                   const QVector<KJsonIndex::Member>& inTextOrder);
    static bool hasIntransitiveKeys(const KJsonIndex& index,
                                    const QVector<KJsonIndex::Member>& members);
    // Of `candidates` (members read as one name), the last one whose value reads as `value`
    // when Qt parses it alone; -1 when none does.
    static int memberReadAs(const KJsonIndex& index, const QVector<KJsonIndex::Member>& candidates,
                            const QJsonValue& value);
};
