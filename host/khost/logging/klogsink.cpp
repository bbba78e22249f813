#include "klogsink.h"

#include <hostapi/khostregistry.h>

#include <cerrno>

#include <khost/khostfiles.h>

#include <QDateTime>
#include <QFile>
#include <QLockFile>
#include <mutex>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cstdio>

namespace applib {

struct KLogSink::State
{
    std::mutex mutex;
    QString path;
    int fd = -1;
    bool toStderr = false;
    qint64 maxBytes = 5 * 1024 * 1024;
    int keptFiles = 2;
    std::function<void(bool, const QString&)> observer;

    bool refusalShown = false;

    // Opens the log without following a symbolic link. A refused file is named once on
    // stderr (the log itself cannot carry it); its lines are dropped meanwhile.
    int openFile()
    {
        const int opened = khost::files::openPrivateAppend(path);
        if (opened < 0 && errno == ELOOP && !refusalShown) {
            refusalShown = true;
            khost::files::writeAll(
                STDERR_FILENO, KLogSink::formatLine(
                                   KLogSink::Warning, QStringLiteral("khost"),
                                   QStringLiteral("refusing to write the log %1: it is a symbolic "
                                                  "link or not a plain file; its lines are dropped")
                                       .arg(path)));
        }
        return opened;
    }

    void closeFile()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    // Another process of the same home may have rotated the file under us: our
    // descriptor then points at kpellix.log.1. Reopen when the path names another file.
    void reopenIfMoved()
    {
        if (fd < 0) {
            fd = openFile();
            return;
        }
        struct stat mine, named;
        if (::fstat(fd, &mine) != 0 || ::stat(QFile::encodeName(path).constData(), &named) != 0 ||
            mine.st_ino != named.st_ino || mine.st_dev != named.st_dev) {
            closeFile();
            fd = openFile();
        }
    }

    void rotateIfNeeded(qint64 incoming)
    {
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size + incoming <= maxBytes || st.st_size == 0)
            return;
        // Processes sharing the home rotate under one lock file so that no file is
        // shifted twice.
        const QString lockPath = path + QStringLiteral(".rotate.lock");
        // QLockFile reads a lock file it finds, and a FIFO there would hold every logger.
        if (khost::files::isSpecialFile(lockPath))
            return;
        QLockFile lock(lockPath);
        lock.setStaleLockTime(10000);
        if (!lock.tryLock(2000))
            return;
        reopenIfMoved();
        if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size + incoming > maxBytes &&
            st.st_size > 0) {
            closeFile();
            const QByteArray base = QFile::encodeName(path);
            if (keptFiles <= 0) {
                ::unlink(base.constData());
            } else {
                ::unlink((base + '.' + QByteArray::number(keptFiles)).constData());
                for (int i = keptFiles - 1; i >= 1; --i)
                    ::rename((base + '.' + QByteArray::number(i)).constData(),
                             (base + '.' + QByteArray::number(i + 1)).constData());
                ::rename(base.constData(), (base + ".1").constData());
            }
            fd = openFile();
        }
        lock.unlock();
    }
};

KLogSink& KLogSink::instance()
{
    static KLogSink sink;
    return sink;
}

KLogSink::State& KLogSink::state()
{
    static State s;
    return s;
}

void KLogSink::configure(const QString& filePath, bool toStderr)
{
    State& s = state();
    std::lock_guard<std::mutex> locker(s.mutex);
    s.closeFile();
    s.refusalShown = false;
    s.path = filePath;
    s.toStderr = toStderr;
}

void KLogSink::setToStderr(bool on)
{
    State& s = state();
    std::lock_guard<std::mutex> locker(s.mutex);
    s.toStderr = on;
}

void KLogSink::setRotation(qint64 maxBytes, int keptFiles)
{
    State& s = state();
    std::lock_guard<std::mutex> locker(s.mutex);
    s.maxBytes = maxBytes > 0 ? maxBytes : 1;
    s.keptFiles = keptFiles < 0 ? 0 : keptFiles;
}

void KLogSink::setObserver(std::function<void(bool warning, const QString& message)> observer)
{
    State& s = state();
    std::lock_guard<std::mutex> locker(s.mutex);
    s.observer = std::move(observer);
}

QByteArray KLogSink::formatLine(Level level, const QString& module, const QString& message)
{
    const QString time = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    QString text = message;
    // One call is one line: embedded line breaks would let a message forge lines.
    text.replace(QLatin1Char('\n'), QLatin1String("\\n"))
        .replace(QLatin1Char('\r'), QLatin1String("\\r"));
    QByteArray line = time.toUtf8();
    line += " pid " + QByteArray::number(static_cast<qint64>(::getpid()));
    line += " tid " + QByteArray::number(static_cast<qint64>(::syscall(SYS_gettid)));
    line += level == Warning ? " WARN " : " INFO ";
    line += module.toUtf8() + ": " + text.toUtf8() + '\n';
    return line;
}

void KLogSink::write(Level level, const QString& module, const QString& message)
{
    const QByteArray line = formatLine(level, module, message);
    State& s = state();
    std::function<void(bool, const QString&)> observer;
    {
        std::lock_guard<std::mutex> locker(s.mutex);
        if (s.path.isEmpty() || s.toStderr)
            khost::files::writeAll(STDERR_FILENO, line);
        if (!s.path.isEmpty()) {
            s.reopenIfMoved();
            s.rotateIfNeeded(line.size());
            if (s.fd >= 0)
                khost::files::writeAll(s.fd, line);
        }
        observer = s.observer;
    }
    if (observer)
        observer(level == Warning, message);
}

namespace {

void writeLine(bool warning, const QString& module, const QString& message)
{
    KLogSink::instance().write(warning ? KLogSink::Warning : KLogSink::Info, module, message);
}

// KxLoggerLite writes through the sink as soon as the runtime is loaded, with or without
// an open host home (without one, lines go to stderr).
const bool kLogWriterRegistered = (hostapi::KHostRegistry::setLogWriter(&writeLine), true);

}  // namespace

}  // namespace applib
