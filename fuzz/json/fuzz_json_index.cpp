// libFuzzer target: KJsonIndex against QJsonDocument::fromJson on the same bytes; any
// difference in acceptance or in a value read stops the run with the difference printed.
#include "kjsondifferential.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), int(size));
    const QString difference = jsondiff::compareWithQt(text);
    if (!difference.isEmpty()) {
        std::fprintf(stderr, "KJsonIndex differs from Qt: %s\n", qPrintable(difference));
        __builtin_trap();
    }
    return 0;
}
