// The answer an endpoint handler fills in, independent of the transport that sends it:
// status, headers, body, and what the connection does with it (wait first, close
// after it, drop without an answer, or turn into a push stream).
#pragma once

#include <QSet>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kserver {

// A push subscription a handler accepted: the projects and where in the hub's history
// the stream starts. The connection that carries it sends the head and `greeting`
// first, then every announcement after `cursor`.
struct PushSubscription
{
    QSet<qint64> projects;
    qint64 cursor = 0;
    std::string greeting;
};

struct HttpResponse
{
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Transport instructions.
    int delayMs = 0;               // wait this long before answering
    bool closeConnection = false;  // no further request on this connection
    bool dropConnection = false;   // reset the connection, send nothing
    std::shared_ptr<PushSubscription> stream;

    // Replaces any header of that name (any case).
    void set_header(const std::string& name, const std::string& value);
    bool has_header(const std::string& name) const;
    std::string get_header_value(const std::string& name) const;
    void remove_header(const std::string& name);
    void set_content(const char* data, size_t size, const std::string& contentType);
    void set_content(const std::string& text, const std::string& contentType);
};

}  // namespace kserver
