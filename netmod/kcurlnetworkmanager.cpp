#include "kcurlnetworkmanager.h"

#include <exception>
#include <system_error>

#include "kcurlrequest.h"
#include "kreplyhandlers.h"

#include <applib/kxloggerlite.h>

#include <mutex>

namespace {

// The reply handed to the handlers; it lives only during their calls.
class KCurlReply : public INetworkReply
{
public:
    explicit KCurlReply(const KCurlRequest& request) : m_request(request) {}
    ~KCurlReply() override = default;

    qint64 requestId() const override { return m_request.id(); }
    int statusCode() const override { return m_request.statusCode(); }
    int error() const override { return m_request.transportError(); }
    QVariantMap headers() const override { return m_request.replyHeaders(); }
    QByteArray body() const override { return m_request.replyBody(); }
    QHostAddress remoteAddress() const override { return m_request.remoteAddress(); }

private:
    const KCurlRequest& m_request;
};

// Poll step of the I/O thread: bounds how long release() can wait should a wake-up
// be missed.
constexpr int kPollMs = 100;

}  // namespace

KCurlNetworkManager* KCurlNetworkManager::create()
{
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised) {
        return nullptr;
    }
    KCurlNetworkManager* manager = nullptr;
    try {
        manager = new KCurlNetworkManager;
        if (!manager->m_multi) {
            delete manager;
            return nullptr;
        }
        manager->m_thread = std::thread([manager] { manager->run(); });
    } catch (const std::exception& error) {  // std::bad_alloc, std::system_error
        applib::KxLoggerLite::writeWarning(
            L"netmod", QStringLiteral("KCurlNetworkManager::create, error: out of memory while "
                                      "starting the network module (%1)")
                           .arg(QString::fromLocal8Bit(error.what()))
                           .toStdWString());
        // No memory (or no thread) left for the I/O thread: no module this time; the
        // library asks again for its next request.
        delete manager;
        return nullptr;
    }
    return manager;
}

KCurlNetworkManager::KCurlNetworkManager()
    : m_multi(curl_multi_init()), m_handlers(std::make_shared<KReplyHandlers>())
{
}

KCurlNetworkManager::~KCurlNetworkManager()
{
    // A running easy handle must leave the multi handle before the request's destructor cleans it
    // up, and the multi handle itself goes last.
    for (KCurlRequest* request : m_running) {
        curl_multi_remove_handle(m_multi, request->handle());
        delete request;
    }
    for (const auto& created : m_created) {
        delete created.second;
    }
    for (KCurlRequest* request : m_queued) {
        delete request;
    }
    for (KCurlRequest* request : m_failed) {
        delete request;
    }
    if (m_multi) {
        curl_multi_cleanup(m_multi);
    }
}

INetworkRequest* KCurlNetworkManager::createRequest(const QString& reserved)
{
    Q_UNUSED(reserved)
    if (m_stopping.load()) {
        return nullptr;
    }
    auto* request = new KCurlRequest;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_created.emplace(request, request);
    return request;
}

void KCurlNetworkManager::setReplyHandler(QObject* receiver, NetworkReplyHandler handler)
{
    m_handlers->set(receiver, std::move(handler));
}

qint64 KCurlNetworkManager::send(INetworkRequest* request)
{
    KCurlRequest* curlRequest = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only requests of this manager that were not sent yet; the pointer is looked
        // up before it is used as ours.
        const auto it = m_created.find(request);
        // Erasing the entry makes this call the sole owner, so a second send() of the same pointer
        // finds nothing and gets 0. Real ids start at 1.
        if (it == m_created.end() || m_stopping.load()) {
            return 0;
        }
        curlRequest = it->second;
        m_created.erase(it);
    }
    const qint64 id = ++m_nextId;
    // Runs on the caller's thread without the mutex. A request that fails here still gets an id,
    // and its error arrives through the handlers.
    const bool ready = curlRequest->prepare(id, KCurlTransferOptions::fromHostConfig());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        (ready ? m_queued : m_failed).push_back(curlRequest);
    }
    // Cuts the current poll short. The reply can reach a handler before send() has returned the id
    // to its caller.
    curl_multi_wakeup(m_multi);
    return id;
}

void KCurlNetworkManager::release()
{
    // Set before the wake-up, so that the woken loop sees it instead of polling again.
    m_stopping.store(true);
    m_handlers->clear();
    curl_multi_wakeup(m_multi);
    if (m_thread.get_id() == std::this_thread::get_id()) {
        // Released from inside a handler: the I/O thread ends its loop and frees the
        // manager itself.
        m_selfDelete.store(true);
        // A thread cannot join itself, and destroying a std::thread that is still joinable would
        // terminate the process.
        m_thread.detach();
        return;
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    delete this;
}

void KCurlNetworkManager::run()
{
    while (!m_stopping.load()) {
        startQueued();
        int running = 0;
        curl_multi_perform(m_multi, &running);
        finishTransfers();
        if (m_stopping.load()) {
            break;
        }
        curl_multi_poll(m_multi, nullptr, 0, kPollMs, nullptr);
    }
    if (m_selfDelete.load()) {
        // Detached by a release() from a handler.
        delete this;
    }
}

void KCurlNetworkManager::startQueued()
{
    std::vector<KCurlRequest*> queued;
    std::vector<KCurlRequest*> failed;
    {
        // Swapping keeps the lock short and leaves it free while answer() runs handlers, which may
        // themselves call createRequest() or send().
        std::lock_guard<std::mutex> lock(m_mutex);
        queued.swap(m_queued);
        failed.swap(m_failed);
    }
    for (KCurlRequest* request : queued) {
        if (curl_multi_add_handle(m_multi, request->handle()) == CURLM_OK) {
            m_running.insert(request);
        } else {
            request->finish(CURLE_FAILED_INIT);
            answer(request);
        }
    }
    for (KCurlRequest* request : failed) {
        request->finish(CURLcode(request->setupError()));
        answer(request);
    }
}

void KCurlNetworkManager::finishTransfers()
{
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        char* privateData = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &privateData);
        auto* request = reinterpret_cast<KCurlRequest*>(privateData);
        // Copied first, because the message does not survive curl_multi_remove_handle().
        const CURLcode result = message->data.result;
        curl_multi_remove_handle(m_multi, message->easy_handle);
        if (!request) {
            continue;
        }
        // Must precede answer(), which deletes the request; a stale entry would be freed again by
        // the destructor.
        m_running.erase(request);
        request->finish(result);
        answer(request);
    }
}

void KCurlNetworkManager::answer(KCurlRequest* request)
{
    // Checked per request: once a handler has called release(), the rest of the batch is freed
    // without being dispatched.
    if (!m_stopping.load()) {
        KCurlReply reply(*request);
        m_handlers->dispatch(&reply);
    }
    delete request;
}
