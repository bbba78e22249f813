// The configuration-center store of the reference host runtime: one LMDB environment in
// <home>/kcc/, one named database per named store (the default store, empty name, is
// the database "default"). The runtime owns one (HostRuntime); while it is open it is the
// store that runlib::kcc::flushRead, flushWrite and service() answer through (open()
// registers its store service with the host API's registry, close() withdraws it). One
// store object is open on a folder at a time in a process (LMDB allows one environment
// per file and process); the destructor closes.
//
// Threads: reads run on the calling thread in their own read transaction (the
// environment is opened with MDB_NOTLS, so any thread may read). Writes are queued to
// one writer thread per process; every request is one durable write transaction over
// all the stores it names, and its callback runs on that writer thread afterwards.
// Several processes may open the same folder at once; LMDB serialises their writers.
//
// fork(): an open store is never used across fork(). A child process sees the store as
// closed (every call answers its empty value) and must open its own.
//
// Values are stored in the encoding of KccValueCodec (kccvaluecodec.h); a value it cannot
// store fails its write request (EINVAL).
#pragma once

#include <QMap>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace khost {

class KccStoreService;
struct KccStoreState;

class KccStore
{
public:
    KccStore();
    ~KccStore();
    KccStore(const KccStore&) = delete;
    KccStore& operator=(const KccStore&) = delete;

    // Opens the store folder (created user-only, 0700; files 0600). A data file whose
    // pages do not hold together is moved aside first and the store starts empty. Clears
    // reader slots that killed processes left behind. Opening another folder closes the current one
    // first; the same folder again answers true. Answers false with a warning when the
    // folder cannot be used.
    bool open(const QString& dir);
    // Lets queued writes finish (their callbacks run), then closes the environment.
    // Writes handed over after close() started are refused.
    void close();
    bool isOpen() const;
    // Why the last open() answered false (names the cause: permissions, not a folder,
    // LMDB's own text); empty after a good open.
    QString openError() const;
    // A data file that the last open() found damaged and moved aside (see
    // kccstorecheck.h): its new path, with what was wrong in `damage`; empty when none.
    QString movedAsideFile(QString* damage = nullptr) const;
    // With a damaged file moved aside: the one line that says what of it was copied into
    // the fresh store and what could not be read.
    QString salvageReport() const;
    // Empty while the open store's data file is still in place; otherwise the line that
    // says it was removed or replaced (writes are then refused).
    QString fileLost() const;
    // Blocks until every write queued so far is committed and its callback has run.
    // Called from a write callback (the writer thread) it returns at once.
    void waitForWrites();

    // Map size of environments opened afterwards (bytes, default 64 MiB). The map grows
    // by doubling whenever a write finds it full, so this only sets the starting point.
    void setInitialMapSize(quint64 bytes);
    // The current map size of the open environment, 0 when closed.
    quint64 mapSize() const;

    // Reads keys of several stores in ONE read transaction, so that the result is one
    // consistent state across them. `keysByStore`: store name -> keys; `out`: store name
    // -> (key -> value, null variant for an absent key). Answers false when the store is
    // not open or the read fails.
    bool snapshotRead(const QMap<QString, QStringList>& keysByStore,
                      QMap<QString, QVariantMap>& out) const;

    // Every entry of one store, read in one read transaction (for tools that show a
    // store, such as kpellix-host dump). A store never written reads as empty. Answers
    // false when the store is not open or the read fails.
    bool readAll(const QString& store, QVariantMap& out) const;

private:
    // Shared with the store service the registry may keep after this object is gone.
    QSharedPointer<KccStoreState> d;
    QSharedPointer<KccStoreService> m_service;
};

}  // namespace khost
