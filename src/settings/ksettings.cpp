/*
 * Reads tunable values from the host's store, functional configuration and network settings, and
 * turns missing or unusable ones into defaults. Cached getters keep their value in a
 * function-local static filled by the first call. The master switch goes from JSON text through
 * readVaneSwitch, projectList and parseVaneSwitchProjects into one cached map, which
 * pellixProjectIds and pellixSwitchOn use. readUsageEventInfo and writeUsageEventInfo share one
 * JSON value in the store and must agree on its two members.
 */
#include "settings/ksettings.h"

#include "base/klog.h"
#include "base/knumberconv.h"

#include <cfgsvc/cfgsvc.h>
#include <runlib/kcc.h>
#include <runlib/knetworksettings.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QStringList>
#include <cmath>
#include <limits>

namespace {

const QString kVaneSwitchKey = QStringLiteral("zavazezaz/common/vane_switch");
const QString kAnalysisModeKey =
    QStringLiteral("zavazezaz/plugins/kpellix/analysis_mode_switch_on");
const QString kCdnDomainKey = QStringLiteral("zavazezaz/plugins/kpellix/cdndomain");
const QString kServerDomainKey = QStringLiteral("zavazezaz/plugins/kpellix/serverdomain");
const QString kRequestIntervalKey =
    QStringLiteral("zavazezaz/plugins/kpellix/request_interval_secs");
const QString kMinRequestIntervalKey =
    QStringLiteral("zavazezaz/plugins/kpellix/min_request_interval_secs");
const QString kMaxRequestIntervalKey =
    QStringLiteral("zavazezaz/plugins/kpellix/max_request_interval_secs");
const QString kKdcProbaFunctionalKey = QStringLiteral("Pellix/RequestEventKdcProba");
const QString kKdcProbaKey = QStringLiteral("zavazezaz/plugins/kpellix/request_event_kdc_proba");
const QString kUsageEventInfoKey = QStringLiteral("zavazezaz/plugins/kpellix/usage_event_info");
// These two live under the singular "plugin" folder, unlike the other keys.
const QString kEnvModeKey = QStringLiteral("zavazezaz/plugin/kpellix/EnvMode");
const QString kI18nSwitchKey = QStringLiteral("zavazezaz/plugin/kpellix/i18nSwitch");

const QString kPellixMember = QStringLiteral("kpellix");
const QString kKorlixMember = QStringLiteral("korlix");

constexpr qint64 kDefaultIntervalMs = 3600000;
constexpr qint64 kDefaultMinIntervalMs = 1800000;

// The usual 32-bit conversion of a variant, except that numbers outside the 32-bit
// range saturate instead of wrapping (a huge interval must not turn into a small one)
// and a double that is NaN or out of range never reaches an undefined cast.
qint32 settingToInt32(const QVariant& value)
{
    constexpr qint64 maxInt = std::numeric_limits<qint32>::max();
    constexpr qint64 minInt = std::numeric_limits<qint32>::min();
    switch (value.userType()) {
        case QMetaType::Double:
        case QMetaType::Float: {
            const double d = value.toDouble();
            if (!std::isfinite(d) || d >= static_cast<double>(maxInt) ||
                d <= static_cast<double>(minInt)) {
                return kpellix::truncToInt32(d);
            }
            // Here d lies strictly between the bounds, so QVariant's rounding stays within 32
            // bits: 2.6 gives 3 and 2147483646.6 gives 2147483647.
            return value.toInt();
        }
        // Unsigned values need their own case: through toLongLong, 18446744073709551615 would come
        // out as -1 instead of the upper bound.
        case QMetaType::ULongLong: {
            const quint64 u = value.toULongLong();
            return u > static_cast<quint64>(maxInt) ? static_cast<qint32>(maxInt)
                                                    : static_cast<qint32>(u);
        }
        default:
            break;
    }
    bool ok = false;
    // Reading 64 bits first keeps the true size of the number, so 5000000000 is clamped to
    // 2147483647 below instead of being cut to its low half.
    const qlonglong wide = value.toLongLong(&ok);
    if (!ok) {
        // Not convertible, for instance "abc" or an invalid variant: toInt gives 0, which
        // readIntervalMs turns into the default.
        return value.toInt();
    }
    return static_cast<qint32>(qBound(minInt, static_cast<qint64>(wide), maxInt));
}

// Seconds to milliseconds. The product saturates at the 32-bit bound instead of
// overflowing: a very long configured interval becomes the longest one a timer takes.
qint64 readIntervalMs(const QString& key, qint64 defaultMs)
{
    const qint32 seconds = settingToInt32(settingValue(key));
    const qint64 ms = kpellix::saturatingMul32(seconds, 1000);
    // 7200 seconds give 7,200,000 ms; 3,000,000 seconds would be 3,000,000,000 ms and stop at
    // 2,147,483,647. Zero and negative products take the default.
    return ms > 0 ? ms : defaultMs;
}

QList<qint64> projectList(const QJsonObject& object, const QString& member,
                          const QList<qint64>& whenMissing)
{
    // whenMissing stands in for an absent member only; a member that is there but is no array
    // gives an empty list.
    if (object.isEmpty() || !object.contains(member)) {
        return whenMissing;
    }
    QList<qint64> ids;
    const QJsonValue value = object.value(member);
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        ids.reserve(array.size());
        QStringList skipped;
        for (const QJsonValue& element : array) {
            // A project id is a positive number within 32 bits; anything else (a text, an
            // object, -1, 1e300) would otherwise be served as project 0, -1 or 2^31-1.
            // A fraction is truncated as every JSON number read here is.
            const double number = element.toDouble(0);
            // 0.5 is below 1 and is skipped, while 7.9 passes and becomes 7. Repeated ids are
            // kept.
            if (!element.isDouble() || !(number >= 1) || number >= 2147483648.0) {
                skipped.append(
                    QString::fromUtf8(
                        QJsonDocument(QJsonArray{element}).toJson(QJsonDocument::Compact))
                        .mid(1)
                        .chopped(1));
                continue;
            }
            ids.append(static_cast<qint64>(kpellix::jsonToInt32(element)));
        }
        if (!skipped.isEmpty()) {
            KLOG_WARN("KSettings::projectList",
                      QStringLiteral("master switch member %1: entries that are not project ids "
                                     "are skipped: %2")
                          .arg(member, skipped.join(QStringLiteral(", "))));
        }
    }
    return ids;
}

QMap<QString, QList<qint64>> parseVaneSwitchProjects()
{
    const QList<qint64> reserved{60, 128};
    const QJsonObject object = readVaneSwitch();
    QMap<QString, QList<qint64>> projects;
    projects.insert(kPellixMember, projectList(object, kPellixMember, {}));
    projects.insert(kKorlixMember, projectList(object, kKorlixMember, reserved));
    // Each reserved id must be in at least one list; if one is not, both lists are discarded, not
    // repaired. With kpellix [60, 7] and korlix [], 128 is in neither, so the result is korlix
    // [60, 128] and an empty kpellix, and 7 is lost too. With kpellix [128, 7] and korlix [60] the
    // lists stay as read.
    for (qint64 id : reserved) {
        if (!projects.value(kKorlixMember).contains(id) &&
            !projects.value(kPellixMember).contains(id)) {
            projects.clear();
            projects.insert(kKorlixMember, reserved);
            projects.insert(kPellixMember, {});
            break;
        }
    }
    return projects;
}

}  // namespace

QVariant settingValue(const QString& key)
{
    if (key.isEmpty()) {
        return QVariant();
    }
    return runlib::kcc::flushRead(key, QVariant(), runlib::kcc::ReadOptions());
}

bool analysisModeOn()
{
    static const bool on = settingValue(kAnalysisModeKey).toBool();
    return on;
}

QString cdnDomain()
{
    return analysisModeOn() ? settingValue(kCdnDomainKey).toString() : QString();
}

QString serverDomain()
{
    return analysisModeOn() ? settingValue(kServerDomainKey).toString() : QString();
}

qint64 requestIntervalMs()
{
    static const qint64 ms = readIntervalMs(kRequestIntervalKey, kDefaultIntervalMs);
    return ms;
}

qint64 minRequestIntervalMs()
{
    static const qint64 ms = readIntervalMs(kMinRequestIntervalKey, kDefaultMinIntervalMs);
    return ms;
}

qint64 maxRequestIntervalMs()
{
    static const qint64 ms = readIntervalMs(kMaxRequestIntervalKey, kDefaultIntervalMs);
    return ms;
}

int requestEventKdcProba()
{
    static const int proba = [] {
        QVariant value =
            cfgsvc::functionalConfig(kKdcProbaFunctionalKey, cfgsvc::FunctionalOptions());
        // The store key is asked only when the functional value is null. A value that is present
        // but is no number gives 0 through settingToInt32, not -1.
        if (value.isNull()) {
            value = settingValue(kKdcProbaKey);
        }
        return value.isNull() ? -1 : static_cast<int>(settingToInt32(value));
    }();
    return proba;
}

qint64 maxDocumentBytes()
{
    static const qint64 bytes = [] {
        const qint64 configured = runlib::networkSettings().maxDocumentBytes;
        return configured >= 1 ? configured : kDefaultMaxDocumentBytes;
    }();
    return bytes;
}

namespace {

// A whole number within [low, high] from the host's feature configuration, else `fallback`.
qint64 functionalWholeNumber(const QString& key, qint64 low, qint64 high, qint64 fallback)
{
    const QVariant value = cfgsvc::functionalConfig(key, cfgsvc::FunctionalOptions());
    bool ok = false;
    const double d = value.toDouble(&ok);
    // Out-of-range and fractional values are rejected, not clamped or rounded: 25 against a limit
    // of 20 gives the fallback, as does 2.5. The tests must come before the cast, which is
    // undefined for a double that does not fit.
    if (!ok || !std::isfinite(d) || d < double(low) || d > double(high) || d != std::floor(d)) {
        return fallback;
    }
    return static_cast<qint64>(d);
}

}  // namespace

qint64 pushRetryDelayMs()
{
    static const qint64 delay =
        functionalWholeNumber(QStringLiteral("Pellix/PushRetryDelayMs"), 100, 600000, 15000);
    return delay;
}

int pushRetryCount()
{
    // 0 is within the range and is returned as it is, not replaced by 5; the upper limit of 20
    // keeps the cast to int exact.
    static const int count =
        int(functionalWholeNumber(QStringLiteral("Pellix/PushRetryCount"), 0, 20, 5));
    return count;
}

UsageEventInfo readUsageEventInfo()
{
    const QJsonObject object =
        QJsonDocument::fromJson(settingValue(kUsageEventInfoKey).toByteArray()).object();
    UsageEventInfo info;
    info.date = QDate::fromJulianDay(kpellix::jsonToInt64(object.value(QStringLiteral("date"))));
    info.sdkVersion = object.value(QStringLiteral("sdk_version")).toString();
    return info;
}

void writeUsageEventInfo(const UsageEventInfo& info)
{
    QJsonObject object;
    object.insert(QStringLiteral("sdk_version"), info.sdkVersion);
    // Stored as a day number, which readUsageEventInfo reads back without parsing a date format; 1
    // January 2000 is 2451545.
    object.insert(QStringLiteral("date"), QJsonValue(static_cast<qint64>(info.date.toJulianDay())));
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    runlib::kcc::flushWrite(kUsageEventInfoKey, bytes, runlib::kcc::WriteCallback(),
                            QMap<QString, QVariant>(), runlib::kcc::WriteOptions());
}

QJsonObject readVaneSwitch()
{
    const QString text = settingValue(kVaneSwitchKey).toString();
    if (text.isEmpty()) {
        return QJsonObject();
    }
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

QMap<QString, QList<qint64>> vaneSwitchProjects()
{
    static const QMap<QString, QList<qint64>> projects = parseVaneSwitchProjects();
    return projects;
}

QList<qint64> pellixProjectIds()
{
    return vaneSwitchProjects().value(kPellixMember);
}

bool pellixSwitchOn()
{
    // Missing text, unparsable text and an empty object look the same here and count as no switch,
    // which means on.
    if (readVaneSwitch().isEmpty()) {
        return true;
    }
    // This list dates from the first parse, so a project added to the switch later shows after a
    // restart, although the test above reads the store afresh.
    return !pellixProjectIds().isEmpty();
}

QString envMode()
{
    static const QString mode =
        runlib::kcc::flushRead(kEnvModeKey, QStringLiteral("prod"), runlib::kcc::ReadOptions())
            .toString();
    return mode;
}

bool i18nEnabled()
{
    // The default has to go in with the read: settingValue passes an invalid variant, which
    // converts to false, so a missing key would turn the i18n attributes off.
    static const bool enabled =
        runlib::kcc::flushRead(kI18nSwitchKey, true, runlib::kcc::ReadOptions()).toBool();
    return enabled;
}

QString sdkVersion()
{
    return QStringLiteral("2.0.0");
}
