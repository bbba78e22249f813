// push-host: a host that follows the push stream of a configuration service and prints
// every change of the modules it watches. khost::KPushFollower follows the stream
// (server-sent events; reconnects back off with jitter and resume with Last-Event-ID)
// and hands every message to the library, which downloads the announced version at
// once. Several push-host processes of one home share one stream: one follows it, the
// others stand by and take over when it ends. (A push URL in host.json, "push": {"url":
// ...}, makes any KCoreApplication follow it without this code.)
//
//   kpellix-host --home H init --server http://127.0.0.1:8080 --project 60
//   push-host H http://127.0.0.1:8080/api/v4/push?pids=60 60 1001 1002
#include <applib/kcoreapplication.h>
#include <khost/configuration/kconfigreader.h>
#include <khost/configuration/kconfigwatcher.h>
#include <khost/push/kpushfollower.h>
#include <kpellix/kpellixmanager.h>

#include <QUrl>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: push-host HOME PUSH_URL PROJECT MODULE...\n");
        return 2;
    }
    const QUrl url(QString::fromLocal8Bit(argv[2]));
    const qint64 project = QByteArray(argv[3]).toLongLong();
    if (!khost::KPushFollower::isStreamUrl(url) || project <= 0) {
        std::fprintf(stderr,
                     "push-host: PUSH_URL must be an http(s) URL and PROJECT a positive integer\n");
        return 2;
    }
    applib::KCoreApplication app(argc, argv, QString::fromLocal8Bit(argv[1]));

    KPellixManager* manager = createPellixManager();
    manager->start();

    khost::KConfigWatcher watcher(manager);
    const khost::KConfigReader reader(project);
    for (int i = 4; i < argc; ++i) {
        const qint64 module = QByteArray(argv[i]).toLongLong();
        watcher.subscribeModule(project, module, &app, [reader](qint64, qint64 changed) {
            std::printf("module %lld: %s\n", static_cast<long long>(changed),
                        qPrintable(reader.value(changed).value_or(QStringLiteral("(removed)"))));
            std::fflush(stdout);
        });
    }

    khost::KPushFollower follower(url, manager);
    QObject::connect(&follower, &khost::KPushFollower::stateChanged, &app,
                     [](khost::KPushFollower::State, const QString& line) {
                         std::printf("%s\n", qPrintable(line));
                         std::fflush(stdout);
                     });
    QObject::connect(&follower, &khost::KPushFollower::messageReceived, &app,
                     [](const KPellixRawMessage& message) {
                         std::printf("push message: %s\n", message.data.constData());
                         std::fflush(stdout);
                     });
    // From here on no published version can be missed.
    QObject::connect(&follower, &khost::KPushFollower::subscribed, &app, [](const QString&) {
        std::printf("push stream subscribed\n");
        std::fflush(stdout);
    });
    follower.start();

    const int rc = app.exec();
    follower.stop();
    deletePellixManager();
    return rc;
}
