/*
 * Splits a pattern into segments once, then walks each path beside them without splitting the path
 * itself.
 */
#include "httproute.h"

namespace kserver {

namespace {

std::vector<std::string> split(const std::string& path)
{
    std::vector<std::string> out;
    size_t start = 1;
    if (path.empty() || path[0] != '/')
        return out;
    // The <= lets a trailing slash yield an empty last segment: "/a/" gives "a" and "", and "/"
    // gives one empty segment.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

HttpRoute::HttpRoute(const std::string& pattern) : m_segments(split(pattern)) {}

// Captures are added as segments match, so after a false result `captures` may hold the start of a
// partial match.
bool HttpRoute::match(const std::string& path, std::vector<std::string>& captures) const
{
    captures.clear();
    if (path.empty() || path[0] != '/')
        return false;
    size_t start = 1;
    for (size_t i = 0; i < m_segments.size(); ++i) {
        if (start > path.size())
            return false;
        size_t end = path.find('/', start);
        const bool last = i + 1 == m_segments.size();
        if (end == std::string::npos)
            end = path.size();
        else if (last)
            return false;  // more segments than the pattern has
        if (m_segments[i] == "{}") {
            // A capture needs at least one character: "/a/" does not match "/a/{}".
            if (end == start)
                return false;
            captures.push_back(path.substr(start, end - start));
        } else if (path.compare(start, end - start, m_segments[i]) != 0) {
            return false;
        }
        // The path ended while the pattern still has segments, as with "/a" against "/a/{}".
        if (!last && end == path.size())
            return false;
        start = end + 1;
    }
    return true;
}

}  // namespace kserver
