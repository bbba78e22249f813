// Reads arbitrary text as a stored notify record: any text yields a record, and a record
// written back reads as itself.

#include "ipc/knotifydata.h"

#include <QString>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const KNotifyData record = KNotifyData::fromText(text);
    if (KNotifyData::fromText(record.toText()) != record) {
        __builtin_trap();
    }
    return 0;
}
