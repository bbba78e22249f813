// Second host process of the multi-process tests, on the same host home. Commands on
// stdin, one per line:
//   read          -> prints the value of the test key (after publish())
//   write VALUE   -> stores VALUE under the test key through a KPluginsSettings, prints "ok"
//   set KEY VALUE -> stores VALUE under KEY through a KPluginsSettings, prints "ok"
//   plainset KEY VALUE -> the same through a plain QSettings of the file, prints "ok"
//   dump          -> prints every key and value of the file as a plain QSettings that
//                    never saw it before reads them (base64 of a QDataStream QVariantMap)
//   post N        -> posts N events through the data collection, prints "ok"
//   log N MAX     -> writes N log lines with rotation at MAX bytes, prints "ok"
// Argument 1 is the host home, argument 2 "persistent" (one settings object kept for
// every read, as a long-lived reader would) or "fresh" (a new object per read).
#include <applib/kcoreapplication.h>
#include <applib/kdcinfoc.h>
#include <applib/kxloggerlite.h>
#include <khost/hostruntime.h>
#include <runlib/kpluginssettings.h>

#include <QDataStream>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <memory>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    applib::KCoreApplication app(argc, argv, QString::fromLocal8Bit(argv[1]));
    const bool persistent = QByteArray(argv[2]) == "persistent";
    const QString key = QStringLiteral("kpellix/60/notify/v");
    std::unique_ptr<runlib::KPluginsSettings> kept;
    if (persistent)
        kept.reset(new runlib::KPluginsSettings(QSettings::UserScope));

    QFile in;
    in.open(stdin, QIODevice::ReadOnly);
    QTextStream out(stdout);
    while (true) {
        const QByteArray line = in.readLine().trimmed();
        if (line.isEmpty() || line == "quit")
            break;
        if (line == "read") {
            if (persistent) {
                kept->publish();
                out << kept->value(key).toString() << '\n';
            } else {
                runlib::KPluginsSettings settings(QSettings::UserScope);
                out << settings.value(key).toString() << '\n';
            }
        } else if (line.startsWith("write ")) {
            {
                runlib::KPluginsSettings settings(QSettings::UserScope);
                settings.setValue(key, QString::fromUtf8(line.mid(6)));
            }
            out << "ok\n";
        } else if (line.startsWith("set ") || line.startsWith("plainset ")) {
            const QList<QByteArray> args = line.split(' ');
            const QString k = QString::fromUtf8(args.value(1));
            const QString v = QString::fromUtf8(args.value(2));
            if (line.startsWith("set ")) {
                runlib::KPluginsSettings settings(QSettings::UserScope);
                settings.setValue(k, v);
            } else {
                QSettings settings(runlib::KPluginsSettings::settingsFilePath(),
                                   QSettings::IniFormat);
                settings.setValue(k, v);
            }
            out << "ok\n";
        } else if (line == "dump") {
            // A copy under a new name: QSettings caches a file per process by its name.
            QTemporaryDir dir;
            const QString copy = dir.filePath(QStringLiteral("copy.ini"));
            QFile::copy(runlib::KPluginsSettings::settingsFilePath(), copy);
            QVariantMap all;
            {
                QSettings settings(copy, QSettings::IniFormat);
                for (const QString& k : settings.allKeys())
                    all.insert(k, settings.value(k));
            }
            QByteArray bytes;
            QDataStream stream(&bytes, QIODevice::WriteOnly);
            stream << all;
            out << QString::fromLatin1(bytes.toBase64()) << '\n';
        } else if (line.startsWith("log ")) {
            const QList<QByteArray> args = line.split(' ');
            khost::HostRuntime::current()->setLogRotation(args.value(2).toLongLong(), 2);
            const int count = args.value(1).toInt();
            for (int i = 0; i < count; ++i)
                applib::KxLoggerLite::writeInfo(L"kpellix",
                                                QStringLiteral("peer %1 line %2 %3")
                                                    .arg(QCoreApplication::applicationPid())
                                                    .arg(i)
                                                    .arg(QString(60, QLatin1Char('x')))
                                                    .toStdWString());
            out << "ok\n";
        } else if (line.startsWith("post ")) {
            const int count = line.mid(5).toInt();
            for (int i = 0; i < count; ++i)
                app.getDcInfo()->postGeneralEvent(
                    QStringLiteral("peer"),
                    {{QStringLiteral("pid"), QString::number(QCoreApplication::applicationPid())},
                     {QStringLiteral("i"), QString::number(i)},
                     {QStringLiteral("pad"), QString(400, QLatin1Char('p'))}},
                    0, 0, applib::KDcProbability_1);
            out << "ok\n";
        } else {
            out << "?\n";
        }
        out.flush();
    }
    kept.reset();
    return 0;
}
