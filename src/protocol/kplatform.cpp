/*
 * Creates the one platform object on first use and forwards every KPlatform question to it. All
 * access goes through currentObject(), which reads an atomic pointer, so a call made late in
 * process exit finds null and gets a default answer.
 */
#include "protocol/kplatform.h"

#include "protocol/kwinplatformimpl.h"

#include <atomic>

namespace {

// Constant-initialised and trivially destructible, so it is still readable while other
// static objects are destroyed at exit; it is null before creation and after destruction.
std::atomic<const KCommonPlatformImpl*> g_platformObject{nullptr};

// Ties the object's lifetime to a static. The destructor swaps in null before deleting, so later
// readers do not pick up the dead pointer.
struct PlatformOwner
{
    PlatformOwner() { g_platformObject.store(new KWinPlatformImpl, std::memory_order_release); }
    ~PlatformOwner() { delete g_platformObject.exchange(nullptr, std::memory_order_acq_rel); }
    PlatformOwner(const PlatformOwner&) = delete;
    PlatformOwner& operator=(const PlatformOwner&) = delete;
};

const KCommonPlatformImpl* currentObject()
{
    // The language runs this initialisation once, with other threads waiting. After the owner is
    // destroyed it is not built again, so the load below then yields null.
    static PlatformOwner owner;
    return g_platformObject.load(std::memory_order_acquire);
}

}  // namespace

const KCommonPlatformImpl* KPlatform::object() const
{
    return currentObject();
}

QString KPlatform::clientType() const
{
    // The pointer is read once, so the null test and the call use the same value; the other
    // forwarders do likewise.
    const KCommonPlatformImpl* p = object();
    return p ? p->clientType() : QString();
}

QString KPlatform::skv() const
{
    const KCommonPlatformImpl* p = object();
    return p ? p->skv() : QString();
}

QString KPlatform::cipherKey() const
{
    const KCommonPlatformImpl* p = object();
    return p ? p->cipherKey() : QString();
}

QString KPlatform::cipherIv() const
{
    const KCommonPlatformImpl* p = object();
    return p ? p->cipherIv() : QString();
}

QString KPlatform::osName() const
{
    const KCommonPlatformImpl* p = object();
    return p ? p->osName() : QString();
}

bool KPlatform::i18nEnabled() const
{
    const KCommonPlatformImpl* p = object();
    return p ? p->i18nEnabled() : false;
}

QString KPlatform::deviceType() const
{
    const KCommonPlatformImpl* p = object();
    return p ? p->deviceType() : QString();
}

QString KPlatform::productCode() const
{
    const KCommonPlatformImpl* p = object();
    return p ? p->productCode() : QString();
}

const KPlatform& platform()
{
    // Only the holder, which has no data members, is made here; the platform object follows with
    // the first call to object().
    static const KPlatform holder;
    return holder;
}
