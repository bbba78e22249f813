// One parsed request as the endpoint handlers see it, independent of the transport that
// read it. Header names are kept in lower case; the path and the query values are
// percent-decoded. The accessor names follow the ones the handlers were first written
// against, so handler code reads the same whatever carries the request.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kserver {

struct HttpRequest
{
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // decoded, without the query
    std::string body;
    std::string remote_addr;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::vector<std::pair<std::string, std::string>> params;   // decoded query items

    // Any case; the first value, empty when absent.
    bool has_header(const std::string& name) const;
    std::string get_header_value(const std::string& name) const;
    bool has_param(const std::string& name) const;
    std::string get_param_value(const std::string& name) const;

    // Fills path and params from target.
    void splitTarget();
    static std::string percentDecode(const std::string& text, bool plusIsSpace);
};

}  // namespace kserver
