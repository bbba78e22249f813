// Child process of tst_ksettings: opens the host runtime on the home given as first
// argument, reads every cached accessor once and prints the values as one JSON object
// on stdout. With a key and a JSON value as further arguments it then writes that value
// into the store and prints the accessors again under "after", so the test can show
// which values are kept for the process and which are read afresh.
#include "protocol/kclientenv.h"
#include "settings/ksettings.h"

#include <applib/kcoreapplication.h>
#include <runlib/kcc.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaType>
#include <cstdio>

namespace {

QJsonArray toArray(const QList<qint64>& ids)
{
    QJsonArray array;
    for (qint64 id : ids) {
        array.append(id);
    }
    return array;
}

QJsonObject snapshot()
{
    QJsonObject values;
    values.insert(QStringLiteral("analysisModeOn"), analysisModeOn());
    values.insert(QStringLiteral("cdnDomain"), cdnDomain());
    values.insert(QStringLiteral("serverDomain"), serverDomain());
    values.insert(QStringLiteral("requestIntervalMs"), requestIntervalMs());
    values.insert(QStringLiteral("minRequestIntervalMs"), minRequestIntervalMs());
    values.insert(QStringLiteral("maxRequestIntervalMs"), maxRequestIntervalMs());
    values.insert(QStringLiteral("requestEventKdcProba"), requestEventKdcProba());
    const QMap<QString, QList<qint64>> projects = vaneSwitchProjects();
    QJsonObject lists;
    for (auto it = projects.cbegin(); it != projects.cend(); ++it) {
        lists.insert(it.key(), toArray(it.value()));
    }
    values.insert(QStringLiteral("projects"), lists);
    values.insert(QStringLiteral("pellixProjectIds"), toArray(pellixProjectIds()));
    values.insert(QStringLiteral("pellixSwitchOn"), pellixSwitchOn());
    values.insert(QStringLiteral("envMode"), envMode());
    values.insert(QStringLiteral("i18nEnabled"), i18nEnabled());
    const QVariant withI18n = probeAttributes(0).value(QStringLiteral("with_i18n"));
    values.insert(QStringLiteral("withI18n"), withI18n.toDouble());
    values.insert(QStringLiteral("withI18nType"), QString::fromLatin1(withI18n.typeName()));
    return values;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: ksettings_child HOME [KEY JSON-VALUE]\n");
        return 2;
    }
    const QString home = QString::fromLocal8Bit(argv[1]);
    applib::KCoreApplication app(argc, argv, home);
    QJsonObject out = snapshot();
    if (argc == 4) {
        const QJsonValue value =
            QJsonDocument::fromJson("[" + QByteArray(argv[3]) + "]").array().at(0);
        runlib::kcc::flushWrite(QString::fromUtf8(argv[2]), value.toVariant());
        out.insert(QStringLiteral("stored"),
                   QJsonValue::fromVariant(settingValue(QString::fromUtf8(argv[2]))));
        out.insert(QStringLiteral("after"), snapshot());
    }
    const QByteArray text = QJsonDocument(out).toJson(QJsonDocument::Compact);
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    return 0;
}
