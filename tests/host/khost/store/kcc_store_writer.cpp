// Second process of tst_kccstore: writes <count> keys "<tag>/<i>" into the store
// "shared" in requests of ten, waits for them and exits 0 when every write succeeded.
// Usage: kcc_store_writer DIR TAG COUNT VALUE_BYTES INITIAL_MAP_BYTES
#include <khost/store/kccstore.h>
#include <runlib/kcc.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QTextStream>

#include <atomic>

// The key leads the value, so a value found under the wrong key shows itself. The bytes argument
// is only the padding: key "a/0" with 3 bytes gives "a/0:vvv", 7 bytes in all.
static QByteArray valueFor(const QString& key, int bytes)
{
    QByteArray value = key.toUtf8() + ':';
    value.append(QByteArray(bytes, 'v'));
    return value;
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 6)
        return 2;
    const QString dir = args.at(1);
    const QString tag = args.at(2);
    const int count = args.at(3).toInt();
    const int valueBytes = args.at(4).toInt();
    khost::KccStore store;
    // The map size is handed over before open, and the service is fetched only after open has
    // succeeded.
    store.setInitialMapSize(args.at(5).toULongLong());
    if (!store.open(dir))
        return 3;
    runlib::kcc::IStoreService* service = runlib::kcc::service();
    if (!service)
        return 4;

    // The callbacks hold references to these counters, so main must not leave their scope before
    // waitForWrites has returned. They are atomic because a callback may run on another thread.
    std::atomic<int> failures{0};
    std::atomic<int> completions{0};
    int requests = 0;
    for (int i = 0; i < count; i += 10) {
        QList<runlib::kcc::WriteOp> ops;
        // The last request takes what is left: a count of 25 gives requests of 10, 10 and 5 keys.
        for (int j = i; j < qMin(count, i + 10); ++j) {
            const QString key = tag + QLatin1Char('/') + QString::number(j);
            ops.append(
                runlib::kcc::WriteOp{key, valueFor(key, valueBytes), runlib::kcc::WriteOp::Put});
        }
        runlib::kcc::WriteOptions options;
        options.store = QStringLiteral("shared");
        options.callback = [&](bool ok, const QVariantMap&) {
            if (!ok)
                ++failures;
            ++completions;
        };
        if (!service->writeOne(ops, options))
            return 5;
        ++requests;
    }
    store.waitForWrites();
    store.close();
    QTextStream(stdout) << "requests " << requests << " completions " << completions.load()
                        << " failures " << failures.load() << "\n";
    // Completions are compared as well, since a callback that never ran would leave failures at 0.
    return (failures.load() == 0 && completions.load() == requests) ? 0 : 1;
}
