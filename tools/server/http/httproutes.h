// A table of exact (method, path) routes and their handlers, for small interfaces such
// as the admin endpoint. Filled before the server starts; dispatch on any thread.
#pragma once

#include "httprequest.h"
#include "httpresponse.h"

#include <functional>
#include <map>
#include <string>
#include <utility>

namespace kserver {

class HttpRoutes
{
public:
    using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

    void Get(const std::string& path, Handler handler);
    void Post(const std::string& path, Handler handler);
    void Delete(const std::string& path, Handler handler);
    // False when no route takes the request (nothing is set on `res` then).
    bool dispatch(const HttpRequest& req, HttpResponse& res) const;

private:
    std::map<std::pair<std::string, std::string>, Handler> m_routes;
};

}  // namespace kserver
