// Builds the difference document that turns the stored data of version `from` into
// version `to`: per section "added", "modified" (with "replaced_key" on key changes),
// "removed_objs" (with the removed item's key), the i18n change section, and a
// verification block whose counts and measures are those of `to` and whose change
// figures are `to` minus `from`. Pure functions, any thread.
#pragma once

#include <QJsonObject>

namespace kserver {

class SourceConfig;

class DiffGenerator
{
public:
    static QJsonObject diffDocument(const SourceConfig& from, const SourceConfig& to);
};

}  // namespace kserver
