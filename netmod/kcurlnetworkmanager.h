// INetworkManager over libcurl's multi interface: one I/O thread per manager runs every
// transfer of the manager and calls the reply handlers. Requests are created and sent
// from any thread; release() cancels what is in flight and joins the I/O thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "protocol/inetworkmanager.h"

class KCurlRequest;
class KReplyHandlers;

class KCurlNetworkManager : public INetworkManager
{
public:
    // Null when libcurl cannot be set up.
    static KCurlNetworkManager* create();

    INetworkRequest* createRequest(const QString& reserved) override;
    void setReplyHandler(QObject* receiver, NetworkReplyHandler handler) override;
    qint64 send(INetworkRequest* request) override;
    void release() override;

private:
    KCurlNetworkManager();
    ~KCurlNetworkManager() override;

    void run();
    void startQueued();
    void finishTransfers();
    void answer(KCurlRequest* request);

    CURLM* m_multi = nullptr;
    std::shared_ptr<KReplyHandlers> m_handlers;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_selfDelete{false};
    std::atomic<qint64> m_nextId{0};

    std::mutex m_mutex;                                   // guards the three containers below
    std::map<INetworkRequest*, KCurlRequest*> m_created;  // created, not yet sent
    std::vector<KCurlRequest*> m_queued;  // sent, not yet handed to the multi handle
    std::vector<KCurlRequest*> m_failed;  // sent, could not be set up: answered at once

    // I/O thread only.
    std::set<KCurlRequest*> m_running;
};
