// Compact JSON of id lists as the local ids store keeps them. Lists of tens of thousands
// of ids are written directly instead of through QJsonArray and QJsonDocument, with the
// same bytes Qt 5's QJsonDocument writes, whichever Qt the library is built with (ids are
// JSON numbers, that is doubles: integers up to 2^53 appear as plain integers, larger ones
// as the double they round to, "9223372036854776000").
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// "[1,2,3]"
QByteArray idsJsonArray(const QList<qint64>& ids);
// {"filterMD5":"<key>","ids":[...],"version":<version>} (members in QJsonDocument's order)
QByteArray idsCacheJson(const QString& filterKey, const QList<qint64>& ids, qint64 version);
