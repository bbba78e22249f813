#include "export/staticexport.h"

#include "api/httpfront.h"
#include "data/datastore.h"
#include "data/diffgenerator.h"
#include "data/documentgenerator.h"
#include "data/payloadcodec.h"
#include "data/sourceconfig.h"
#include "serverconfig.h"
#include "signing/statementsigner.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace kserver {

namespace {

bool writeFile(const QString& path, const QByteArray& data, QString& error)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        error = QStringLiteral("cannot create the folder of %1").arg(path);
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

}  // namespace

bool StaticExport::run(const ServerConfig& config, const DataStore& store,
                       const StatementSigner& signer, QStringList& lines, QString& error)
{
    const QString out = QDir(config.outDir).absolutePath();
    QString base = config.baseUrl;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QByteArray etagMap;
    // nginx: the probe answer picked by the client's "ver" (anything that is not a plain
    // version number gets "default", so the query never reaches the file system), and
    // one exact location per payload that sends its ETag, since nginx's own ETag is not
    // the MD5 of the body the clients check.
    // (Inside "if" only "set" is used: a matching "if" would otherwise serve the request
    // in a context of its own without try_files. The rewrite after it runs either way.)
    QByteArray nginx =
        "location ~ ^/api/v4/project/([0-9]+)/ver$ {\n"
        "  set $kpx_ver default;\n"
        "  if ($arg_ver ~ \"^[1-9][0-9]{0,17}$\") { set $kpx_ver $arg_ver; }\n"
        "  rewrite ^/api/v4/project/([0-9]+)/ver$ /kpx-probe/$1/$kpx_ver last;\n"
        "}\n"
        "location ~ ^/kpx-probe/([0-9]+)/([0-9a-z]+)$ {\n"
        "  internal;\n"
        "  types { }\n"
        "  default_type application/json;\n"
        "  add_header Cache-Control \"max-age=" +
        QByteArray::number(config.probeMaxAge) +
        "\" always;\n"
        "  try_files /api/v4/project/$1/ver/$2 /api/v4/project/$1/ver/default "
        "=404;\n"
        "}\n";
    QJsonObject manifest;
    for (qint64 project : store.projects()) {
        const QList<qint64> versions = store.versions(project);
        if (versions.isEmpty() || project <= 0)
            continue;
        const qint64 latest = versions.last();
        const auto target = store.load(project, latest, &error);
        if (!target)
            return false;

        // Payloads first, probe answers last: a tree copied in this order never has an
        // answer that points at a payload not there yet.
        struct Written
        {
            qint64 from;
            QString path;
            QJsonArray statements;
        };
        QList<Written> payloads;
        QList<qint64> froms{0};
        for (int i = versions.size() - 2; i >= 0 && froms.size() <= config.exportDiffs; --i)
            froms.append(versions.at(i));
        QJsonObject files;
        for (qint64 from : froms) {
            QJsonObject doc;
            if (from == 0) {
                doc = DocumentGenerator::fullDocument(*target);
            } else {
                const auto baseVersion = store.load(project, from, &error);
                if (!baseVersion)
                    return false;
                doc = DiffGenerator::diffDocument(*baseVersion, *target);
            }
            QByteArray compressed, encrypted;
            if (!brotliCompress(compact(doc), config.brotli, compressed) ||
                !aesCbcEncrypt(compressed, config.cipherKey, config.cipherIv, encrypted)) {
                error = QStringLiteral("project %1: payload could not be encoded").arg(project);
                return false;
            }
            const QString path = from == 0 ? HttpFront::fullPath(project, latest)
                                           : HttpFront::diffPath(project, from, latest);
            if (!writeFile(out + path, encrypted, error))
                return false;
            const QByteArray etag = md5Hex(encrypted);
            etagMap += "\"" + path.toUtf8() + "\" \"\\\"" + etag + "\\\"\";\n";
            nginx += "location = " + path.toUtf8() +
                     " {\n  types { }\n  default_type application/octet-stream;\n  etag off;\n"
                     "  add_header ETag \"\\\"" +
                     etag +
                     "\\\"\";\n  add_header Cache-Control \"public, max-age=31536000, "
                     "immutable\";\n}\n";
            files.insert(path, QString::fromLatin1(etag));
            payloads.append(
                Written{from, path, signer.payloadStatements(project, latest, from, encrypted)});
        }

        // One probe answer per client version that has its own answer, and "default"
        // for every other one (no data, or a version too old for a difference).
        const QString probeDir = out + QStringLiteral("/api/v4/project/%1/ver").arg(project);
        QStringList answers;
        auto answer = [&](const QString& name, const QJsonObject& body) {
            answers.append(name);
            return writeFile(probeDir + QLatin1Char('/') + name, compact(body), error);
        };
        const QString fullUrl = base + HttpFront::fullPath(project, latest);
        for (const Written& w : payloads) {
            QJsonObject data{{QStringLiteral("ver"), static_cast<double>(latest)},
                             {QStringLiteral("full_url"), fullUrl}};
            if (w.from != 0)
                data.insert(QStringLiteral("diff_url"), base + w.path);
            if (!signer.isEmpty()) {
                // The full document's statements first, those of the difference after.
                QJsonArray statements = payloads.first().statements;
                if (w.from != 0) {
                    for (const QJsonValue& v : w.statements)
                        statements.append(v);
                }
                data.insert(QStringLiteral("statements"), statements);
            }
            const QJsonObject body{{QStringLiteral("code"), 0}, {QStringLiteral("data"), data}};
            if (!answer(w.from == 0 ? QStringLiteral("default") : QString::number(w.from), body))
                return false;
        }
        if (!answer(QString::number(latest), QJsonObject{{QStringLiteral("code"), 1110}}))
            return false;
        // Answers of an earlier export that no longer hold (an older latest version).
        for (const QString& name : QDir(probeDir).entryList(QDir::Files)) {
            if (!answers.contains(name))
                QFile::remove(probeDir + QLatin1Char('/') + name);
        }
        manifest.insert(QString::number(project),
                        QJsonObject{{QStringLiteral("latest"), static_cast<double>(latest)},
                                    {QStringLiteral("etags"), files}});
        lines.append(QStringLiteral("exported project %1 version %2 (%3 differences)")
                         .arg(project)
                         .arg(latest)
                         .arg(payloads.size() - 1));
    }
    return writeFile(out + QStringLiteral("/nginx-etags.map"), etagMap, error) &&
           writeFile(out + QStringLiteral("/nginx-server.conf"), nginx, error) &&
           writeFile(out + QStringLiteral("/manifest.json"),
                     QJsonDocument(QJsonObject{{QStringLiteral("projects"), manifest}})
                         .toJson(QJsonDocument::Indented),
                     error);
}

}  // namespace kserver
