// The host application object: a QCoreApplication that owns the host runtime of the
// process, opened on a host home for the application's lifetime, and hands out its
// services. Code of the host reaches that runtime with khost::HostRuntime::current().
#pragma once

#include <hostapi/khostexport.h>

#include <QCoreApplication>

namespace applib {

class KDcInfoC;
class KDomainMgr;

/// \brief The host's application object: a QCoreApplication that opens the host runtime
/// on a host home for its lifetime.
///
/// \code
/// applib::KCoreApplication app(argc, argv, QStringLiteral("/var/lib/myhost"));
/// const khost::HostRuntime* runtime = khost::HostRuntime::current();
/// if (!runtime || !runtime->storeIsOpen()) {
///     qCritical() << "unusable host home:" << (runtime ? runtime->storeOpenError() : QString());
///     return 1;
/// }
/// return app.exec();
/// \endcode
class KHOST_EXPORT KCoreApplication : public QCoreApplication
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

    // Delivers events as QCoreApplication does; an event whose handling runs out of
    // memory (std::bad_alloc) is dropped with a warning line instead of ending the
    // process, so that a host under memory pressure keeps running.
    bool notify(QObject* receiver, QEvent* event) override;

private:
    struct Runtime;  // the runtime the application owns (defined by the runtime)
    Runtime* const m_runtime;
};

}  // namespace applib
