// `kpellix-server export`: writes the probe answers and the payloads of every project as
// static files in the URL layout the probe answer points at, so that a static web server,
// object store or CDN can serve probe and downloads (README.md, "Serving from a CDN").
#pragma once

#include <QString>
#include <QStringList>

namespace kserver {

struct ServerConfig;
class DataStore;
class StatementSigner;

class StaticExport
{
public:
    // Writes below config.outDir; `lines` gets one line per project written. False with
    // `error` set when a file could not be built or written.
    // With keys in `signer`, every probe answer carries the signed statements of the
    // payloads it names.
    static bool run(const ServerConfig& config, const DataStore& store,
                    const StatementSigner& signer, QStringList& lines, QString& error);
};

}  // namespace kserver
