// Data collection of the reference host: appends one JSON line per event to the events
// file of the open host home ({"name", "fields", "probability", "time"}). Several
// processes of one home append to the same file; each line is one write() on an
// O_APPEND descriptor so lines never interleave. Thread-safe.
#pragma once

#include <applib/kdcinfoc.h>

#include <QString>
#include <functional>
#include <mutex>

namespace applib {

class KDcInfoCImpl : public KDcInfoC
{
public:
    KDcInfoCImpl() = default;
    ~KDcInfoCImpl() override;

    // Empty path: events are dropped.
    void setFile(const QString& path);
    // Called after each event with its name and fields (no lock held).
    void setObserver(std::function<void(const QString&, const QMap<QString, QString>&)> observer);
    void postGeneralEvent(const QString& event, const QMap<QString, QString>& fields,
                          uint reserved0, uint reserved1, KDcProbability probability) override;

    static QByteArray eventLine(const QString& event, const QMap<QString, QString>& fields,
                                int probability, qint64 timeMs);

private:
    std::mutex m_mutex;
    QString m_path;
    int m_fd = -1;
    bool m_refusalLogged = false;  // a refused events file is named once per path
    std::function<void(const QString&, const QMap<QString, QString>&)> m_observer;
};

}  // namespace applib
