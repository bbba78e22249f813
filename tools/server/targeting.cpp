/*
 * Checks targeting rules when a source is read, and evaluates them against a client's filter
 * attributes. Both jobs walk the rule tree recursively, through all, any and not down to single
 * conditions. Evaluation has no way to report an error, so it counts on the shape that validate()
 * accepts. Equality and prefix compare values as text, ordering compares them as numbers, each
 * through its own conversion.
 */
#include "targeting.h"

#include "sourceconfig.h"

#include <QJsonArray>

#include <algorithm>
#include <cmath>

namespace kserver {

namespace {

const QStringList kOperators = {QStringLiteral("eq"),     QStringLiteral("ne"),
                                QStringLiteral("in"),     QStringLiteral("not_in"),
                                QStringLiteral("exists"), QStringLiteral("prefix"),
                                QStringLiteral("gt"),     QStringLiteral("gte"),
                                QStringLiteral("lt"),     QStringLiteral("lte")};

// Filters arrive as JSON; "1" and 1 are the same attribute value to a rule author.
bool scalarText(const QJsonValue& v, QString& out)
{
    if (v.isString()) {
        out = v.toString();
        return true;
    }
    if (v.isBool()) {
        out = v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        return true;
    }
    if (v.isDouble()) {
        const double d = v.toDouble();
        // Whole numbers below 9.0e15 in size are exact in a double and print as plain integers, so
        // 5.0 gives "5". The rest get 17 significant digits, enough to keep different doubles
        // apart.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15)
            out = QString::number(static_cast<qint64>(d));
        else
            out = QString::number(d, 'g', 17);
        return true;
    }
    return false;
}

bool numberOf(const QJsonValue& v, double& out)
{
    // Text that holds a number counts as one, so "10" is above 9 here although it sorts before "9"
    // as text. Booleans are not numbers, and infinity and NaN are refused.
    if (v.isDouble()) {
        out = v.toDouble();
        return std::isfinite(out);
    }
    if (v.isString()) {
        bool ok = false;
        out = v.toString().toDouble(&ok);
        return ok && std::isfinite(out);
    }
    return false;
}

bool sameScalar(const QJsonValue& a, const QJsonValue& b)
{
    // Null, arrays and objects have no text form and equal nothing, not even themselves: null
    // against null is false.
    QString ta, tb;
    return scalarText(a, ta) && scalarText(b, tb) && ta == tb;
}

bool validateObject(const QJsonObject& rule, QString& error, int depth)
{
    // The outermost rule has depth 0, so 33 levels pass. For a validated rule this also bounds the
    // recursion of evaluate(), which keeps no count.
    if (depth > 32) {
        error = QStringLiteral("rule nested too deeply");
        return false;
    }
    if (rule.isEmpty())
        return true;
    if (rule.contains(QStringLiteral("all")) || rule.contains(QStringLiteral("any"))) {
        const QString op =
            rule.contains(QStringLiteral("all")) ? QStringLiteral("all") : QStringLiteral("any");
        // The size test also refuses "all" and "any" side by side. An empty array passes: as "all"
        // it matches every client, as "any" none.
        if (rule.size() != 1 || !rule.value(op).isArray()) {
            error = QStringLiteral("\"%1\" takes an array of rules and nothing else").arg(op);
            return false;
        }
        for (const QJsonValue& r : rule.value(op).toArray()) {
            if (!r.isObject()) {
                error = QStringLiteral("\"%1\" elements must be rule objects").arg(op);
                return false;
            }
            if (!validateObject(r.toObject(), error, depth + 1))
                return false;
        }
        return true;
    }
    if (rule.contains(QStringLiteral("not"))) {
        if (rule.size() != 1 || !rule.value(QStringLiteral("not")).isObject()) {
            error = QStringLiteral("\"not\" takes one rule object");
            return false;
        }
        return validateObject(rule.value(QStringLiteral("not")).toObject(), error, depth + 1);
    }
    // Two members mean attr plus exactly one operator, so {"attr":"os","eq":"a","ne":"b"} is
    // refused; two conditions go into an "all". evaluate() returns at the first operator it meets
    // and would not look at a second.
    if (!rule.value(QStringLiteral("attr")).isString() || rule.size() != 2) {
        error = QStringLiteral("a condition is {\"attr\": NAME, OPERATOR: OPERAND}");
        return false;
    }
    for (auto it = rule.begin(); it != rule.end(); ++it) {
        if (it.key() == QLatin1String("attr"))
            continue;
        if (!kOperators.contains(it.key())) {
            error = QStringLiteral("unknown operator \"%1\"").arg(it.key());
            return false;
        }
        if ((it.key() == QLatin1String("in") || it.key() == QLatin1String("not_in")) &&
            !it.value().isArray()) {
            error = QStringLiteral("\"%1\" takes an array").arg(it.key());
            return false;
        }
        if (it.key() == QLatin1String("exists") && !it.value().isBool()) {
            error = QStringLiteral("\"exists\" takes true or false");
            return false;
        }
    }
    return true;
}

bool evaluate(const QJsonObject& rule, const QJsonObject& filters)
{
    // This holds at each level of nesting, so {"not":{}} matches no client.
    if (rule.isEmpty())
        return true;
    if (rule.contains(QStringLiteral("all"))) {
        const QJsonArray rules = rule.value(QStringLiteral("all")).toArray();
        return std::all_of(rules.begin(), rules.end(),
                           [&](const QJsonValue& r) { return evaluate(r.toObject(), filters); });
    }
    if (rule.contains(QStringLiteral("any"))) {
        const QJsonArray rules = rule.value(QStringLiteral("any")).toArray();
        return std::any_of(rules.begin(), rules.end(),
                           [&](const QJsonValue& r) { return evaluate(r.toObject(), filters); });
    }
    if (rule.contains(QStringLiteral("not")))
        return !evaluate(rule.value(QStringLiteral("not")).toObject(), filters);

    const QString attr = rule.value(QStringLiteral("attr")).toString();
    const bool present = filters.contains(attr);
    const QJsonValue actual = filters.value(attr);
    for (auto it = rule.begin(); it != rule.end(); ++it) {
        const QString op = it.key();
        const QJsonValue operand = it.value();
        if (op == QLatin1String("attr"))
            continue;
        // exists, ne and not_in come before the test for a missing attribute because they can hold
        // without one: with no "os" in the filters, {"attr":"os","ne":"a"} is true, while
        // {"attr":"os","eq":"a"} is false.
        if (op == QLatin1String("exists"))
            return present == operand.toBool();
        if (op == QLatin1String("ne"))
            return !present || !sameScalar(actual, operand);
        if (op == QLatin1String("not_in")) {
            const QJsonArray list = operand.toArray();
            return !present || std::none_of(list.begin(), list.end(), [&](const QJsonValue& v) {
                return sameScalar(actual, v);
            });
        }
        if (!present)
            return false;
        if (op == QLatin1String("eq"))
            return sameScalar(actual, operand);
        if (op == QLatin1String("in")) {
            const QJsonArray list = operand.toArray();
            return std::any_of(list.begin(), list.end(),
                               [&](const QJsonValue& v) { return sameScalar(actual, v); });
        }
        // Numbers take part as text, so prefix 12 matches the value 123.
        if (op == QLatin1String("prefix")) {
            QString text, prefix;
            return scalarText(actual, text) && scalarText(operand, prefix) &&
                   text.startsWith(prefix);
        }
        double a = 0, b = 0;
        // A side that is not a number makes all four comparisons false, so "lte" differs from
        // "not" around "gt": when "age" is "old", {"attr":"age","lte":5} is false but
        // {"not":{"attr":"age","gt":5}} is true. Dotted text is read as a decimal where possible:
        // "1.10" is 1.1, below 1.9, and "1.2.3" is no number.
        if (!numberOf(actual, a) || !numberOf(operand, b))
            return false;
        if (op == QLatin1String("gt"))
            return a > b;
        if (op == QLatin1String("gte"))
            return a >= b;
        if (op == QLatin1String("lt"))
            return a < b;
        if (op == QLatin1String("lte"))
            return a <= b;
    }
    return false;
}

}  // namespace

bool Targeting::validate(const QJsonValue& rule, QString& error)
{
    if (!rule.isObject()) {
        error = QStringLiteral("a rule must be an object");
        return false;
    }
    return validateObject(rule.toObject(), error, 0);
}

bool Targeting::matches(const QJsonObject& rule, const QJsonObject& filters)
{
    return evaluate(rule, filters);
}

QList<qint64> Targeting::matchingIds(const SourceConfig& config, const QJsonObject& filters)
{
    // The targets are sorted by id already.
    QList<qint64> ids;
    // Only targets is read, not the two maps, so the config has to come from parse(); one with
    // just its maps filled gives no ids. The reserve covers the case that every rule matches.
    ids.reserve(static_cast<int>(config.targets.size()));
    for (const SourceConfig::Target& target : config.targets) {
        if (evaluate(target.rule, filters))
            ids.append(target.id);
    }
    return ids;
}

}  // namespace kserver
