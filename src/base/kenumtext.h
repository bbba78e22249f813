// The key text of a value of a Q_ENUM enumeration ("Success" for KPellixTask::Success),
// as the log lines and events of the library name states and causes. A value the
// enumeration does not declare gives an empty text. Any thread.
#pragma once

#include <QMetaEnum>
#include <QString>

namespace kpellix {

template <typename Enum>
QString enumKeyText(int value)
{
    const char* key = QMetaEnum::fromType<Enum>().valueToKey(value);
    return key ? QString::fromLatin1(key) : QString();
}

}  // namespace kpellix
