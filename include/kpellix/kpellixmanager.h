// The interface a host application uses to drive the remote-configuration library.
//
// The host loads libkpellix.so, calls createPellixManager() once on its main thread
// (inside a running QCoreApplication), then start(). From then on the library keeps the
// configuration of its projects up to date in the background and writes it to the host
// store. stop() runs automatically at QCoreApplication::aboutToQuit; deletePellixManager()
// destroys the manager.
#pragma once

#include <kpellix/kpellixrawmessage.h>

#include <QList>
#include <QString>
#include <QtGlobal>

class QObject;

/// \brief The library's process-wide manager: started once, it keeps the configuration
/// of the host's projects in step with the service.
///
/// \code
/// KPellixManager* manager = createPellixManager();  // in a running KCoreApplication
/// manager->start();
/// // ... app.exec() ...
/// deletePellixManager();
/// \endcode
class KPellixManager
{
public:
    virtual ~KPellixManager() = default;
    // Creates the projects the master switch lists and starts their start-up requests.
    // A second call does nothing.
    virtual void start() = 0;
    // Holds its place in the interface; does nothing.
    virtual void reserved() = 0;
    // Calls `slot` of `receiver` (a SLOT() text, e.g. "1onModuleChanged(qint64,qint64)")
    // with (projectId, mid) whenever the data of module `mid` of the project changes.
    virtual void subscribe(qint64 projectId, qint64 mid, QObject* receiver,
                           const QString& slot) = 0;
    virtual void unsubscribe(qint64 projectId, qint64 mid, QObject* receiver,
                             const QString& slot) = 0;
    // Push messages from the host's message channel; dropped before start().
    virtual void handleMessages(const QList<KPellixRawMessage>& messages) = 0;
    virtual void handleMessage(const KPellixRawMessage& message) = 0;
};

#if defined(KPELLIX_BUILDING_LIBRARY)
#define KPELLIX_EXPORT __attribute__((visibility("default")))
#else
#define KPELLIX_EXPORT
#endif

extern "C" {
// The process-wide manager; the same pointer until deletePellixManager().
KPELLIX_EXPORT KPellixManager* createPellixManager();
KPELLIX_EXPORT void deletePellixManager();
}

// Signatures for hosts that resolve the two entry points with dlsym().
using CreatePellixManagerFn = KPellixManager* (*)();
using DeletePellixManagerFn = void (*)();
