// The host application object: a QCoreApplication that opens the host runtime on a host
// home and hands out its services.
#pragma once

#include <QCoreApplication>

namespace applib {

class KDcInfoC;
class KDomainMgr;

class KCoreApplication : public QCoreApplication
{
    Q_OBJECT
public:
    // Opens the host runtime on `home`; an empty home means $KPELLIX_HOME, else
    // the user's data directory + "/kpellix".
    KCoreApplication(int& argc, char** argv, const QString& home = QString());
    ~KCoreApplication() override;

    // The running application object, or null.
    static KCoreApplication* instance();

    KDcInfoC* getDcInfo();
    KDomainMgr* getDomainMgr();
};

}  // namespace applib
