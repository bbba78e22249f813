// Services of the open host runtime, for the runlib/applib/cfgsvc functions of this
// library. Every accessor answers null when no runtime is open.
#pragma once

#include <QSharedPointer>

namespace applib {
class KDcInfoC;
class KDomainMgr;
class KIFilterManager;
class KIPellixSharedData;
}  // namespace applib

namespace khost {
namespace detail {

QSharedPointer<applib::KIFilterManager> filterManager();
QSharedPointer<applib::KIPellixSharedData> sharedData(qint64 projectId);
applib::KDcInfoC* dcInfo();
applib::KDomainMgr* domainMgr();

}  // namespace detail
}  // namespace khost
