// Per-project shared-data object: marks a write of the project's configuration as under
// way so other readers in the host do not act on a half-written state.
#pragma once

#include <hostapi/khostexport.h>

#include <QStringList>

namespace applib {

/// \brief Marks a write of a project's configuration as under way; one object per project.
///
/// \code
/// const auto shared = applib::pellixSharedData(QStringLiteral("60"));
/// if (shared && shared->isTaken())
///     return;  // a write is under way: read again when it has ended
/// \endcode
class KHOST_EXPORT KIPellixSharedData
{
public:
    virtual ~KIPellixSharedData() = default;
    // Whether a write currently holds the object.
    virtual bool isTaken() = 0;
    // Takes the object, waiting at most waitMs (-1: without limit). Answers success.
    virtual bool take(int waitMs) = 0;
    // Ends the write and frees the object.
    virtual void endWrite() = 0;
    // Kind of the change under way: 0 none, 1 configuration, 2 applicable ids (with ids).
    virtual void setChangeKind(int kind, const QStringList& ids = QStringList()) = 0;
    virtual int changeKind() = 0;
};

}  // namespace applib
