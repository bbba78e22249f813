// The writer a local data update task owns: forwards to a KCCWriter of the project and
// relays its completion signal.
#pragma once

#include "localdata/klocaldatachanges.h"

#include <QObject>
#include <QScopedPointer>

class KConfigWriter;

class KLocalDataWriter : public QObject
{
    Q_OBJECT
public:
    explicit KLocalDataWriter(qint64 projectId);
    ~KLocalDataWriter() override;

    // Each answers false when there is no writer or the writer refused the write.
    bool partialUpdate(const LocalDataChanges& changes, const QVariantMap& ids,
                       const ChangeNotice& notice);
    bool overwriteAll(LocalDataChanges&& changes, const QVariantMap& ids,
                      const ChangeNotice& notice);
    bool overwriteIdsOnly(const QVariantMap& ids, const ChangeNotice& notice);
    bool updateIdsCache(const QVariantMap& cache);

signals:
    void asyncWriteFinished(bool ok, int error);

private:
    QScopedPointer<KConfigWriter> m_writer;
};
