// The test's own model of a project's stored configuration: built from a full document
// (checking its verification block and digests), from a source file, or by applying a
// difference document to an earlier state (checking every rule a receiver relies on).
// Written for the tests only, independent of both the server's generator and the
// client's merger.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

namespace servertest {

struct TestItem
{
    QString attrs;
    QString value;
    QString md5;
    bool hasKey = false;
    QString key;
    bool operator==(const TestItem& o) const
    {
        return attrs == o.attrs && value == o.value &&
               md5.compare(o.md5, Qt::CaseInsensitive) == 0 && hasKey == o.hasKey && key == o.key;
    }
};

struct ConfigState
{
    QMap<QString, TestItem> modules;
    QMap<QString, TestItem> groups;
    QMap<QString, QMap<QString, QString>> i18n;

    bool operator==(const ConfigState& o) const
    {
        return modules == o.modules && groups == o.groups && i18n == o.i18n;
    }
    qint64 itemBytes() const;
    qint64 i18nCount() const;
    qint64 i18nBytes() const;  // compact JSON of the placeholder-ordered array, 0 when empty
    QString describe() const;

    static bool fromFull(const QJsonObject& doc, ConfigState& out, QString& why);
    static bool fromSource(const QByteArray& json, ConfigState& out);
    bool applyDiff(const QJsonObject& diff, ConfigState& out, QString& why) const;
};

QString testDigest(const QString& id, const QString& attrs, const QString& value);

}  // namespace servertest
