/*
 * Counts open connections and streams, in total and per address, and decides what a newcomer gets.
 * Whatever an admit call counted must be given back by the matching release call. Counts change
 * under one mutex; the totals are also atomic, so openConnections() and openStreams() can read
 * them without it.
 */
#include "httpserverstate.h"

#include <algorithm>

namespace kserver {

namespace {

// Descriptors beyond the connection cap, for the refusal answers themselves.
constexpr int kRefusalSlack = 64;

// The share of a cap that streams may not use: 896 keeps back 112 and leaves 784 for streams. With
// a cap of 1 the stream cap is still 1.
int forRequests(int cap)
{
    return std::max(1, cap / 8);
}

}  // namespace

HttpServerState::HttpServerState(const HttpLimits& limits_, Handler handler_, Logger logger_,
                                 RequestLog& log_)
    : limits(limits_), handler(std::move(handler_)), logger(std::move(logger_)), log(log_)
{
}

int HttpServerState::streamCap() const
{
    return std::max(1, limits.maxConnections - forRequests(limits.maxConnections));
}

int HttpServerState::streamCapPerAddress() const
{
    return std::max(1, limits.maxPerAddress - forRequests(limits.maxPerAddress));
}

HttpServerState::Admission HttpServerState::admitConnection(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int open = m_connections.load();
    if (open >= limits.maxConnections + kRefusalSlack)
        return Admission::Drop;
    // Refused connections are counted too. With a cap of 100, finding 100 to 163 open gives
    // TooMany, while 164 gives Drop above, before anything is counted.
    Counts& counts = m_perAddress[address];
    ++counts.connections;
    m_connections.fetch_add(1);
    if (open >= limits.maxConnections)
        return Admission::TooMany;
    if (counts.connections > limits.maxPerAddress)
        return Admission::TooManyFromAddress;
    return Admission::Accept;
}

void HttpServerState::releaseConnection(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections.fetch_sub(1);
    const auto it = m_perAddress.find(address);
    // The entry goes only when no stream is counted, so a stream has to be released before its
    // connection.
    if (it != m_perAddress.end() && --it->second.connections <= 0 && it->second.streams <= 0)
        m_perAddress.erase(it);
}

int HttpServerState::admitStream(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Counts& counts = m_perAddress[address];
    if (m_streams.load() >= streamCap())
        return 503;
    if (counts.streams >= streamCapPerAddress())
        return 429;
    ++counts.streams;
    m_streams.fetch_add(1);
    return 0;
}

void HttpServerState::releaseStream(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_streams.fetch_sub(1);
    const auto it = m_perAddress.find(address);
    if (it != m_perAddress.end())
        --it->second.streams;
}

}  // namespace kserver
