// libFuzzer target: a full config document from outside, through the full resolver.
#include "common/kfuzzlogsink.h"
#include "json/kjsonindex.h"
#include "resolve/kfullconfigresolver.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kfuzz::dropHostLogLines();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size)));
    ResolveError error;
    const FullResolveResult result = resolveFullConfig(
        KJsonIndex(QJsonDocument(doc.object()).toJson(QJsonDocument::Compact)), 42, error);
    // A failed resolve must never hand back entries.
    if (!error.passed() && !result.data.isEmpty()) {
        __builtin_trap();
    }
    return 0;
}
