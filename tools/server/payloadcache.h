// Encoded download payloads (Brotli, then AES-CBC) with their ETag, per (project, from
// version, to version); from = 0 is the full document. Versions never change, so entries
// never go stale. Thread-safe; two threads may build the same entry once each.
#pragma once

#include <QByteArray>
#include <QHash>
#include <mutex>

#include <functional>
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
    using Builder = std::function<bool(Payload&)>;
    bool obtain(qint64 projectId, qint64 from, qint64 to, const Builder& build, Payload& out);
    int size() const;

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
    mutable std::mutex m_mutex;
    std::unordered_map<Key, Payload, KeyHash> m_entries;
};

}  // namespace kserver
