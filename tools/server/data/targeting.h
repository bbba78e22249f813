// Targeting rules: decides which item ids apply to a client from its filter attributes.
// Rule grammar (README.md "Targeting rules"): {"all":[r...]}, {"any":[r...]}, {"not":r},
// or a condition {"attr":NAME, OP:OPERAND} with OP one of eq, ne, in, not_in, exists,
// prefix, gt, gte, lt, lte. Pure functions, any thread.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>

#include "data/jsonlocator.h"

namespace kserver {

class SourceConfig;

class Targeting
{
public:
    static bool validate(const QJsonValue& rule, QString& error);
    // The same; `at` holds the rule's path on entry and the path of the member at fault
    // after a refusal.
    static bool validate(const QJsonValue& rule, QString& error, JsonPath& at);
    // An empty rule matches every client.
    static bool matches(const QJsonObject& rule, const QJsonObject& filters);
    // Ids of the module groups and modules of `config` whose rule matches, ascending.
    static QList<qint64> matchingIds(const SourceConfig& config, const QJsonObject& filters);
};

}  // namespace kserver
