// Encoded download payloads (Brotli, then AES-CBC) with their ETag, per (project, from
// version, to version); from = 0 is the full document. Versions never change, so entries
// never go stale; the cache is bounded by the bytes of the payloads it holds and drops
// the least recently used ones first. A payload larger than the whole bound is handed
// out without being kept. Thread-safe; two threads may build the same entry once each.
#pragma once

#include <QByteArray>
#include <QHash>
#include <mutex>

#include <functional>
#include <list>
#include <tuple>
#include <unordered_map>

namespace kserver {

struct Payload
{
    QByteArray body;
    QByteArray etag;  // lower-case hex MD5 of body
};

class PayloadCache
{
public:
    // 0 keeps nothing.
    explicit PayloadCache(qint64 capacityBytes = 256ll * 1024 * 1024);

    using Builder = std::function<bool(Payload&)>;
    bool obtain(qint64 projectId, qint64 from, qint64 to, const Builder& build, Payload& out);
    int size() const;
    qint64 bytes() const;
    qint64 capacity() const { return m_capacity; }

private:
    using Key = std::tuple<qint64, qint64, qint64>;
    struct KeyHash
    {
        size_t operator()(const Key& k) const
        {
            return qHash(std::get<0>(k)) ^ (qHash(std::get<1>(k)) * 31u) ^
                   (qHash(std::get<2>(k)) * 131u);
        }
    };
    struct Entry
    {
        Key key;
        Payload payload;
    };
    static qint64 costOf(const Payload& payload);

    const qint64 m_capacity;
    mutable std::mutex m_mutex;
    std::list<Entry> m_order;  // most recently used first
    std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> m_entries;
    qint64 m_bytes = 0;
};

}  // namespace kserver
