// Second process of tst_kconfigreader: writes entries into one store of a host store
// folder in one write request, as another host process's sync does, and exits 0 once
// it is committed. A value "bytes:..." is written as bytes (the form of an ids list),
// any other as text.
// Usage: kcc_put DIR STORE KEY VALUE [KEY VALUE]...
#include <khost/store/kccstore.h>
#include <runlib/kcc.h>

#include <QCoreApplication>
#include <QStringList>

#include <atomic>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5 || args.size() % 2 != 1) {
        return 2;
    }
    khost::KccStore store;
    if (!store.open(args.at(1))) {
        return 3;
    }
    runlib::kcc::IStoreService* service = runlib::kcc::service();
    if (!service) {
        return 4;
    }
    const QString bytesTag = QStringLiteral("bytes:");
    QList<runlib::kcc::WriteOp> ops;
    for (int i = 3; i + 1 < args.size(); i += 2) {
        const QString& value = args.at(i + 1);
        const QVariant stored = value.startsWith(bytesTag)
                                    ? QVariant(value.mid(bytesTag.size()).toUtf8())
                                    : QVariant(value);
        ops.append(runlib::kcc::WriteOp{args.at(i), stored, runlib::kcc::WriteOp::Put});
    }
    std::atomic<bool> ok{false};
    runlib::kcc::WriteOptions options;
    options.store = args.at(2);
    options.callback = [&ok](bool done, const QVariantMap&) { ok = done; };
    if (!service->writeOne(ops, options)) {
        return 5;
    }
    store.waitForWrites();
    store.close();
    return ok ? 0 : 1;
}
