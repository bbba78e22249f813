/*
 * Edits an answer's header list and body in memory, keeping headers in the order they were added.
 * Lookup, replacement and removal all compare names through one helper that ignores case.
 */
#include "httpresponse.h"

#include <strings.h>

#include <algorithm>

namespace kserver {

namespace {

// The sizes are compared first because strncasecmp takes one length for both buffers; this also
// keeps "Content" from matching "Content-Type".
bool sameName(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void HttpResponse::set_header(const std::string& name, const std::string& value)
{
    for (auto& header : headers) {
        if (sameName(header.first, name)) {
            header.second = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

bool HttpResponse::has_header(const std::string& name) const
{
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return sameName(header.first, name); });
}

std::string HttpResponse::get_header_value(const std::string& name) const
{
    for (const auto& header : headers) {
        if (sameName(header.first, name))
            return header.second;
    }
    // An absent header and one with an empty value look the same here; has_header tells them
    // apart.
    return std::string();
}

void HttpResponse::remove_header(const std::string& name)
{
    // Takes out every match, since `headers` is a public vector and can hold duplicates.
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const auto& header) { return sameName(header.first, name); }),
                  headers.end());
}

void HttpResponse::set_content(const char* data, size_t size, const std::string& contentType)
{
    body.assign(data, size);
    set_header("Content-Type", contentType);
}

void HttpResponse::set_content(const std::string& text, const std::string& contentType)
{
    set_content(text.data(), text.size(), contentType);
}

}  // namespace kserver
