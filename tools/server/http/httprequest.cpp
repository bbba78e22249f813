/*
 * Splits a raw request target into a decoded path and a list of query items, and looks up headers
 * and items by name. Lookups scan the vectors in order, so the first of several equal names wins.
 * Header lookups lower only the name asked for, relying on the stored names being lower case
 * already, while query names must match exactly. Splitting comes before decoding, so an escaped
 * separator stays part of its value.
 */
#include "httprequest.h"

#include <algorithm>
#include <cctype>

namespace kserver {

namespace {

std::string lower(const std::string& text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::string out = text;
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

bool HttpRequest::has_header(const std::string& name) const
{
    const std::string key = lower(name);
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return header.first == key; });
}

// An absent header and one with an empty value both give an empty string; has_header() tells them
// apart.
std::string HttpRequest::get_header_value(const std::string& name) const
{
    const std::string key = lower(name);
    for (const auto& header : headers) {
        if (header.first == key)
            return header.second;
    }
    return std::string();
}

bool HttpRequest::has_param(const std::string& name) const
{
    return std::any_of(params.begin(), params.end(),
                       [&](const auto& param) { return param.first == name; });
}

std::string HttpRequest::get_param_value(const std::string& name) const
{
    for (const auto& param : params) {
        if (param.first == name)
            return param.second;
    }
    return std::string();
}

void HttpRequest::splitTarget()
{
    const size_t mark = target.find('?');
    // Without a '?', mark is npos and substr takes the whole target. A '+' stays literal in the
    // path and means a space only in the query.
    path = percentDecode(target.substr(0, mark), false);
    params.clear();
    if (mark == std::string::npos)
        return;
    const std::string query = target.substr(mark + 1);
    size_t start = 0;
    // With a=1&&b, the empty item is skipped and b gets an empty value. The last item sets start
    // to size + 1, which ends the loop.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        const std::string item = query.substr(start, end - start);
        if (!item.empty()) {
            const size_t equals = item.find('=');
            params.emplace_back(percentDecode(item.substr(0, equals), true),
                                equals == std::string::npos
                                    ? std::string()
                                    : percentDecode(item.substr(equals + 1), true));
        }
        start = end + 1;
    }
}

std::string HttpRequest::percentDecode(const std::string& text, bool plusIsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A malformed or cut-off escape is kept as it stands: %41 becomes A, but %4 and %zz pass
        // through unchanged. Decoded bytes are not scanned again, so %2541 gives %41.
        if (c == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += (plusIsSpace && c == '+') ? ' ' : c;
    }
    return out;
}

}  // namespace kserver
