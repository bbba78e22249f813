// The nginx configuration for push through nginx's pub/sub module (nchan), written by
// `kpellix-server export --nchan` beside the tree: the stream location for the public
// server block, the publisher location for a server block only the service reaches,
// and with a Redis address the upstream the nodes share (README.md, "Push through
// nginx").
#pragma once

#include <QString>

namespace kserver {

class NchanConfig
{
public:
    // Writes OUT/nginx-nchan-server.conf, OUT/nginx-nchan-publisher.conf and
    // OUT/nginx-nchan-http.conf; `redis` is "host:port" or empty (each node keeps its own
    // messages). False with `error` when a file could not be written.
    static bool write(const QString& outDir, const QString& redis, QString& error);
    // "host:port", "redis://[:password@]host:port[/db]" or "unix:/path": no spaces, quotes,
    // semicolons or braces (it lands in the configuration as written).
    static bool isRedisAddress(const QString& address);
};

}  // namespace kserver
