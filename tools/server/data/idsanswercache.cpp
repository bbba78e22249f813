/*
 * Keeps answers in a QCache behind one mutex, under a key joined from project, version and
 * filters.
 */
#include "data/idsanswercache.h"

namespace kserver {

QByteArray IdsAnswerCache::keyOf(qint64 projectId, qint64 version, const QByteArray& filters)
{
    return QByteArray::number(projectId) + '/' + QByteArray::number(version) + '/' + filters;
}

bool IdsAnswerCache::find(qint64 projectId, qint64 version, const QByteArray& filters,
                          QByteArray& answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const QByteArray* found = m_cache.object(keyOf(projectId, version, filters));
    if (!found)
        return false;
    // Copied while the lock is held, because a later insert may evict and delete the cached
    // object.
    answer = *found;
    return true;
}

void IdsAnswerCache::insert(qint64 projectId, qint64 version, const QByteArray& filters,
                            const QByteArray& answer)
{
    const QByteArray key = keyOf(projectId, version, filters);
    std::lock_guard<std::mutex> lock(m_mutex);
    // QCache takes ownership, and deletes the object at once when its cost exceeds the whole
    // bound.
    m_cache.insert(key, new QByteArray(answer), answer.size() + key.size());
}

}  // namespace kserver
