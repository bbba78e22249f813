/*
 * Stores handlers under an exact method and path, and runs the matching one on the caller's
 * thread.
 */
#include "httproutes.h"

namespace kserver {

void HttpRoutes::Get(const std::string& path, Handler handler)
{
    // Copied here and moved below, since both entries need the handler; a HEAD request runs the
    // GET handler in full.
    m_routes[{"GET", path}] = handler;
    m_routes[{"HEAD", path}] = std::move(handler);
}

void HttpRoutes::Post(const std::string& path, Handler handler)
{
    m_routes[{"POST", path}] = std::move(handler);
}

void HttpRoutes::Delete(const std::string& path, Handler handler)
{
    m_routes[{"DELETE", path}] = std::move(handler);
}

bool HttpRoutes::dispatch(const HttpRequest& req, HttpResponse& res) const
{
    const auto it = m_routes.find({req.method, req.path});
    if (it == m_routes.end())
        return false;
    it->second(req, res);
    return true;
}

}  // namespace kserver
