// Faults armed for the next N requests of one endpoint ("probe", "ids", "full",
// "diff", "push"), set through the admin endpoint. Faults of one endpoint queue up in
// the order they were armed; each request consumes one use of the first. Thread-safe.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <mutex>

namespace kserver {

struct Fault
{
    enum Mode
    {
        None,
        Status,
        Delay,
        WrongEtag,
        Truncate,
        Corrupt,
        MalformedJson,
        Close
    };
    Mode mode = None;
    int status = 500;    // Status
    int delayMs = 0;     // Delay
    int keepBytes = -1;  // Truncate: bytes kept, -1 = half of the body
    int remaining = 1;
};

class FaultInjector
{
public:
    static QStringList endpoints();
    static QStringList modes();
    // From {"endpoint":..,"mode":..,"count":N,"status":S,"delay_ms":D,"keep_bytes":K}.
    static bool fromJson(const QJsonObject& json, QString& endpoint, Fault& fault, QString& error);

    void arm(const QString& endpoint, const Fault& fault);
    void clear();
    // The fault for this request (mode None when nothing is armed).
    Fault take(const QString& endpoint);
    QJsonArray toJson() const;

private:
    mutable std::mutex m_mutex;
    QMap<QString, QList<Fault>> m_faults;
};

}  // namespace kserver
