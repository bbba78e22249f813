/*
 * Builds usage events and hands them to the host's data-collection object. postEvent() merges the
 * base fields with the caller's and sends them under the process-wide sampling class.
 */
#include "kpellixevents.h"

#include "base/klog.h"

#include "settings/ksettings.h"

#include <applib/kcoreapplication.h>
#include <applib/kdcinfoc.h>

namespace {

// 100 stays 100, but 50 becomes 1, so the cast to KDcProbability in postEvent() sees only 0, 1,
// 100 or 1000.
int samplingClassFor(int proba)
{
    switch (proba) {
        case 0:
        case 100:
        case 1000:
            return proba;
        default:
            return 1;
    }
}

}  // namespace

int eventSamplingClass()
{
    // Initialised on the first call, so a later change of the setting has no effect in this
    // process.
    static const int samplingClass = samplingClassFor(requestEventKdcProba());
    return samplingClass;
}

void postEvent(const QString& name, const QMap<QString, QString>& ownFields)
{
    applib::KCoreApplication* app = applib::KCoreApplication::instance();
    if (!app) {
        return;
    }
    applib::KDcInfoC* dcInfo = app->getDcInfo();
    if (!dcInfo) {
        return;
    }
    const int samplingClass = eventSamplingClass();
    QMap<QString, QString> fields;
    fields.insert(QStringLiteral("sdk_version"), sdkVersion());
    fields.insert(QStringLiteral("probability"), QString::number(samplingClass));
    // Inserted after the base fields, so an own field with the same key replaces the base value.
    for (auto it = ownFields.cbegin(); it != ownFields.cend(); ++it) {
        // URLs (download URLs from a probe answer, error details) lose their credentials.
        fields.insert(it.key(), kpellix::redactUrlCredentials(it.value()));
    }
    dcInfo->postGeneralEvent(name, fields, 0, 0,
                             static_cast<applib::KDcProbability>(samplingClass));
}

void postRequestWorkflowEvent(const QMap<QString, QString>& ownFields)
{
    postEvent(QStringLiteral("kpellix_requestworkflowevent"), ownFields);
}
