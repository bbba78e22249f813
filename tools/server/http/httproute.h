// A path pattern such as "/api/v4/project/{}/ver", matched segment by segment; each
// "{}" segment is captured. Built once, matched on any thread.
#pragma once

#include <string>
#include <vector>

namespace kserver {

class HttpRoute
{
public:
    explicit HttpRoute(const std::string& pattern);
    bool match(const std::string& path, std::vector<std::string>& captures) const;

private:
    std::vector<std::string> m_segments;  // "{}" for a capture
};

}  // namespace kserver
