/*
 * Passes each write straight to a KCCWriter and hands its completion signal on, so the owning task
 * deals with one object and never with the store's own writer.
 */
#include "localdata/klocaldatawriter.h"

#include "localdata/kccwriter.h"

KLocalDataWriter::KLocalDataWriter(qint64 projectId) : m_writer(new KCCWriter(projectId))
{
    connect(m_writer.data(), &KConfigWriter::asyncWriteFinished, this,
            &KLocalDataWriter::asyncWriteFinished);
}

// Defined here because QScopedPointer needs the complete KConfigWriter type to delete it, and the
// header only declares that class.
KLocalDataWriter::~KLocalDataWriter() = default;

bool KLocalDataWriter::partialUpdate(const LocalDataChanges& changes, const QVariantMap& ids,
                                     const ChangeNotice& notice)
{
    return m_writer && m_writer->partialUpdate(changes, ids, notice);
}

bool KLocalDataWriter::overwriteAll(LocalDataChanges&& changes, const QVariantMap& ids,
                                    const ChangeNotice& notice)
{
    // Without a writer the move is never reached, so the caller's changes stay untouched.
    return m_writer && m_writer->overwriteAll(std::move(changes), ids, notice);
}

bool KLocalDataWriter::overwriteIdsOnly(const QVariantMap& ids, const ChangeNotice& notice)
{
    return m_writer && m_writer->overwriteIdsOnly(ids, notice);
}

bool KLocalDataWriter::updateIdsCache(const QVariantMap& cache)
{
    return m_writer && m_writer->updateIdsCache(cache);
}
