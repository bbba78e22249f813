// libFuzzer target: a diff config document from outside, merged against a real store
// that holds a small base configuration (opened once, in a temporary host home).
#include "resolve/kdiffconfigmerger.h"
#include "resolve/kfullconfigresolver.h"
#include "resolve/kitemdigest.h"

#include "common/kfuzzlogsink.h"

// The write of a full result in the stores' layout, shared with the resolve tests.
#include "kresolvetestutil.h"

#include <applib/kcoreapplication.h>
#include <khost/hostruntime.h>
#include <runlib/kcc.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

const qint64 kProject = 42;

QJsonObject item(const QString& id, const QString& attrs, const QString& value, const QString& key)
{
    QJsonObject object{{"attrs", attrs}, {"value", value}, {"md5", itemDigest(id, attrs, value)}};
    if (!key.isEmpty()) {
        object.insert(QStringLiteral("key"), key);
    }
    return object;
}

void prepareStore()
{
    runlib::kcc::flushWrite(QStringLiteral("zavazezaz/common/vane_switch"),
                            QStringLiteral("{\"kpellix\":[42]}"));
    QJsonObject modules{{"101", item("101", "a1", "v1", "k1")},
                        {"102", item("102", "a2", "v2", "k2")},
                        {"103", item("103", "a3", "v3", QString())}};
    QJsonObject groups{{"201", item("201", "g1", "gv1", "gk1")}};
    const QJsonArray i18n{
        QJsonObject{{"placeholder", "title"},
                    {"translation", QJsonObject{{"de", "Titel"}, {"en", "Title"}}}},
        QJsonObject{{"placeholder", "only"}, {"translation", QJsonObject{{"fr", "Seul"}}}}};
    const QJsonObject verification{
        {"m_count", 3},
        {"mg_count", 1},
        {"total_bytes", 24},
        {"i18n_count", 3},
        {"i18n_total_bytes", QJsonDocument(i18n).toJson(QJsonDocument::Compact).size()}};
    ResolveError error;
    const FullResolveResult base = resolveFullConfig(QJsonObject{{"verification", verification},
                                                                 {"modules", modules},
                                                                 {"module_groups", groups},
                                                                 {"i18n", i18n}},
                                                     kProject, error);
    if (error.code != ResolveErrorCode::NoError) {
        abort();
    }
    if (!resolvetest::storeFullResult(base)) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Lives for the whole run; the store is left behind in the temporary folder's parent
    // only until the process ends.
    static QTemporaryDir home;
    static applib::KCoreApplication* app = new applib::KCoreApplication(*argc, *argv, home.path());
    Q_UNUSED(app)
    prepareStore();
    kfuzz::dropHostLogLines();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size)));
    ResolveError error;
    const DiffResolveResult result = mergeDiffConfig(doc.object(), kProject, error);
    if (!error.passed() && (!result.data.isEmpty() || !result.moduleRemovedKeys.isEmpty())) {
        __builtin_trap();
    }
    return 0;
}
