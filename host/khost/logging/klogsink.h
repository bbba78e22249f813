// Process-wide sink behind KxLoggerLite: formats one line per call and appends it to the
// log file of the open host home, rotating by size; mirrors to stderr on request. With
// no log file configured (no runtime open) lines go to stderr only. Thread-safe.
#pragma once

#include <QString>
#include <functional>

namespace applib {

class KLogSink
{
public:
    enum Level
    {
        Info,
        Warning
    };

    static KLogSink& instance();

    // Empty path: no log file (stderr only).
    void configure(const QString& filePath, bool toStderr);
    void setToStderr(bool on);
    void setRotation(qint64 maxBytes, int keptFiles);
    // Called after each line with the level and the message (no lock held).
    void setObserver(std::function<void(bool warning, const QString& message)> observer);
    void write(Level level, const QString& module, const QString& message);

    // "2026-01-31T12:00:00.123Z pid 4242 tid 4243 INFO kpellix: text"
    static QByteArray formatLine(Level level, const QString& module, const QString& message);

private:
    KLogSink() = default;
    struct State;
    State& state();
};

}  // namespace applib
