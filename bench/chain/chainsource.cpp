/*
 * Builds the benchmarks' input document from a module count alone and fetches served bodies with a
 * blocking libcurl transfer. The two parts share no state. No clock or random source feeds the
 * document, so equal counts give equal bytes.
 */
#include "chainsource.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <curl/curl.h>

namespace chainbench {

namespace {

// libcurl may call this several times per transfer, one piece each; returning a size other than
// the one offered aborts the transfer.
size_t collect(char* data, size_t size, size_t count, void* target)
{
    static_cast<QByteArray*>(target)->append(data, static_cast<int>(size * count));
    return size * count;
}

}  // namespace

bool download(const QString& url, QByteArray& body)
{
    CURL* curl = curl_easy_init();
    if (!curl)
        return false;
    curl_easy_setopt(curl, CURLOPT_URL, url.toUtf8().constData());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // An HTTP error status still gives CURLE_OK, since CURLOPT_FAILONERROR is not set.
    return code == CURLE_OK;
}

QByteArray generateSource(int modules)
{
    const int groupCount = 100;
    const int placeholders = 20;
    QJsonObject items;
    for (int i = 0; i < modules; ++i) {
        // Group ids start at 900000, so the two id ranges stay apart up to 800000 modules.
        const QString id = QString::number(100000 + i);
        // Module 1234 gets owner team-70 (1234 % 97) and ratio=0.234.
        items.insert(
            id,
            QJsonObject{{"attrs", QJsonObject{{"type", "flag"},
                                              {"owner", QStringLiteral("team-%1").arg(i % 97)}}},
                        {"value", QStringLiteral("value of module %1: enabled=true; ratio=0.%2")
                                      .arg(i)
                                      .arg(i % 1000)},
                        {"key", QStringLiteral("module.%1").arg(i)}});
    }
    QJsonObject groups;
    // The last group, 99, lists 100099 and 100100, so all listed modules exist only from 101
    // modules up.
    for (int g = 0; g < groupCount; ++g) {
        groups.insert(
            QString::number(900000 + g),
            QJsonObject{{"attrs", "group"},
                        {"value", QStringLiteral("[%1,%2]").arg(100000 + g).arg(100001 + g)},
                        {"key", QStringLiteral("group.%1").arg(g)}});
    }
    QJsonObject i18n;
    for (int p = 0; p < placeholders; ++p) {
        i18n.insert(QStringLiteral("text%1").arg(p),
                    QJsonObject{{"en", QStringLiteral("Text %1").arg(p)},
                                {"de", QStringLiteral("Text %1 (de)").arg(p)},
                                {"fr", QStringLiteral("Texte %1").arg(p)}});
    }
    return QJsonDocument(QJsonObject{{"modules", items}, {"module_groups", groups}, {"i18n", i18n}})
        .toJson(QJsonDocument::Compact);
}

}  // namespace chainbench
