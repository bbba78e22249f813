// Small helpers for the few Qt calls whose spelling differs between Qt 5 and Qt 6, so
// that a test reads the same for both builds. Each answers exactly what the Qt 5 call did.
#pragma once

#include <QMetaType>
#include <QtGlobal>

namespace kqtcompat {

// The id a type was registered under by name (QMetaType::type() in Qt 5), or
// QMetaType::UnknownType.
inline int metaTypeId(const char* name)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QMetaType::fromName(name).id();
#else
    return QMetaType::type(name);
#endif
}

}  // namespace kqtcompat
