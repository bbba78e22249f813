/*
 * Checks targeting rules and evaluates them against a client's filter attributes. A rule is an
 * empty object, a combination (all, any, not) of nested rules, or a condition with an attribute
 * and one operator. validateObject() and evaluate() walk that same tree recursively, but only the
 * first reports malformed input, so a rule should pass validate() before it is matched.
 * SourceConfig::parse() does this and also builds the sorted list that matchingIds() walks.
 */
#include "data/targeting.h"

#include "data/jsonlocator.h"
#include "data/sourceconfig.h"

#include <QJsonArray>

#include <algorithm>
#include <cmath>

namespace kserver {

namespace {

// A new operator needs an entry here, a branch in evaluate() and a mention in the message of
// validateObject() that spells the list out.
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
        // Whole numbers print as integers, so 1 and 1.0 both give "1". The bound lies just below
        // 2^53, up to which a double holds every integer exactly, and keeps the cast within
        // qint64. Other numbers get up to 17 significant digits, enough to keep different doubles
        // apart: 1.5 gives "1.5".
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15)
            out = QString::number(static_cast<qint64>(d));
        else
            out = QString::number(d, 'g', 17);
        return true;
    }
    // Null, arrays and objects have no text, so sameScalar() is false for them, even for two
    // nulls.
    return false;
}

bool numberOf(const QJsonValue& v, double& out)
{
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

// Equality is equality of texts: the string "true" equals the boolean true, but the string "1.0"
// does not equal the number 1, whose text is "1".
bool sameScalar(const QJsonValue& a, const QJsonValue& b)
{
    QString ta, tb;
    return scalarText(a, ta) && scalarText(b, tb) && ta == tb;
}

// `at` is the path of `rule` on entry; on failure it names the member at fault.
bool validateObject(const QJsonObject& rule, QString& error, JsonPath& at, int depth)
{
    // Bounds the recursion here and, for rules that passed, in evaluate() too. The outermost rule
    // has depth 0, so 33 levels are accepted.
    if (depth > 32) {
        error = QStringLiteral("rule nested too deeply");
        return false;
    }
    if (rule.isEmpty())
        return true;
    for (const QString& op :
         {QStringLiteral("all"), QStringLiteral("any"), QStringLiteral("not")}) {
        if (!rule.contains(op))
            continue;
        // A combination must be the only member of its object. {"all": [], "attr": "x"} is refused
        // at "attr", since evaluate() would look at "all" and ignore the rest.
        for (auto it = rule.begin(); it != rule.end(); ++it) {
            if (it.key() != op) {
                at = JsonLocator::child(at, it.key());
                error = QStringLiteral("unknown member \"%1\" (\"%2\" stands alone in its rule)")
                            .arg(it.key(), op);
                return false;
            }
        }
        const QJsonValue operand = rule.value(op);
        at = JsonLocator::child(at, op);
        if (op == QLatin1String("not")) {
            if (!operand.isObject()) {
                error = QStringLiteral("\"not\" takes one rule object");
                return false;
            }
            return validateObject(operand.toObject(), error, at, depth + 1);
        }
        if (!operand.isArray()) {
            error = QStringLiteral("\"%1\" takes an array of rules").arg(op);
            return false;
        }
        const QJsonArray rules = operand.toArray();
        for (int i = 0; i < rules.size(); ++i) {
            // Each element gets its own copy of the path, because the recursive call may lengthen
            // it even when it succeeds. Only the path of a failing element is handed back through
            // at.
            JsonPath inner = JsonLocator::element(at, i);
            if (!rules.at(i).isObject()) {
                at = inner;
                error = QStringLiteral("\"%1\" elements must be rule objects").arg(op);
                return false;
            }
            if (!validateObject(rules.at(i).toObject(), error, inner, depth + 1)) {
                at = inner;
                return false;
            }
        }
        return true;
    }
    if (!rule.contains(QStringLiteral("attr"))) {
        error = QStringLiteral("a condition is {\"attr\": NAME, OPERATOR: OPERAND}");
        return false;
    }
    if (!rule.value(QStringLiteral("attr")).isString()) {
        at = JsonLocator::child(at, QStringLiteral("attr"));
        error = QStringLiteral("\"attr\" takes the name of a filter attribute");
        return false;
    }
    QString seen;
    for (auto it = rule.begin(); it != rule.end(); ++it) {
        if (it.key() == QLatin1String("attr"))
            continue;
        if (!kOperators.contains(it.key())) {
            at = JsonLocator::child(at, it.key());
            error = QStringLiteral(
                        "unknown member \"%1\" (a condition has \"attr\" and one of "
                        "eq, ne, in, not_in, exists, prefix, gt, gte, lt, lte)")
                        .arg(it.key());
            return false;
        }
        // One operator per condition, because evaluate() returns at the first one it meets. A
        // range such as {"attr": "v", "gte": 1, "lt": 5} is refused at "lt" and has to be written
        // as "all" of two conditions.
        if (!seen.isEmpty()) {
            at = JsonLocator::child(at, it.key());
            error = QStringLiteral("a condition has one operator, not \"%1\" and \"%2\"")
                        .arg(seen, it.key());
            return false;
        }
        seen = it.key();
        if ((it.key() == QLatin1String("in") || it.key() == QLatin1String("not_in")) &&
            !it.value().isArray()) {
            at = JsonLocator::child(at, it.key());
            error = QStringLiteral("\"%1\" takes an array").arg(it.key());
            return false;
        }
        if (it.key() == QLatin1String("exists") && !it.value().isBool()) {
            at = JsonLocator::child(at, it.key());
            error = QStringLiteral("\"exists\" takes true or false");
            return false;
        }
    }
    if (seen.isEmpty()) {
        error = QStringLiteral("a condition is {\"attr\": NAME, OPERATOR: OPERAND}");
        return false;
    }
    return true;
}

// Expects a rule that validate() accepted. The tests run from the empty rule through the
// combinations to the single condition, and nothing is reported about a malformed rule.
bool evaluate(const QJsonObject& rule, const QJsonObject& filters)
{
    if (rule.isEmpty())
        return true;
    if (rule.contains(QStringLiteral("all"))) {
        const QJsonArray rules = rule.value(QStringLiteral("all")).toArray();
        // An empty "all" is true, whereas an empty "any" below is false.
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
    // A valid condition has just "attr" and one operator, so the loop skips the former and returns
    // at the latter.
    for (auto it = rule.begin(); it != rule.end(); ++it) {
        const QString op = it.key();
        const QJsonValue operand = it.value();
        if (op == QLatin1String("attr"))
            continue;
        // exists, ne and not_in come before the presence test because a missing attribute can
        // satisfy them: a client without "region" matches {"attr": "region", "ne": "eu"}. For the
        // operators after that test a missing attribute is no match.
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
        if (op == QLatin1String("prefix")) {
            QString text, prefix;
            // Works on the text form, so the number 1203 has the prefix "12" or 12.
            return scalarText(actual, text) && scalarText(operand, prefix) &&
                   text.startsWith(prefix);
        }
        // Ordering is numeric even for strings: "10" is greater than "9", though it sorts before
        // it as text. If either side is not a number, such as "1.2.3", all four comparisons are
        // false.
        double a = 0, b = 0;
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
    JsonPath at;
    return validate(rule, error, at);
}

// at must hold the rule's own path on entry; it is extended towards the fault and means something
// only after false. Null is not an object, so a caller with an optional rule has to skip null
// first, as parseItems() does.
bool Targeting::validate(const QJsonValue& rule, QString& error, JsonPath& at)
{
    if (!rule.isObject()) {
        error = QStringLiteral("a rule must be an object");
        return false;
    }
    return validateObject(rule.toObject(), error, at, 0);
}

bool Targeting::matches(const QJsonObject& rule, const QJsonObject& filters)
{
    return evaluate(rule, filters);
}

// Reads config.targets and not the two item maps, so a config whose targets were not filled yields
// no ids. The result is ascending because the list is.
QList<qint64> Targeting::matchingIds(const SourceConfig& config, const QJsonObject& filters)
{
    // The targets are sorted by id already.
    QList<qint64> ids;
    ids.reserve(static_cast<int>(config.targets.size()));
    for (const SourceConfig::Target& target : config.targets) {
        if (evaluate(target.rule, filters))
            ids.append(target.id);
    }
    return ids;
}

}  // namespace kserver
